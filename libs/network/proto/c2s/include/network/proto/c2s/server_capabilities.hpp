#pragma once
// The server's capability words: the third parameter of its PROTOCOL command, a comma-separated
// list. Kept as a set of exact (case-sensitive) words; every layer above the text layer reads it,
// possibly from another thread than the connection's, so each operation takes the set's lock.

#include <runtime/sys/lock.hpp>
#include <runtime/text/lstr.hpp>

#include <set>
#include <string>

namespace network::proto::c2s {

class server_capabilities_t {
public:
    server_capabilities_t();
    ~server_capabilities_t();
    server_capabilities_t(const server_capabilities_t&) = delete;
    server_capabilities_t& operator=(const server_capabilities_t&) = delete;

    // Replaces the set by the non-empty pieces of the text cut at commas (not trimmed).
    void assign(runtime::lstr_t text);
    // True when the word was new.
    bool insert(const std::string& word);
    bool has(const std::string& word) const;
    bool has(const char* word) const;
    // True when the word was there.
    bool erase(const std::string& word);
    // A copy of the words, in byte order.
    std::set<std::string> words() const;
    // The words in byte order joined by ',' (empty for an empty set).
    std::string text() const;

private:
    mutable runtime::spinlock_t lock_;
    std::set<std::string> words_;
};

} // namespace network::proto::c2s
