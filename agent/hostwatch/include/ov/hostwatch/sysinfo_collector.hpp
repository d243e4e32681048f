#pragma once
// The system information collector: on the server's SYSINFO START it runs the suite's support
// report script, which writes a compressed archive into the reports directory
// (`cache_dir`/sysinfo_reports, served by the file service's "SYSINFO" back-end), passes the
// script's progress on, and reports the run's end: OK with the archive's SHA-256, FAIL with a
// reason, or STOP after SYSINFO STOP killed it. Every report names the run by its archive's name.
//
// The script gets one argument (the archive's path), the agent's environment with
// COM_ZELVOR_PROGRESS_FD, and descriptors 0 to 2 and the progress descriptor 3 only. It runs in a
// process group of its own, which a stop, the script's own end and the collector's end kill whole,
// always before the script is reaped: until then no other process can have its id. The script's
// end is seen on SIGCHLD and left unreaped until its group is killed. Each end is bound to its
// run, so a killed run's late end never acts on a newer run. Everything runs on the event-loop
// thread.

#include <ov/hostwatch/progress_channel.hpp>
#include <ov/utils/gone_flag.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/signals2/connection.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <sys/types.h>

namespace boost::process {
class child;
}

namespace ov::sysinfo {

// What the collector reaches of its neighbours.
struct links_t {
    // The agent setting cache_dir.
    std::function<std::string()> cache_dir;
    // Subscribes the slot to the server's SYSINFO START or STOP order.
    using subscribe_t = std::function<boost::signals2::connection(std::function<void()>)>;
    subscribe_t on_start_requested;
    subscribe_t on_stop_requested;
    // SYSINFORC of the run named by its archive's name: START, PROGRESS with the percentage, OK
    // with the archive's SHA-256, FAIL with the reason, STOP.
    std::function<void(const std::string&)> send_start;
    std::function<void(const std::string&, int)> send_progress;
    std::function<void(const std::string&, const std::string&)> send_ok;
    std::function<void(const std::string&, const std::string&)> send_fail;
    std::function<void(const std::string&)> send_stop;
};

class collector_t {
public:
    collector_t(boost::asio::io_context& io, links_t links);
    // Kills (SIGKILL) a script that still runs, with its process group, and reaps it.
    ~collector_t();
    collector_t(const collector_t&) = delete;
    collector_t& operator=(const collector_t&) = delete;

    // Starts and stops on the server connection's sysinfo signals.
    void connect_signals();
    // Makes sure the reports directory exists and hands it to "SYSINFO"; disables the collector
    // when it cannot be made or is no directory. A run in progress is not touched.
    void apply_configuration();

    // Ignored while a run is going or while disabled.
    void start_collecting();
    // Kills the running script and its process group; its exit then sends STOP. Ignored without a
    // run or while disabled.
    void stop_collecting();

    // Tests only: another script and rate-limit period of the progress.
    void use_script(std::string path, std::chrono::steady_clock::duration progress_period);

    bool enabled() const noexcept { return enabled_; }
    bool collecting() const noexcept { return collecting_; }

private:
    void do_start_collecting();
    void on_progress(int percent);
    // Waits for the next SIGCHLD, and again after each.
    void watch_exits();
    // On a SIGCHLD: when the current script has ended, kills its group, reaps it and reports.
    void on_child_signal();
    // SIGKILL to the process group of the current script while the script is not yet reaped.
    void kill_script_group() noexcept;
    void on_finished(std::uint64_t run, const std::string& name, int exit_status, const std::error_code& error);

    boost::asio::io_context& io_;
    links_t links_;
    std::unique_ptr<boost::process::child> child_;
    // SIGCHLD, watched from the first run on.
    std::unique_ptr<boost::asio::signal_set> exits_;
    // The current script's process id, which also names its process group; 0 once it is reaped.
    pid_t script_pid_ = 0;
    bool collecting_ = false;
    bool enabled_ = false;
    std::string reports_dir_;
    std::string report_name_;
    std::unique_ptr<progress_channel_t> progress_;
    // The number of the current run; exit notifications carry the number of theirs.
    std::uint64_t run_ = 0;
    std::string script_;
    std::chrono::steady_clock::duration progress_period_;
    boost::signals2::scoped_connection start_connection_;
    boost::signals2::scoped_connection stop_connection_;
    ov::utils::gone_flag_t gone_;
};

} // namespace ov::sysinfo
