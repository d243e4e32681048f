// The UDP transport object behind network::udp::socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "network/ip/interfaces.hpp"
#include "network/udp/socket.hpp"

namespace network::udp {

// Reading is a loop that renews itself: start_async_read waits until a socket is readable,
// receive_handler reads one datagram, calls received_ and starts the next wait. The send overloads
// meet in start_send, whose completion goes through post_send and then, depending on the kind, to
// call_cb or call_any_cb. The object has to be owned by a shared_ptr, because the callbacks are
// given shared_from_this() and the completions hold it weakly.
class impl : public udp::socket, public std::enable_shared_from_this<impl> {
public:
    // One system socket of the object.
    class socket {
    public:
        using native_t = boost::asio::basic_datagram_socket<boost::asio::ip::udp, boost::asio::any_io_executor>;

        explicit socket(const boost::asio::any_io_executor& on) : native(on), executor(on) {}
        // The address the system reports, "" while it cannot be read.
        const std::string& local_endpoint_text();
        void refresh_local_endpoint_text();

        native_t native;
        boost::asio::any_io_executor executor;
        // Set by destroy and cleared when connect opens the socket again. A pending wait shares
        // the socket and can outlast its entry in sockets_, so start_async_read looks at this flag
        // before it waits again.
        bool closed = false;

    private:
        std::string local_text_;
        bool local_text_known_ = false;
    };
    using sh_impl_socket = std::shared_ptr<socket>;

    // destroy leaves a group with group6 and interface_index when local_ is IPv6, and with group4
    // and interface4 otherwise, so a join has to fill in the pair of its own family.
    struct membership {
        boost::asio::ip::address_v4 group4;
        boost::asio::ip::address_v4 interface4;
        boost::asio::ip::address_v6 group6;
        unsigned long interface_index = 0;
    };

    // server rules out both bind() and connect() later on; bind rules out only a later bind().
    struct form {
        bool server = false;
        bool bind = false;
        bool broadcast = false;
        bool bind_to_broadcast = false;
    };

    impl(const boost::asio::any_io_executor& executor, const endpoint& group, const endpoint& local,
         const data_callback& received, runtime::logging::subsystem_id_t channel, const form& flags);
    ~impl() override;
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    // Set-up of the server or client form, then reading on every socket.
    void setup();
    // Meant to be called once after set-up: each call puts a further wait on every socket that is
    // not closed, and each of those waits renews itself.
    void start_async_read();

    void destroy() override;
    void set_ttl(int n) override;
    void set_multicast_hops(int n) override;
    void set_multicast_loop(bool on) override;
    void bind(const endpoint& local) override;
    void connect(const endpoint& remote) override;
    void send(const ip::sh_buffer& buffer) override;
    void send(const ip::sh_buffer& buffer, const endpoint& to) override;
    void send(const ip::sh_buffer& buffer, const data_callback& sent) override;
    void send(const ip::sh_buffer& buffer, const data_callback& sent, const endpoint& to) override;
    void send(const ip::sh_buffer& buffer, const any_callback& done, const endpoint& to) override;
    std::uint64_t bytes_received() const override { return bytes_received_.load(); }
    std::uint64_t bytes_sent() const override { return bytes_sent_.load(); }
    const std::string& name() const override { return name_; }
    const endpoint& group_endpoint() const override { return group_; }

    // The primary socket's address, how many sockets and memberships the
    // object holds (for tests and log lines).
    endpoint primary_endpoint() const
    {
        // A failure to read the address ends in ec and gives a default endpoint, the same answer
        // as for an object without a primary socket.
        boost::system::error_code ec;
        return primary_ ? primary_->native.local_endpoint(ec) : endpoint();
    }
    std::size_t socket_count() const noexcept { return sockets_.size(); }
    std::size_t membership_count() const noexcept { return memberships_.size(); }

private:
    // One value for each send overload. Only any_to runs its callback after a failed send; plain
    // and plain_to run none.
    enum class send_kind { plain, plain_to, sent, sent_to, any_to };

    void setup_server();
    void setup_client();
    void join_on_interfaces(const utils::interface_list& list);
    utils::interface_list interface_list_of(const boost::asio::ip::address& address);
    bool join(const boost::asio::ip::address& interface_address, unsigned long index, const std::string& label,
              const std::string& interface_name);
    sh_impl_socket create_socket(const endpoint& at);
    void bind_step(socket& s, const endpoint& at);

    void start_async_read(const sh_impl_socket& s);
    void receive_handler(const boost::system::error_code& error, const sh_impl_socket& s);
    // True tells the caller to wait again on the socket, false to leave it unread.
    bool read_failed(const boost::system::error_code& error, std::uint64_t count, const sh_impl_socket& s);

    // The result refers to primary_ itself and changes with it, so code that needs the socket
    // later has to copy the pointer.
    const sh_impl_socket& check_closed() const;
    void start_send(send_kind kind, const ip::sh_buffer& buffer, const endpoint& to, const data_callback& sent,
                    const any_callback& done);
    bool post_send(std::uint64_t size, const sh_impl_socket& s, const endpoint& to,
                   const boost::system::error_code& error, std::size_t bytes);
    void call_cb(const endpoint& to, const ip::sh_buffer& buffer, const data_callback& sent);
    void call_any_cb(const boost::system::error_code& error, const endpoint& to, const ip::sh_buffer& buffer,
                     const any_callback& done);

    // Only the address decides; the port of group_ is not looked at.
    bool has_group() const noexcept { return !group_.address().is_unspecified(); }
    std::string group_text() const;
    std::string local_text() const;
    std::string socket_text(const sh_impl_socket& s) const;
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void log(runtime::logging::level_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    boost::asio::any_io_executor executor_;
    std::vector<sh_impl_socket> sockets_;
    // destroy closes only what sockets_ lists, so the primary socket has to be in that list as
    // well.
    sh_impl_socket primary_;
    std::vector<membership> memberships_;
    endpoint group_;
    // Its address family chooses between the IPv4 and IPv6 options in destroy and
    // set_multicast_loop.
    endpoint local_;
    data_callback received_;
    std::string name_;
    std::atomic<std::uint64_t> bytes_received_{0};
    std::atomic<std::uint64_t> bytes_sent_{0};
    // Failed reads since the last good one, counted over all sockets together. A plain integer is
    // enough because the handlers that change it run on the executor.
    std::uint32_t read_errors_ = 0;
    runtime::logging::subsystem_id_t channel_;
    form form_;
};

} // namespace network::udp
