// The settings of one server connection that travel down the stack of
// connection layers: filled once by the base client layer, passed by value to
// each layer's maker, and kept as each layer's own copy.  Later changes go
// through each layer's operations, never through the record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "network/discovery/explorer.hpp"
#include "network/strand/strand.hpp"

namespace network::tls {
class context;
} // namespace network::tls

namespace network {

struct layer_common_t {
    // Transport layer: idle time in 10-ns ticks; INT64_MAX means never.
    std::int64_t idle_timeout = 60 * std::int64_t{100'000'000};
    // Carried along; no layer reads it.
    bool flag = false;
    // Transport layer: the TLS client context of every socket (null: a
    // default context is made at connect).
    std::shared_ptr<tls::context> tls_context;
    // Transport layer: called when a server certificate is rejected.
    std::function<void()> handshake_failure_handler;
    // Transport layer: the strand of its socket (null: a new one).
    sh_strand strand;
    // Carried along; no layer reads it.
    std::uint64_t number = 1024;
    // Discovery layer: the settings of every exploration.
    discovery::explorer::settings discovery{3 * std::int64_t{100'000'000}, 3, {}, 16, false};
    // Transformation layer: the largest slice of a request and the size at
    // which a send batch closes; 0: no limit.
    std::uint64_t block_size = 8192;
    // Transformation layer: when set, the lower layers run on it and events
    // cross back onto the caller's executor.
    boost::asio::any_io_executor executor;
    // Text protocol layer: every command carries a sequence number.
    bool sequence_numbers = true;
};

} // namespace network
