/*
 * Converts socket messages to text and back through the framework's lexer, whose items are joined
 * with single spaces for output.
 */
#include <schema_rules/sockets.hpp>

#include <framework/lex/network.hpp>
#include <framework/log.hpp>

#include <boost/asio/ip/address.hpp>

namespace schema_rules {

namespace {

std::string joined(const sx_lex_items_t& items)
{
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += ' ';
        out += item;
    }
    return out;
}

} // namespace

std::string socket_text(const zl::IPSocket& socket) { return joined(sx_lex_print(socket)); }

// An address that is set but does not parse as an IP is logged and written plainly as
// address:port, without going through the lexer. An empty address is left to socket_text.
std::string socket_text_lenient(const zl::IPSocket& socket)
{
    if (!socket.address().empty()) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(socket.address(), ec);
        if (ec) {
            sx_log_write(SX_LOG_WARNING, "Socket address is not an IP address: " + socket.address());
            return socket.address() + ":" + std::to_string(socket.port());
        }
    }
    return socket_text(socket);
}

zl::IPSocket parse_ip_socket(const std::string& word)
{
    zl::IPSocket socket;
    sx_lex_cast(&socket, sx_lex_items_t{word});
    return socket;
}

} // namespace schema_rules
