#pragma once
// The local client server: listens on the Unix socket at the agent setting client_socket_path
// (mode 0666: every user's notification program connects) and makes one session per accepted
// connection. Sessions are counted by the uid of the connecting process: one user's sessions
// never keep another user's out, a user who holds none finds room while other users hold all
// they may, and root's are never refused for another user's. Event-loop thread only.

#include <ov/messages/client_tie.hpp>

#include <framework/ipc_link.hpp>
#include <runtime/fs/guarded_dir.hpp>
#include <runtime/log/line_budget.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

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
    // ...or, unless it comes from root, when the users other than root hold this many in all...
    static constexpr std::size_t max_sessions = 64;
    // ...but for a uid that holds no session yet: its first one may take one of these beyond
    // max_sessions. Eight users at their maximum fill max_sessions; keeping out a user with
    // none takes 8 + 192 users at once. Each session holds a descriptor, and the agent runs with
    // the usual limit of 1,024 of them: the users' 256 at most leave the bulk to the server
    // link, the scans, the updates and the databases.
    static constexpr std::size_t first_session_reserve = 192;
    // The lines a local user causes are held to budgets per uid (see line_budget_t): a refused
    // connection is logged once a minute per uid, however many follow, and the lines of the
    // sessions of a uid above debug level (removals, bad requests, clients given up) a few a
    // minute at each level. The count left out is said with the next line let through.
    static constexpr runtime::logging::line_budget_t::limits_t refusal_log_limits{1, std::chrono::minutes(1), 1024};
    static constexpr runtime::logging::line_budget_t::limits_t session_log_limits{5, std::chrono::minutes(1), 1024};
    // When the socket cannot be made at the path, the next try comes after this pause, doubled
    // at each failure up to max_retry_pause.
    static constexpr std::chrono::seconds retry_pause{5};
    static constexpr std::chrono::seconds max_retry_pause{600};

    ov_client_acceptor_t(boost::asio::io_context& io_context, ov_client_acceptor_links_t links);
    ~ov_client_acceptor_t();

    ov_client_acceptor_t(const ov_client_acceptor_t&) = delete;
    ov_client_acceptor_t& operator=(const ov_client_acceptor_t&) = delete;

    // Moves the server when the setting changed (stop, then start at the new path); raises
    // what start raises.
    void configure(bool first_time);
    // Listens at the path. A path beyond 107 bytes fails with "name too long", and the parent
    // folder must not be writable by group or others unless it is sticky and root's or ours (the
    // system temporary folder): these raise boost::filesystem::filesystem_error naming the failed
    // step. At the path a socket of our user's is replaced when a connection to it is refused
    // (ours, left by an earlier run); one that takes the connection, or answers anything else, is
    // another program's, live, and left as it is (the connection is made without waiting: a full
    // backlog answers at once). Anything else, where another user could have put it there
    // (runtime/fs/guarded_dir.hpp: the folder or one above it writable by others), is moved aside
    // beside it with two Error lines, never followed; in a folder nobody else could have put it
    // in, it is the administrator's and left as it is (a device, a FIFO, a file, a link). When the
    // socket cannot be made (something is or came again at the path, another program listens
    // there, the folder is gone), an Error line says why and it is tried again later
    // (retry_pause): only the local clients wait.
    // Each try opens the folder once and works through that descriptor only (checked with
    // fstat, the entry examined and moved relative to it, connected to and the socket made in it
    // through /proc/self/fd): the path is never resolved again after its folder was checked. Where
    // /proc does not show the descriptor (not mounted) or the name would not fit, the socket is
    // connected to and made by the path once the path is seen to lead to the folder held.
    void start();
    // Closes the listening socket and removes its file, and gives up trying; sessions go on. Only
    // the file made is removed (the same device and inode), nothing else found at the name.
    void stop();

    bool is_listening() const noexcept { return acceptor_.is_open(); }
    const std::string& path() const noexcept { return path_; }
    // For tests: how long accepting pauses after running out of descriptors or memory.
    void set_accept_pause(std::chrono::steady_clock::duration pause) noexcept { accept_pause_ = pause; }
    // For tests: the first pause before the socket is tried again.
    void set_retry_pause(std::chrono::steady_clock::duration pause) noexcept { retry_pause_ = pause; }
    // For tests: other caps, and the limits of the sessions made from now on.
    void set_session_caps(std::size_t per_uid, std::size_t in_all, std::size_t reserve = first_session_reserve) noexcept
    {
        per_uid_cap_ = per_uid;
        total_cap_ = in_all;
        reserve_ = reserve;
    }
    void set_session_limits(const ov_client_tie_t::limits_t& limits) noexcept { session_limits_ = limits; }
    // For tests: other budgets of lines, from now on.
    void set_log_limits(const runtime::logging::line_budget_t::limits_t& refusals,
                        const runtime::logging::line_budget_t::limits_t& sessions);

    // The path in double quotes, '&' before any '"' or '&' inside.
    static std::string quoted(const std::string& path);

private:
    // Opens the folder of the path and checks it (see start); raises what failed.
    runtime::file::guarded_dir_t open_folder() const;
    // The last component of the path.
    std::string entry_name() const;
    // The address of the entry in the folder held (see start); raises when the path no longer
    // leads to that folder where the address must be the path.
    std::string address_in(const runtime::file::guarded_dir_t& folder) const;
    // Removes our own socket at the path, one nobody listens on; raises for a socket of our
    // user's that another program listens on. Moves aside anything else another user could have
    // put there, and raises for anything else, the administrator's.
    void clear_path(const runtime::file::guarded_dir_t& folder);
    // Clears the path, binds, listens and starts accepting; raises what failed.
    void listen_at_path();
    // listen_at_path, and on failure an Error line and a later try.
    void try_listen();
    // The Warning line of a refused connection, within the budget of the uid.
    void log_refusal(uid_t uid, const std::string& refused);
    void accept_next();
    void on_accept(const boost::system::error_code& ec, const std::shared_ptr<sx_local_stream_socket_t>& socket);

    ov_client_acceptor_links_t links_;
    boost::asio::io_context& io_context_;
    std::string path_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    // The folder the socket was made in, and the device and inode of the file made, while
    // listening.
    runtime::file::guarded_dir_t folder_;
    dev_t made_device_ = 0;
    ino_t made_inode_ = 0;
    boost::asio::steady_timer pause_timer_;
    std::chrono::steady_clock::duration accept_pause_ = std::chrono::seconds(1);
    // Set by start, cleared by stop: a try that was already due then is not made.
    bool wanted_ = false;
    boost::asio::steady_timer retry_timer_;
    std::chrono::steady_clock::duration retry_pause_ = retry_pause;
    std::chrono::steady_clock::duration next_retry_ = retry_pause;
    std::size_t per_uid_cap_ = max_sessions_per_uid;
    std::size_t total_cap_ = max_sessions;
    std::size_t reserve_ = first_session_reserve;
    std::shared_ptr<runtime::logging::line_budget_t> refusal_lines_ =
        std::make_shared<runtime::logging::line_budget_t>(refusal_log_limits);
    std::shared_ptr<runtime::logging::line_budget_t> session_lines_ =
        std::make_shared<runtime::logging::line_budget_t>(session_log_limits);
    ov_client_tie_t::limits_t session_limits_;
};
