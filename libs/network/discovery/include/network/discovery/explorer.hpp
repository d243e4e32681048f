// The discovery explorer: finds servers by UDP.  Given a datagram endpoint
// (a discovery group, or a unicast or broadcast address) it sends a request
// naming the server sought, repeats it while nobody answers, reports every
// acceptable server answer to its handler as a record, and finally reports
// the end.  Results stay for a while in a cache that the whole process
// shares, so that a new exploration of the same target with the same
// settings is answered from it without traffic.
//
// Requests: the UDP payload is the server's name (empty: any server).
// Answers: the payload is the answering server's name; its source address
// and port are the server's stream endpoint.  An answer of two or more bytes
// starting 0x00 0x00 or 0x00 0x01 comes from a station and is ignored.
//
// Threads: every handler call and all work of an explorer run on its strand;
// the cache may be used from any thread.  Releasing the owner's pointer stops
// an exploration at once: the handler is not called again and nothing is
// stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "network/ip/endpoint_text.hpp"
#include "network/strand/strand.hpp"
#include "runtime/log/logging.hpp"

namespace network::discovery {

// Where an exploration sends its requests: a UDP endpoint, or a Unix-domain
// datagram endpoint (which gets an explorer that sends nothing).
using datagram_endpoint = std::variant<boost::asio::ip::udp::endpoint, boost::asio::local::datagram_protocol::endpoint>;

class explorer {
public:
    struct settings {
        std::int64_t timeout = 0;  // 10-ns ticks each attempt listens; not 0
        std::uint32_t retries = 0; // requests sent at most; not 0
        std::string name;          // the server sought; empty for any
        std::int32_t ttl = 0;      // multicast hop limit, 1..255
        bool first = false;        // end at the first acceptable answer
    };

    // One server found.
    struct record {
        network::stream::stream_endpoint endpoint; // always TCP: the answer's source
        std::int64_t rtt = 0;                      // 10-ns ticks since the first request
        std::string name;                          // the answer's payload
    };

    // Called with a record and success for each server, then once without a
    // record and with the code the exploration ended with.
    using handler_t = std::function<void(const std::optional<record>&, const boost::system::error_code&,
                                         const std::shared_ptr<explorer>&)>;

    struct cache_ttl_t {
        std::int64_t not_found; // 10-ns ticks; 0: not stored
        std::int64_t found;
    };

    virtual ~explorer() = default;

    // Starts an exploration on the strand (requests are sent before the call
    // returns unless the cache answers; the cached answer is posted).  A
    // Unix-domain endpoint gets an explorer that only posts the end.  Raises
    // BUG_exception for retries, timeout or ttl 0, std::out_of_range for a
    // ttl above 255 or below 0, network_exception when the socket cannot be
    // made.
    static std::shared_ptr<explorer> create(const sh_strand& strand, const datagram_endpoint& target,
                                            const settings& options, const handler_t& handler);
    // The same on a new strand over the executor.
    static std::shared_ptr<explorer> create(const boost::asio::any_io_executor& executor,
                                            const datagram_endpoint& target, const settings& options,
                                            const handler_t& handler);

    // The cache's lifetimes for results with and without servers (180 and
    // 10 seconds at start).
    static void set_cache_ttl(std::int64_t found, std::int64_t not_found);
    static cache_ttl_t cache_ttl();
    static void clear_cache();
    // Writes the cache under the log key (nothing for key 0).
    static void dump_cache(runtime::logging::log_key_t key);
};

} // namespace network::discovery
