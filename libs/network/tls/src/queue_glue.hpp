// How the engine moves bytes in and out of request queues: ciphertext for
// the peer as one string request, plaintext as requests over shared arrays,
// received requests read in place.
#pragma once

#include <cstdint>
#include <string>

#include "network/queue/factories.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/text/lstr.hpp"

namespace network::tls::glue {

inline std::uint64_t count(const request_queue& q)
{
    std::uint64_t n = 0;
    for (const request_queue::request* r = q.front(); r; r = r->next_)
        ++n;
    return n;
}

// The bytes of the first request.
inline runtime::lstr_t view(const request_queue& one)
{
    const auto bytes = one.front()->view();
    return runtime::lstr_t(bytes.first, bytes.second);
}

inline void append_string(request_queue& q, std::string&& bytes)
{
    q.append(queue::make_string_request<stream::stat::sslout>(std::move(bytes)));
}

inline void append_array(request_queue& q, runtime::shared_char_array array, std::size_t length)
{
    q.append(queue::make_sptr_request<stream::stat::sslout>(std::move(array), length));
}

} // namespace network::tls::glue
