#pragma once
// The local client server: listens on the Unix socket at the agent setting client_socket_path
// (mode 0666: every user's notification program connects) and makes one session per accepted
// connection. Sessions are counted by the uid of the connecting process: one user's sessions
// never keep another user's out, and root's are never refused for another user's. Event-loop
// thread only.

#include <ov/messages/client_tie.hpp>

#include <framework/ipc_link.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class ov_server_messages_store_t;

// What the acceptor reads of the agent: the socket path at each configuration, and the store
// that serves the sessions (built after the acceptor).
struct ov_client_acceptor_links_t {
    std::function<std::string()> socket_path;
    std::function<ov_server_messages_store_t&()> store;
};

class ov_client_acceptor_t : public std::enable_shared_from_this<ov_client_acceptor_t> {
public:
    // A connection is closed at once with a warning when its uid holds this many live sessions
    // (a user with several logins runs a client in each)...
    static constexpr std::size_t max_sessions_per_uid = 8;
    // ...or, unless it comes from root, when the users other than root hold this many in all.
    static constexpr std::size_t max_sessions = 64;

    ov_client_acceptor_t(boost::asio::io_context& io_context, ov_client_acceptor_links_t links);
    ~ov_client_acceptor_t();

    ov_client_acceptor_t(const ov_client_acceptor_t&) = delete;
    ov_client_acceptor_t& operator=(const ov_client_acceptor_t&) = delete;

    // Moves the server when the setting changed (stop, then start at the new path); raises
    // what start raises.
    void configure(bool first_time);
    // Listens at the path. Only a socket is replaced at the path (anything else fails the
    // start), the parent folder must not be writable by group or others unless it is sticky and
    // root's or ours (the system temporary folder), a path beyond 107 bytes fails with "name too
    // long". Raises boost::filesystem::filesystem_error or
    // boost::system::system_error naming the failed step.
    void start();
    // Closes the listening socket and removes its file; sessions go on.
    void stop();

    bool is_listening() const noexcept { return acceptor_.is_open(); }
    const std::string& path() const noexcept { return path_; }
    // For tests: how long accepting pauses after running out of descriptors or memory.
    void set_accept_pause(std::chrono::steady_clock::duration pause) noexcept { accept_pause_ = pause; }
    // For tests: other caps, and the limits of the sessions made from now on.
    void set_session_caps(std::size_t per_uid, std::size_t in_all) noexcept
    {
        per_uid_cap_ = per_uid;
        total_cap_ = in_all;
    }
    void set_session_limits(const ov_client_tie_t::limits_t& limits) noexcept { session_limits_ = limits; }

    // The path in double quotes, '&' before any '"' or '&' inside.
    static std::string quoted(const std::string& path);

private:
    void accept_next();
    void on_accept(const boost::system::error_code& ec, const std::shared_ptr<sx_local_stream_socket_t>& socket);

    ov_client_acceptor_links_t links_;
    boost::asio::io_context& io_context_;
    std::string path_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    boost::asio::steady_timer pause_timer_;
    std::chrono::steady_clock::duration accept_pause_ = std::chrono::seconds(1);
    std::size_t per_uid_cap_ = max_sessions_per_uid;
    std::size_t total_cap_ = max_sessions;
    ov_client_tie_t::limits_t session_limits_;
};
