// The two responder kinds behind network::discovery::server and their fakes
// for Unix-domain specs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "network/discovery/server.hpp"
#include "network/ip/acl.hpp"
#include "network/udp/socket.hpp"
#include "runtime/text/unicode.hpp"

namespace network::discovery::impl {

// What both kinds share: the name of their log lines, the socket, the two
// handlers (weak closures over the responder) and the access list.
template <class K> class base : public discovery::server, public std::enable_shared_from_this<discovery::server> {
public:
    struct visitor {
        // For a Unix-domain endpoint: opens nothing, answers nothing.
        class fake final : public discovery::server {};
    };

    // Opens the socket of the server description; the object must be owned by a shared
    // pointer.
    void open(const boost::asio::any_io_executor& executor, const ip_discovery_spec& spec);

protected:
    explicit base(const ip_discovery_spec& spec);
    ~base() override;
    base(const base&) = delete;
    base& operator=(const base&) = delete;

    // Whether the access list admits the requester; logs a refusal.
    bool admitted(const udp::endpoint& from) const;
    // Logs the request and what is done with it.
    void log_request(const ip::sh_buffer& request, const udp::endpoint& from, const char* action) const;
    // Sends the bytes to the requester from the socket that received it.
    void answer(const ip::sh_vbuffer& bytes, const udp::endpoint& to, const udp::sh_socket& socket) const;

    std::string name_;
    udp::sh_socket socket_;
    std::shared_ptr<udp::data_callback> on_sent_;
    std::shared_ptr<udp::data_callback> on_request_;
    ip::acl_t acl_;
};

// The responder of a station: answers every admitted request with the bytes
// of its callback.
class client final : public base<client> {
public:
    client(const ip_discovery_spec& spec, const answer_callback& callback);
    ~client() override;

    void on_request(const ip::sh_buffer& request, const udp::endpoint& from, const udp::sh_socket& socket);
    void on_sent(const ip::sh_buffer&, const udp::endpoint&, const udp::sh_socket&) {}

private:
    answer_callback callback_;
};

// The responder of a server: answers admitted requests naming it, or
// naming nobody, with its name; counts what it receives and sends.
class server final : public base<server> {
public:
    server(const ip_discovery_spec& spec, const std::string& name);
    ~server() override;

    std::uint64_t bytes_received() const override { return received_.load(); }
    std::uint64_t bytes_sent() const override { return sent_.load(); }

    void on_request(const ip::sh_buffer& request, const udp::endpoint& from, const udp::sh_socket& socket);
    void on_sent(const ip::sh_buffer& buffer, const udp::endpoint&, const udp::sh_socket&);

private:
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> sent_{0};
    unicode::u16string_t name16_;
    ip::sh_vbuffer answer_;
};

} // namespace network::discovery::impl
