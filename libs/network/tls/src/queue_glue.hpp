// TEMPORARY stand-in until the request queues land: a queue of strings.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime {
using shared_char_array = std::shared_ptr<char>;
inline shared_char_array make_shared_char_array(std::size_t size)
{
    return shared_char_array(new char[size], [](char* p) { delete[] p; });
}
} // namespace runtime

namespace network {
class request_queue {
public:
    std::deque<std::string> items;
};
} // namespace network

namespace network::tls::glue {
inline bool empty(const request_queue& q) { return q.items.empty(); }
inline std::uint64_t bytes(const request_queue& q)
{
    std::uint64_t n = 0;
    for (auto& s : q.items)
        n += s.size();
    return n;
}
inline std::uint64_t count(const request_queue& q) { return q.items.size(); }
inline request_queue pop_front(request_queue& q)
{
    request_queue one;
    one.items.push_back(std::move(q.items.front()));
    q.items.pop_front();
    return one;
}
inline runtime::lstr_t view(const request_queue& one) { return runtime::lstr_t(one.items.front()); }
inline void clear(request_queue& q) { q.items.clear(); }
inline void append_string(request_queue& q, std::string&& s) { q.items.push_back(std::move(s)); }
inline void append_array(request_queue& q, runtime::shared_char_array a, std::size_t n)
{
    q.items.emplace_back(a.get(), n);
}
} // namespace network::tls::glue
