#pragma once
// The simple reports of the catalogue: a keyword and one raw parameter (simple_async_cmd) with the
// suppressing capability word, the idle restart and the awaited answer of their catalogue row; a
// report of a state (a whole list or status) has its keyword as its state key.

#include <network/proto/a2s/async_cmd.hpp>

#include <string>
#include <utility>

namespace network::proto::a2s::commands {

class simple_report_t final : public simple_async_cmd {
public:
    // The texts are constants; "" for no suppressing word and for no answer awaited.
    enum kind_t { event, state };
    simple_report_t(std::string keyword, std::string parameter, const char* suppressed_by, bool restarts_idle,
                    const char* awaited = "", kind_t kind = event)
        : simple_async_cmd(std::move(keyword), std::move(parameter)),
          suppressed_by_(suppressed_by),
          awaited_(awaited),
          restarts_idle_(restarts_idle),
          kind_(kind)
    {
    }
    bool want_reply() const override { return *awaited_ != 0; }
    const char* awaited_reply() const override { return awaited_; }
    const char* suppressed_by() const override { return suppressed_by_; }
    bool restarts_idle_timer() const override { return restarts_idle_; }
    std::string state_key() const override { return kind_ == state ? keyword() : std::string(); }

private:
    const char* suppressed_by_;
    const char* awaited_;
    bool restarts_idle_;
    kind_t kind_;
};

} // namespace network::proto::a2s::commands
