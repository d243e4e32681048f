// Option setters of the event loop's sockets.  A system failure is only
// logged (report_socket_option, with the caller's label for the socket);
// the socket stays usable and nothing is raised.
//
// Threads: on the socket's executor, like every other use of the socket.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <string>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/socket_base.hpp>

#include "network/ip/socket_helpers.hpp"

namespace network::utils {

using syn_count_option = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_SYNCNT>;

// TCP_NODELAY.  A failure is reported only when reading the option back
// shows another state than the one wanted (std::length_error "boolean
// socket option resize" when the read gives an odd size).
template <class Socket> void set_no_delay(Socket& socket, const std::string& label, bool on)
{
    boost::system::error_code ec;
    socket.set_option(boost::asio::ip::tcp::no_delay(on), ec);
    if (!ec)
        return;
    boost::system::error_code read_ec;
    boost::asio::ip::tcp::no_delay current;
    socket.get_option(current, read_ec);
    if (!read_ec && current.value() == on)
        return;
    report_socket_option(label, "set TCP_NODELAY socket mode", ec);
}

// O_NONBLOCK through the event loop (which then lets reads return
// would_block); a failure is reported unless the mode is already set.
template <class Socket> void set_non_blocking(Socket& socket, const std::string& label)
{
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec && !socket.non_blocking())
        report_socket_option(label, "set O_NONBLOCK handle flag", ec);
}

// TCP_SYNCNT.
template <class Socket> void set_syn_count(Socket& socket, const std::string& label, int count)
{
    boost::system::error_code ec;
    socket.set_option(syn_count_option(count), ec);
    if (ec)
        report_socket_option(label, "set TCP_SYNCNT option", ec);
}

// IP_TTL, or IPV6_UNICAST_HOPS on an IPv6 socket.
template <class Socket> void set_ttl(Socket& socket, const std::string& label, int ttl)
{
    boost::system::error_code ec;
    socket.set_option(boost::asio::ip::unicast::hops(ttl), ec);
    if (ec)
        report_socket_option(label, "set IP_TTL option", ec);
}

// SO_LINGER.
template <class Socket> void set_linger(Socket& socket, const std::string& label, bool on, int seconds)
{
    boost::system::error_code ec;
    socket.set_option(boost::asio::socket_base::linger(on, seconds), ec);
    if (ec)
        report_socket_option(label, "enable linger option", ec);
}

} // namespace network::utils
