// The UDP transport: one logical datagram endpoint, which may own several
// system sockets: a primary socket that every send uses, and auxiliary
// sockets that only receive.
//
//   server form   binds with address reuse; may join one multicast group on
//                 every suitable interface, and may add sockets bound to the
//                 broadcast addresses of the interfaces carrying its address;
//   client form   one socket with broadcast permitted, on an ephemeral port.
//
// Every socket is read continuously; each datagram is handed, as a buffer of
// kind socket::input, to the receive callback given to the maker.  The name
// (mcast://231.0.0.1:2193, udp://0.0.0.0:40123, ...) starts every log line.
// Nothing here knows what the datagrams mean.
//
// Threads: an object has no lock.  Its operations and every callback run on
// the executor given to its maker (the event loop, or a strand over it); only
// the byte counters may be read from elsewhere.  Completions hold the object
// weakly: once its owner lets it go, no callback runs.  An exception escaping
// a callback is logged and never reaches the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "network/udp/buffer.hpp"
#include "runtime/log/logging.hpp"

namespace network::udp {

using endpoint = boost::asio::ip::udp::endpoint;

class socket;
using sh_socket = std::shared_ptr<socket>;

// Receive callback (the datagram, its sender, the object) and sent callback
// (the buffer sent, its destination, the object).
using data_callback = std::function<void(const ip::sh_buffer&, const endpoint&, const sh_socket&)>;
// Called after every send, whatever its result.
using any_callback =
    std::function<void(const boost::system::error_code&, const ip::sh_buffer&, const endpoint&, const sh_socket&)>;

class socket {
public:
    // The buffer kinds, named after their use.
    class input;
    class output;
    class update;
    class discovery;
    class snmp;

    virtual ~socket() = default;

    // Leaves the joined groups and closes every socket.  Never raises.
    virtual void destroy() = 0;
    // Unicast TTL (hop limit) on every socket; failures are only logged.
    virtual void set_ttl(int n) = 0;
    // Multicast TTL (hop limit) on every socket; raises std::out_of_range
    // "multicast hops value out of range" outside 0..255, failures of the
    // option itself are only logged.
    virtual void set_multicast_hops(int n) = 0;
    // Whether own multicast datagrams loop back; raises network_exception at
    // the first socket that refuses.
    virtual void set_multicast_loop(bool on) = 0;
    // Client form without the bind flag only; raises network_exception.
    virtual void bind(const endpoint& local) = 0;
    // Client form only; raises network_exception.
    virtual void connect(const endpoint& remote) = 0;

    // Each returns once the send has started and raises BUG_exception
    // "<name>: <group><-><local>: socket closed" when the object has no
    // primary socket; the buffer lives until its completion.  Without an
    // endpoint the datagram goes to the group endpoint.  A sent callback runs
    // after a successful send, an any callback after every send.
    virtual void send(const ip::sh_buffer& buffer) = 0;
    virtual void send(const ip::sh_buffer& buffer, const endpoint& to) = 0;
    virtual void send(const ip::sh_buffer& buffer, const data_callback& sent) = 0;
    virtual void send(const ip::sh_buffer& buffer, const data_callback& sent, const endpoint& to) = 0;
    virtual void send(const ip::sh_buffer& buffer, const any_callback& done, const endpoint& to) = 0;

    // Payload bytes received on all sockets and sent; any thread.
    virtual std::uint64_t bytes_received() const = 0;
    virtual std::uint64_t bytes_sent() const = 0;
    virtual const std::string& name() const = 0;
    // The multicast group or default destination; 0.0.0.0 port 0 for none.
    virtual const endpoint& group_endpoint() const = 0;
};

// Every datagram received: n zero bytes, cut to the datagram's length.
class socket::input : public ip::buffer<stat::input, socket::input> {
public:
    explicit input(std::size_t n) : buffer(std::make_shared<ip::vbuffer>(n)) {}
};

// The kinds that are made from bytes: sharing a vector, taking it over,
// sharing another buffer's vector, empty, or of n zero bytes.
#define NETWORK_UDP_BYTES_KIND(KIND)                                                                                   \
    class socket::KIND : public ip::buffer<stat::KIND, socket::KIND> {                                                 \
    public:                                                                                                            \
        explicit KIND(const ip::sh_vbuffer& bytes) : buffer(bytes) {}                                                  \
        explicit KIND(ip::sh_vbuffer&& bytes) : buffer(std::move(bytes)) {}                                            \
        KIND(const KIND& other) : buffer(static_cast<const ip::detail::buffer&>(other)) {}                             \
        KIND() : buffer(std::make_shared<ip::vbuffer>()) {}                                                            \
        explicit KIND(std::size_t n) : buffer(std::make_shared<ip::vbuffer>(n)) {}                                     \
    };
NETWORK_UDP_BYTES_KIND(output)
NETWORK_UDP_BYTES_KIND(update)
NETWORK_UDP_BYTES_KIND(discovery)
#undef NETWORK_UDP_BYTES_KIND

class socket::snmp : public ip::buffer<stat::snmp, socket::snmp> {
public:
    explicit snmp(ip::sh_vbuffer&& bytes) : buffer(std::move(bytes)) {}
};

// Server form: binds `local` (all interfaces when unspecified) with address
// reuse; joins `group` when its address is not unspecified (on every up,
// multicast, non-loopback interface, or on the interface of a specified
// local address) and adds sockets on the broadcast addresses of the
// interfaces carrying a specified IPv4 local address.  Raises
// network_exception when a socket cannot be made or bound, or when no join
// succeeded.
sh_socket create_server(const boost::asio::any_io_executor& executor, const endpoint& group, const endpoint& local,
                        const data_callback& received, runtime::logging::subsystem_id_t channel);
// The same from host and service texts (resolved with resolve_udp).
sh_socket create_server(const boost::asio::any_io_executor& executor, const std::string& group_host,
                        const std::string& interface_host, const std::string& service, const data_callback& received,
                        runtime::logging::subsystem_id_t channel);
// Server form without a group.
sh_socket create_server(const boost::asio::any_io_executor& executor, const endpoint& local,
                        const data_callback& received, runtime::logging::subsystem_id_t channel,
                        bool bind_to_broadcast);
// Client form on the family's unspecified address (udp::v4() or udp::v6()),
// port 0; bound at once with `bind`.
sh_socket create_client(const boost::asio::any_io_executor& executor, const boost::asio::ip::udp& family,
                        const data_callback& received, runtime::logging::subsystem_id_t channel, bool broadcast,
                        bool bind);

} // namespace network::udp
