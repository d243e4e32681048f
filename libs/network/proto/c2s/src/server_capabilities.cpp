/*
 * Keeps a set of capability words behind a spinlock, filled from a comma-separated list or word by
 * word. Matching is exact, with case and spaces significant. Readers get copies, so no reference
 * into the set outlives the lock.
 */
#include <network/proto/c2s/server_capabilities.hpp>

namespace network::proto::c2s {

server_capabilities_t::server_capabilities_t() { lock_.init(); }

server_capabilities_t::~server_capabilities_t() { lock_.destroy(); }

// The list is parsed before the lock is taken and then swapped in, so readers see the old set or
// the new one, never a mixture. Empty pieces are dropped.
void server_capabilities_t::assign(runtime::lstr_t text)
{
    std::set<std::string> words;
    while (!text.empty()) {
        const runtime::lstr_t word = text.split_first(',');
        if (!word.empty())
            words.insert(word.str());
    }
    runtime::spinlock_guard_t guard(lock_);
    words_.swap(words);
}

bool server_capabilities_t::insert(const std::string& word)
{
    runtime::spinlock_guard_t guard(lock_);
    return words_.insert(word).second;
}

bool server_capabilities_t::has(const std::string& word) const
{
    runtime::spinlock_guard_t guard(lock_);
    return words_.count(word) != 0;
}

// A null pointer is looked up as the empty word, which assign() never stores.
bool server_capabilities_t::has(const char* word) const { return has(std::string(word ? word : "")); }

bool server_capabilities_t::erase(const std::string& word)
{
    runtime::spinlock_guard_t guard(lock_);
    return words_.erase(word) != 0;
}

std::set<std::string> server_capabilities_t::words() const
{
    runtime::spinlock_guard_t guard(lock_);
    return words_;
}

std::string server_capabilities_t::text() const
{
    runtime::spinlock_guard_t guard(lock_);
    std::string joined;
    for (const auto& word : words_) {
        if (!joined.empty())
            joined += ',';
        joined += word;
    }
    return joined;
}

} // namespace network::proto::c2s
