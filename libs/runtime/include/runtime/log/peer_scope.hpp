// The peer on whose behalf the calling thread logs: while a scope lives, the lines the thread
// logs are counted in the log's volume budget of that peer (its key: "uid 1000", an address),
// apart from the lines of other peers with the same tag, so that one peer's flood leaves the
// others their lines. Scopes nest; the innermost one counts.
//
// A scope belongs to the thread that made it and ends on it.
#pragma once

#include <string>
#include <string_view>

namespace runtime::logging {

class peer_scope_t {
public:
    explicit peer_scope_t(std::string key);
    ~peer_scope_t();
    peer_scope_t(const peer_scope_t&) = delete;
    peer_scope_t& operator=(const peer_scope_t&) = delete;

    // The key of the innermost scope of the calling thread; empty outside any. Inline: every log
    // line asks.
    static std::string_view current() noexcept { return current_ ? std::string_view(*current_) : std::string_view(); }

private:
    static constinit thread_local const std::string* current_;

    std::string key_;
    const std::string* previous_;
};

} // namespace runtime::logging
