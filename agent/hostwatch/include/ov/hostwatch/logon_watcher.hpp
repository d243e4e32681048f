#pragma once
// The logon watcher: while the agent is connected to the server it reads the host's user
// accounting database (utmpx) every period and reports each new user logon as a logon and
// each vanished one as a logoff (USERLOGON). At shutdown every reported logon is logged off.
//
// Event-loop thread only: the timer, the connected and disconnected slots, the polls and the
// reports. The utmpx calls are made only from that thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/system_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <utmpx.h>

// One user logon: an utmpx entry of type USER_PROCESS.
struct ov_user_logon_t {
    std::string name;
    std::int32_t pid = 0;
    std::string host;
    std::uint64_t kind = 0;      // 2 for a logon from another host, else 0
    std::int64_t logon_time = 0; // 10-nanosecond ticks since 0001-01-01

    auto operator<=>(const ov_user_logon_t&) const = default;
};

// The user logon of an entry (of type USER_PROCESS).
ov_user_logon_t ov_make_user_logon(const struct utmpx& entry);

class ov_logon_watcher_t {
public:
    using snapshot_t = std::vector<struct utmpx>;
    using users_t = std::vector<ov_user_logon_t>;
    // Reports one logon (true) or logoff (false).
    using send_t = std::function<void(const ov_user_logon_t&, bool)>;

    // The reports go to send; the connection's events come through on_connected and
    // on_disconnected.
    ov_logon_watcher_t(boost::asio::io_context& io_context, std::chrono::seconds period, send_t send);
    // Cancels the timer and frees the user lists.
    ~ov_logon_watcher_t();
    ov_logon_watcher_t(const ov_logon_watcher_t&) = delete;
    ov_logon_watcher_t& operator=(const ov_logon_watcher_t&) = delete;

    void on_connected();
    void on_disconnected();

    // The handler of a changed snapshot; the default turns it into the sorted user logons and
    // applies them.
    void set_default_callback();
    void set_callback(std::function<void(const snapshot_t&)> on_change);
    // Reports the logons of users that are not known yet, then the logoffs of known ones that
    // are not in users (sorted), and keeps users.
    void apply_users(users_t users);
    // Every known logon is reported as logged off.
    void report_all_logged_off();
    // Reads the database once; a failure is logged and changes nothing.
    void poll();

    const users_t& users() const noexcept { return users_; }

private:
    void start_timer();
    void on_timer(const boost::system::error_code& ec);
    void read_snapshot();

    send_t send_;
    std::function<void(const snapshot_t&)> on_change_;
    boost::asio::system_timer timer_;
    std::chrono::seconds period_;
    snapshot_t snapshot_;
    users_t users_;
    bool active_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
