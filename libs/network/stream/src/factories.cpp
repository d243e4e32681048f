// The socket factories.
#include "network/stream/factories.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "network/ip/spec.hpp"
#include "network/stream/plain_socket.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/text/format.hpp"
#include "socket_trace.hpp"

namespace network::stream {

namespace {

using tcp_endpoint = boost::asio::ip::tcp::endpoint;
using unix_endpoint = boost::asio::local::stream_protocol::endpoint;

// All tracing in the factories goes through this one name, which forwards the subsystem and the
// printf-style arguments unchanged.
#define FACTORY_TRACE(subsystem, ...) NETWORK_SOCKET_TRACE(subsystem, __VA_ARGS__)

// Cuts a leading prefix of the table off the text.
bool take_prefix(std::string_view& text, std::initializer_list<std::size_t> indexes)
{
    // Prefixes are tried in the order given and the first match wins. Callers list the long form
    // before the short one, so that a short form which also begins the long one cannot match first
    // and leave part of the prefix in the text.
    for (const std::size_t i : indexes) {
        const std::string_view prefix(spec_prefix_table[i].text, spec_prefix_table[i].length);
        // substr clamps to the length of the text, so a text shorter than the prefix simply
        // compares unequal instead of throwing.
        if (text.substr(0, prefix.size()) == prefix) {
            text.remove_prefix(prefix.size());
            return true;
        }
    }
    // The text is unchanged on this path, so a caller can test several prefix groups one after
    // another on the same view.
    return false;
}
// Indexes in the prefix table.
constexpr std::size_t tcp_short = 0, tcp_long = 1, ssl_short = 4, ssl_long = 5, unx_short = 6, unx_long = 7,
                      ussl_short = 10, ussl_long = 11;

// Common end of the connecting factories: builds the concrete socket with the executor, limits and
// subsystem from args, then hands it to plain_socket::connect together with the callbacks. The
// context is not checked here, so a caller that needs TLS must call require_context first.
template <class Socket, class Endpoint>
sh_data_socket make_connecting(const Endpoint& endpoint, const sh_context& context, bool ssl_enabled,
                               const data_socket_args& args)
{
    auto socket = std::make_shared<Socket>(args.executor, context, ssl_enabled, args.log_subsystem, true, args.max_read,
                                           args.max_send_chunk, true, endpoint);
    return plain_socket::connect(std::move(socket), args.on_connected, args.on_recv, args.on_disconnected, {});
}

// Turns host and port text into an endpoint. An empty port selects the overload taking the numeric
// default: with port "" and default_port 5000 the number 5000 is used, while with port "81" the
// text "81" is passed on and the default is ignored.
tcp_endpoint resolve(const std::string& host, const std::string& port, std::uint16_t default_port,
                     ip::address_kind kind)
{
    tcp_endpoint endpoint;
    try {
        if (port.empty())
            ip::resolve_tcp(endpoint, host, default_port, kind);
        else
            ip::resolve_tcp(endpoint, host, port, kind);
    } catch (const std::exception& e) {
        // Failures of the resolver leave as one spec parse error. The message shows the port as
        // the caller gave it, so it ends in a bare colon when the default port was used.
        exceptions_namespace::raise_spec_parse_error("unable to parse IP address \"%s:%s\" because of %s", host.c_str(),
                                                     port.c_str(), e.what());
    }
    return endpoint;
}

// A null context where TLS was asked for is reported as a programming error, not as a bad address.
// The TLS factories call this before building a socket, so no socket object exists yet when it
// raises.
void require_context(const sh_context& context)
{
    if (!context)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "_ssl_ctx");
}

} // namespace

// ---- data sockets

sh_data_socket create_data_socket(const std::string& spec, std::uint16_t default_port, const sh_context& context,
                                  const data_socket_args& args)
{
    // Picks the transport from the prefix of the spec and passes the remainder to the matching
    // factory. Each of those checks its own remainder, so a spec made of a prefix alone passes the
    // check below but is still refused there as empty.
    FACTORY_TRACE(args.log_subsystem, "Generic data socket create @ '%s'", spec.c_str());
    if (spec.empty())
        exceptions_namespace::raise_net_address_format_exception("empty specification");
    // The view points into spec and is only shortened from the front. Each branch copies it into a
    // new string because the factories take std::string.
    std::string_view rest(spec);
    if (take_prefix(rest, {unx_long, unx_short}))
        return create_unix_data_socket(std::string(rest), args);
    // The TLS forms need the context, while the plain unix and TCP branches drop it.
    if (take_prefix(rest, {ussl_long, ussl_short}))
        return create_unix_tls_data_socket(std::string(rest), context, args);
    if (take_prefix(rest, {tcp_long, tcp_short}))
        return create_tcp_data_socket(std::string(rest), default_port, args);
    if (take_prefix(rest, {ssl_long, ssl_short}))
        return create_tls_data_socket(std::string(rest), default_port, context, args);
    // Reached when none of the listed prefixes matched. The return value is not used, and if the
    // call comes back the whole spec is treated as a TCP address.
    parse_spec_protocol(spec, false);
    return create_tcp_data_socket(spec, default_port, args);
}

sh_data_socket create_unix_data_socket(const std::string& path, const data_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "UDS data socket create @ '%s'", path.c_str());
    if (path.empty())
        exceptions_namespace::raise_net_address_format_exception("empty path");
    // The plain unix socket carries a null context even though the flag beside it is true; the TLS
    // variant below differs only in passing a real context.
    return make_connecting<unixds_socket>(unix_endpoint(path), nullptr, true, args);
}

sh_data_socket create_unix_tls_data_socket(const std::string& path, const sh_context& context,
                                           const data_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "UDS SSL data socket create @ '%s'", path.c_str());
    if (path.empty())
        exceptions_namespace::raise_net_address_format_exception("empty path");
    // Checked before the endpoint and the socket are built, so a missing context fails without
    // side effects.
    require_context(context);
    return make_connecting<unixds_socket>(unix_endpoint(path), context, true, args);
}

sh_data_socket create_tcp_data_socket(const std::string& spec, std::uint16_t default_port, const data_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "TCP/1 data socket create @ '%s'", spec.c_str());
    if (spec.empty())
        exceptions_namespace::raise_net_address_format_exception("empty specification");
    std::string host, port;
    // Fills host and port and returns the address kind, which has to travel with them because the
    // overload called next hands it to the resolver.
    const int kind = split_tcp_spec(spec, host, port);
    return create_tcp_data_socket(host, port, default_port, kind, args);
}

sh_data_socket create_tcp_data_socket(const std::string& host, const std::string& port, std::uint16_t default_port,
                                      ip::address_kind kind, const data_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "TCP/2 data socket create @ '%s' '%s' ip_type=%u", host.c_str(), port.c_str(),
                  static_cast<unsigned>(kind));
    // A connection needs a definite peer, so an empty host is refused. The listening counterpart
    // instead reads an empty host as the wildcard address. An empty port is accepted here, since
    // resolve falls back to default_port.
    if (host.empty())
        exceptions_namespace::raise_net_address_format_exception("empty address");
    return make_connecting<tcpip_socket>(resolve(host, port, default_port, kind), nullptr, true, args);
}

// For callers that already hold an endpoint: no parsing or name resolution takes place, so the
// spec and address errors of the other overloads cannot come from here.
sh_data_socket create_tcp_data_socket(const tcp_endpoint& endpoint, const data_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "TCP/3 data socket create @ '%s' '%u'", endpoint.address().to_string().c_str(),
                  static_cast<unsigned>(endpoint.port()));
    return make_connecting<tcpip_socket>(endpoint, nullptr, true, args);
}

sh_data_socket create_tls_data_socket(const std::string& spec, std::uint16_t default_port, const sh_context& context,
                                      const data_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "TCP/2 SSL data socket create @ '%s'", spec.c_str());
    if (spec.empty())
        exceptions_namespace::raise_net_address_format_exception("empty specification");
    std::string host, port;
    // Same split as for plain TCP. The context is passed along untouched and is checked only in
    // the overload that builds the socket.
    const int kind = split_tcp_spec(spec, host, port);
    return create_tls_data_socket(host, port, default_port, context, kind, args);
}

sh_data_socket create_tls_data_socket(const std::string& host, const std::string& port, std::uint16_t default_port,
                                      const sh_context& context, ip::address_kind kind, const data_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "TCP/1 SSL data socket create @ '%s' '%s' ip_type=%u", host.c_str(), port.c_str(),
                  static_cast<unsigned>(kind));
    if (host.empty())
        exceptions_namespace::raise_net_address_format_exception("empty address");
    // Resolved before the context is checked, so with both a bad address and a null context the
    // caller sees the address error.
    const tcp_endpoint endpoint = resolve(host, port, default_port, kind);
    require_context(context);
    return make_connecting<tcpip_socket>(endpoint, context, true, args);
}

// Takes the TLS choice from the caller: context and ssl_enabled are forwarded as they are, without
// require_context, so a null context is accepted here.
sh_data_socket create_data_socket_from_endpoints(const stream_endpoint& endpoint, const sh_context& context,
                                                 bool ssl_enabled, const data_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "stream_endpoints_variant data socket create @ '%s'",
                  unix_endpoint_text(endpoint).c_str());
    // Alternatives 0 and 1 both yield a TCP endpoint and share one branch; alternative 2 is the
    // unix endpoint. Access is by index, so a new alternative placed before the unix one would
    // break both this test and the get<2> below.
    if (endpoint.index() < 2)
        return make_connecting<tcpip_socket>(endpoint.index() == 0 ? std::get<0>(endpoint) : std::get<1>(endpoint),
                                             context, ssl_enabled, args);
    return make_connecting<unixds_socket>(std::get<2>(endpoint), context, ssl_enabled, args);
}

// Wraps a stream that the caller has already opened. Nothing is connected here, so
// args.on_connected is not used; only the receive and disconnect callbacks are installed.
sh_data_socket create_data_socket_from_socket(const stream_socket_ptrs& socket, const sh_context& context,
                                              bool ssl_enabled, const data_socket_args& args)
{
    // The description is built only when socket debugging is on, which spares the endpoint queries
    // in normal operation.
    if (detail::socket_debug()) {
        std::string text;
        // Describing the socket may throw, for instance when the peer is already gone. The error
        // text then takes the place of the description, so tracing does not stop the socket from
        // being created.
        try {
            text = socket.index() < 2
                ? socket_pair_text(stream_stream_ref(
                      std::in_place_index<0>, (socket.index() == 0 ? std::get<0>(socket) : std::get<1>(socket)).get()))
                : socket_pair_text(stream_stream_ref(std::in_place_index<2>, std::get<2>(socket).get()));
        } catch (const std::exception& e) {
            text = e.what();
        }
        FACTORY_TRACE(args.log_subsystem, "stream_socket_ptrs_variant data socket create @ '%s'", text.c_str());
    }
    // Each wrapped socket gets a strand of its own, which serialises its handlers without tying
    // them to other sockets on the same executor.
    const sh_strand strand = make_strand(args.executor);
    // Held as the base type so that both branches can end in the same use_ready call.
    std::shared_ptr<plain_socket> made;
    if (socket.index() < 2) {
        // The implementation object receives the caller's shared pointer, so the stream is shared
        // with the caller rather than duplicated.
        auto impl = std::make_shared<tcp_socket_impl>(args.log_subsystem,
                                                      socket.index() == 0 ? std::get<0>(socket) : std::get<1>(socket));
        made = std::make_shared<tcpip_socket>(strand, impl, context, ssl_enabled, args.log_subsystem, true,
                                              args.max_read, args.max_send_chunk, true);
    } else {
        auto impl = std::make_shared<unix_socket_impl>(args.log_subsystem, std::get<2>(socket));
        made = std::make_shared<unixds_socket>(strand, impl, context, ssl_enabled, args.log_subsystem, true,
                                               args.max_read, args.max_send_chunk, true);
    }
    return plain_socket::use_ready(std::move(made), args.on_recv, args.on_disconnected);
}

// Makes two unix sockets connected to each other inside the process. Each end has its own receive
// callback, while both report to the same args.on_disconnected, which may therefore be called for
// either end.
std::pair<sh_data_socket, sh_data_socket> create_data_socket_pair(const on_recv_callback& first_recv,
                                                                  const on_recv_callback& second_recv,
                                                                  const data_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "Pair of data socket create");
    int fds[2];
    // SOCK_CLOEXEC is set in the same call that creates the descriptors, so a fork and exec in
    // another thread has no gap in which to inherit them.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        // Saved at once, because later library calls may overwrite errno.
        const int error = errno;
        exceptions_namespace::raise_network_exception("unable to create pair of connected sockets because of %s",
                                                      runtime::errno_text(error).c_str());
    }
    std::shared_ptr<plain_socket> ends[2];
    for (int i = 0; i < 2; ++i) {
        const sh_strand strand = make_strand(args.executor);
        auto stream = std::make_shared<unix_stream>(boost::asio::any_io_executor(*strand));
        boost::system::error_code ec;
        // From a successful assign on, the stream owns fds[i] and closes it when destroyed. Until
        // then the raw descriptor belongs to this function.
        stream->assign(boost::asio::local::stream_protocol(), fds[i], ec);
        if (ec) {
            // Closes only descriptors not yet owned by a stream. A failure at i = 0 closes both;
            // at i = 1 it closes fds[1] alone, because fds[0] belongs to the stream inside ends[0]
            // and closing it here would close it twice.
            for (int j = i; j < 2; ++j)
                ::close(fds[j]);
            throw boost::system::system_error(ec, "assign");
        }
        ends[i] = std::make_shared<unixds_socket>(
            strand, std::make_shared<unix_socket_impl>(args.log_subsystem, stream), nullptr, false, args.log_subsystem,
            true, args.max_read, args.max_send_chunk, true);
    }
    // Started only after both ends were built, so a failure in the loop cannot leave one end
    // running with callbacks installed.
    plain_socket::use_ready(ends[0], first_recv, args.on_disconnected);
    plain_socket::use_ready(ends[1], second_recv, args.on_disconnected);
    return {ends[0], ends[1]};
}

void start_connect(const sh_data_socket& socket)
{
    // A null pointer, or a socket class not derived from plain_socket, makes the cast yield null
    // and the call does nothing.
    if (const auto plain = std::dynamic_pointer_cast<plain_socket>(socket))
        plain->start_connect();
}

// ---- listening sockets

sh_listen_socket create_listen_socket(const std::string& spec, std::uint16_t default_port,
                                      const listen_socket_args& args)
{
    // Chooses between unix and TCP only. There are no TLS prefixes here, because a listener serves
    // TLS when args.context is set.
    FACTORY_TRACE(args.log_subsystem, "generic listen socket create @ '%s'", spec.c_str());
    std::string_view rest(spec);
    if (take_prefix(rest, {unx_long, unx_short}))
        return create_unix_listen_socket(std::string(rest), args);
    if (take_prefix(rest, {tcp_long, tcp_short}))
        return create_tcp_listen_socket(std::string(rest), default_port, args);
    // A bare absolute path such as "/tmp/x" counts as a unix socket without a prefix. The
    // emptiness test must come first, since front() on an empty string is undefined.
    if (!spec.empty() && spec.front() == '/')
        return create_unix_listen_socket(spec, args);
    return create_tcp_listen_socket(spec, default_port, args);
}

sh_listen_socket create_unix_listen_socket(const std::string& path, const listen_socket_args& args)
{
    // An empty path means the control socket of this process. The prefix is removed by length
    // alone, without comparing, so control_socket_spec must go on starting with exactly the long
    // unx prefix of the table.
    const std::string used = path.empty() ? control_socket_spec().substr(spec_prefix_table[unx_long].length) : path;
    FACTORY_TRACE(args.log_subsystem, "UDS listen socket create @ '%s' : '%s'", path.c_str(), used.c_str());
    auto listen =
        make_unixds_listen(boost::asio::any_io_executor(args.executor), args.listen_executor, unix_endpoint(used),
                           args.context, args.on_connected, args.log_subsystem, args.max_read, args.max_send_chunk);
    // The maker returns a socket that is bound and listening but has no accept pending; this call
    // starts the accept loop.
    listen->start_async_accept();
    return listen;
}

sh_listen_socket create_tcp_listen_socket(const std::string& spec, std::uint16_t default_port,
                                          const listen_socket_args& args)
{
    FACTORY_TRACE(args.log_subsystem, "TCP/2 listen socket create @ '%s'", spec.c_str());
    std::string host, port;
    const int kind = split_tcp_spec(spec, host, port);
    return create_tcp_listen_socket(host, port, default_port, kind, args);
}

sh_listen_socket create_tcp_listen_socket(const std::string& host, const std::string& port, std::uint16_t default_port,
                                          ip::address_kind kind, const listen_socket_args& args)
{
    const std::string host_used = host.empty() ? "0.0.0.0" : host == "[]" ? "[::0]" : host;
    const std::string port_used = port.empty() ? std::to_string(default_port) : port;
    FACTORY_TRACE(args.log_subsystem, "TCP/1 listen socket create @ '%s' '%s' : '%s' '%s'", host.c_str(), port.c_str(),
                  host_used.c_str(), port_used.c_str());
    tcp_endpoint endpoint;
    try {
        ip::resolve_tcp(endpoint, host_used, port_used, kind);
    } catch (const std::exception& e) {
        // Names both the values used and those given, so that a failure caused by a substituted
        // default can be told from one in the caller's text.
        exceptions_namespace::raise_spec_parse_error("unable to parse IP address \"%s:%s\" (\"%s:%s\") because of %s",
                                                     host_used.c_str(), port_used.c_str(), host.c_str(), port.c_str(),
                                                     e.what());
    }
    return create_tcp_listen_socket(endpoint, args);
}

// The other TCP listen overloads end here once the address is resolved. An exception from the
// first accept releases the new listener, whose destructor closes it.
sh_listen_socket create_tcp_listen_socket(const tcp_endpoint& endpoint, const listen_socket_args& args)
{
    auto listen =
        make_tcpip_listen(boost::asio::any_io_executor(args.executor), args.listen_executor, endpoint, args.context,
                          args.on_connected, args.log_subsystem, args.max_read, args.max_send_chunk);
    listen->start_async_accept();
    return listen;
}

std::string control_socket_spec()
{
    return d_runtime::format_string("unx:///tmp/zlvsr-%u-commands",
                                    static_cast<unsigned>(runtime::utilities::sysids::pid()));
}

// Holds no port, so whoever connects with it must supply a suitable default_port.
const char* default_tls_loopback_spec() { return "ssl://127.0.0.1"; }

} // namespace network::stream
