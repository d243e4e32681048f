// Server descriptors: a server's name, the stream endpoint it accepts
// connections on and, optionally, the datagram side that answers discovery.
// Read from a clause text such as "ip(192.0.2.10), port(2193),
// discovery(yes), multicast(yes)" or from (name, value) pairs.  No name is
// resolved: addresses are literals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "network/ip/server_spec.hpp"

namespace network {

template <typename Stream, typename Datagram> class server_descriptor {
public:
    std::string name = "zlvsr";
    Stream endpoint = default_endpoint();
    std::optional<discovery_spec<Datagram>> discovery;

    server_descriptor() = default;
    server_descriptor(const server_descriptor&) = default;
    server_descriptor(server_descriptor&&) noexcept = default;
    server_descriptor& operator=(const server_descriptor&) = default;
    server_descriptor& operator=(server_descriptor&&) noexcept = default;
    virtual ~server_descriptor() = default;

    // Renames the descriptor to "dummy".
    virtual void rename_dummy() { rename("dummy"); }

    // An empty text keeps the name.
    void rename(std::string_view text)
    {
        if (!text.empty())
            name = text;
    }

private:
    static Stream default_endpoint()
    {
        if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::endpoint>)
            return Stream(boost::asio::ip::address_v4::any(), 0);
        else
            return Stream();
    }
};

using ip_server_descriptor = server_descriptor<boost::asio::ip::tcp::endpoint, boost::asio::ip::udp::endpoint>;
using local_server_descriptor =
    server_descriptor<boost::asio::local::stream_protocol::endpoint, boost::asio::local::datagram_protocol::endpoint>;

// index() is the tag: 1 IP, 2 local (0 is never produced).
using server_descriptor_variant = std::variant<std::monostate, ip_server_descriptor, local_server_descriptor>;

// Raise spec_parse_error, network_exception (a bad scope), BUG_exception
// ("dns" descriptors), the number parser's error for a bad port (above
// 65535 included) and ENAMETOOLONG for a local path over 107 bytes.
server_descriptor_variant parse_server_descriptor(const std::string& text);
server_descriptor_variant make_server_descriptor(const std::vector<std::pair<std::string, std::string>>& clauses);

} // namespace network
