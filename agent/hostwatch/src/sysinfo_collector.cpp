// The system information collector: the reports directory, one script run at a time, and the
// SYSINFORC reports of its course.
#include <ov/hostwatch/sysinfo_collector.hpp>

#include <ov/cache/file.hpp>

#include <network/proto/sftp/vfs/sysinfo.hpp>

#include <runtime/fs/guarded_dir.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/text/format.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/utils.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>

#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ov::sysinfo {

namespace {

// The cache folder holds what other programs read; the reports are the agent's own.
constexpr mode_t cache_dir_mode = 0755;
constexpr mode_t reports_dir_mode = 0700;

const sx_component_log_t log_line{""};

void report(runtime::file::report_level_t level, const std::string& line)
{
    log_line(level == runtime::file::report_level_t::warning ? SX_LOG_WARNING : SX_LOG_ERROR, line);
}

// The reports directory in the cache directory, both the agent's own: made with exact modes
// whatever the umask, never through a link, and nobody else may write in the reports folder. A
// cache folder shared with other users (sticky, as /var/tmp) is used as it is: its sticky bit
// keeps the reports folder from being renamed or removed by them.
runtime::file::guarded_dir_t open_reports_dir(const std::string& reports_dir)
{
    return runtime::file::guarded_dir_t::open_own(std::filesystem::path(reports_dir).parent_path().string(),
                                                  cache_dir_mode, "Cache", report, runtime::file::own_use_t::folders)
        .open_subdir("sysinfo_reports", reports_dir_mode, "Reports", report);
}

const char* const support_script = "/opt/zelvor/bin/support-report.sh";

// In the child: every descriptor from `first` on is closed at exec; async-signal-safe.
void close_on_exec_from(unsigned first) noexcept
{
    if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t last = limit.rlim_cur < static_cast<rlim_t>(INT_MAX) ? limit.rlim_cur : INT_MAX;
    for (rlim_t fd = first; fd < last; ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

std::string milliseconds_now()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace

collector_t::collector_t(boost::asio::io_context& io, links_t links)
    : io_(io), links_(std::move(links)), script_(support_script), progress_period_(std::chrono::seconds(5))
{
}

collector_t::~collector_t()
{
    // The child handle then kills and reaps the script itself.
    kill_script_group();
}

void collector_t::watch_exits()
{
    exits_->async_wait([this, gone = gone_.get()](const boost::system::error_code& ec, int) {
        if (gone->load() || ec)
            return;
        on_child_signal();
        watch_exits();
    });
}

void collector_t::on_child_signal()
{
    if (script_pid_ <= 0)
        return;
    // Seen ended but left unreaped (a zombie keeps its process id and its group's), or lost to
    // another reaper.
    siginfo_t info{};
    const int seen = runtime::retry_on_eintr(
        [&] { return ::waitid(P_PID, static_cast<id_t>(script_pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
    if (seen == 0 && info.si_pid != script_pid_)
        return;
    // What the script started and left running ends with it, as on a stop: killed before the
    // script is reaped, while no other process can have taken its id.
    if (seen == 0)
        kill_script_group();
    // Reaped: its process id may be another process's from now on.
    script_pid_ = 0;
    std::error_code error;
    child_->wait(error);
    on_finished(run_, report_name_, error ? -1 : child_->exit_code(), error);
}

void collector_t::kill_script_group() noexcept
{
    if (script_pid_ > 0)
        ::kill(-script_pid_, SIGKILL);
}

void collector_t::connect_signals()
{
    start_connection_ = links_.on_start_requested([this] { start_collecting(); });
    stop_connection_ = links_.on_stop_requested([this] { stop_collecting(); });
}

void collector_t::use_script(std::string path, std::chrono::steady_clock::duration progress_period)
{
    script_ = std::move(path);
    progress_period_ = progress_period;
}

void collector_t::apply_configuration()
{
    reports_dir_ = links_.cache_dir() + "/sysinfo_reports";
    struct stat status {};
    const bool missing = ::lstat(reports_dir_.c_str(), &status) != 0;
    if (missing && errno != ENOENT)
        throw std::filesystem::filesystem_error("stat", reports_dir_, std::error_code(errno, std::system_category()));
    try {
        open_reports_dir(reports_dir_);
    } catch (const std::system_error& e) {
        if (missing) {
            log_line(SX_LOG_ERROR, [&] {
                return "Cannot create reports directory: " + ov::cache::quoted(reports_dir_) + ": " +
                    e.code().message();
            });
            log_line(SX_LOG_WARNING, "Sysinfo collector is disabled");
            enabled_ = false;
            return;
        }
    }
    if (::lstat(reports_dir_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        network::proto::sftp::vfs::impl::sysinfo_t::set_root(reports_dir_);
        enabled_ = true;
        return;
    }
    log_line(SX_LOG_ERROR, [&] { return ov::cache::quoted(reports_dir_) + " is not a directory"; });
    log_line(SX_LOG_WARNING, "Sysinfo collector is disabled");
    enabled_ = false;
}

void collector_t::start_collecting()
{
    if (collecting_ || !enabled_)
        return;
    collecting_ = true;
    do_start_collecting();
}

void collector_t::stop_collecting()
{
    if (!collecting_ || !enabled_)
        return;
    collecting_ = false;
    // What the script started goes with it, also when the script itself has ended already (it
    // is reaped only below).
    kill_script_group();
    if (child_ && child_->running())
        child_->terminate(); // SIGKILL and a blocking wait; "terminate error" leaves the event loop
    script_pid_ = 0;
    // Its end is reported from the event loop, as an end the script came to itself.
    boost::asio::post(io_, [this, gone = gone_.get(), run = run_, name = report_name_] {
        if (!gone->load())
            on_finished(run, name, -1, {});
    });
}

void collector_t::do_start_collecting()
{
    namespace bp = boost::process;
    auto& io = io_;
    report_name_ = milliseconds_now() + ".tgz";
    ++run_;
    progress_.reset();
    progress_ = std::make_unique<progress_channel_t>(
        io, [this](int percent) { on_progress(percent); }, progress_period_);
    if (!exits_) {
        // Watched before the first script starts, so that no end goes unseen.
        exits_ = std::make_unique<boost::asio::signal_set>(io, SIGCHLD);
        watch_exits();
    }
    io.notify_fork(boost::asio::io_context::fork_prepare);
    try {
        // The script runs as root and writes where it is told: nothing another user placed
        // under the archive's name may stay there.
        open_reports_dir(reports_dir_).vet_file(report_name_, "Report file", report);
        const std::string archive = reports_dir_ + "/" + report_name_;
        bp::environment environment = progress_->make_child_environment();
        const progress_channel_t* channel = progress_.get();
        // Between fork and exec only async-signal-safe calls: a process group of the script's own
        // (a stop ends what it starts along with it), the progress descriptor, a fresh signal
        // state, and every descriptor of the agent beyond 0 to 2 (and 3) closed at exec.
        auto child_setup = [channel](auto&) {
            ::setpgid(0, 0);
            const bool progress_ready = channel->on_exec_setup();
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            close_on_exec_from(progress_ready ? 4 : 3);
        };
        // A child whose exec failed has written its error and exits: it is reaped here, or it would
        // stay a zombie (the library throws without reaping it, and its own reaping after an error
        // it was told to keep does not wait). The error is kept, so the handler runs.
        std::error_code spawn_error;
        const char* spawn_step = nullptr;
        auto reap_failed = [&spawn_error, &spawn_step](auto& exec, const std::error_code& ec) {
            spawn_error = ec;
            spawn_step = exec.pid > 0 ? "execve failed" : "fork failed";
            if (exec.pid > 0)
                runtime::retry_on_eintr([&] { return ::waitpid(exec.pid, nullptr, 0); });
        };
        auto child = std::make_unique<bp::child>(bp::exe = script_, bp::args = {archive}, environment,
                                                 bp::extend::on_exec_setup = child_setup,
                                                 bp::extend::on_error = reap_failed, bp::error = spawn_error);
        if (spawn_error)
            throw bp::process_error(spawn_error, spawn_step);
        script_pid_ = child->id();
        child_ = std::move(child);
    } catch (const std::exception& e) {
        io.notify_fork(boost::asio::io_context::fork_parent);
        progress_.reset();
        collecting_ = false;
        const std::string reason = sx_exception_text(e);
        log_line(SX_LOG_ERROR, "Failed to run sysinfo collector: " + reason);
        links_.send_fail(report_name_, reason);
        return;
    }
    io.notify_fork(boost::asio::io_context::fork_parent);
    progress_->on_spawned();
    links_.send_start(report_name_);
}

void collector_t::on_progress(int percent)
{
    log_line(SX_LOG_DEBUG, [&] { return "Sysinfo progress: " + std::to_string(percent) + "%"; });
    links_.send_progress(report_name_, percent);
}

void collector_t::on_finished(std::uint64_t run, const std::string& name, int exit_status, const std::error_code& error)
{
    if (run != run_) {
        // A run the server stopped whose exit comes after a newer run began: its own STOP.
        log_line(SX_LOG_NOTICE, "Sysinfo collecting stopped by server request");
        links_.send_stop(name);
        return;
    }
    const bool owed_100 = progress_ && progress_->on() && !progress_->sent_100();
    progress_.reset();
    if (!collecting_) {
        log_line(SX_LOG_NOTICE, "Sysinfo collecting stopped by server request");
        links_.send_stop(name);
        return;
    }
    collecting_ = false;
    if (error) {
        log_line(SX_LOG_ERROR, "Sysinfo collector finished with error: " + error.message());
        links_.send_fail(name, error.message());
        return;
    }
    if (exit_status != 0) {
        // A script that failed may have left a partial archive: it is not announced.
        const std::string reason = "support report script exited with status " + std::to_string(exit_status);
        log_line(SX_LOG_ERROR, "Sysinfo collector finished with error: " + reason);
        links_.send_fail(name, reason);
        return;
    }
    std::string digest;
    try {
        const std::string sum = sx_file_sha256(reports_dir_ + "/" + name);
        digest = runtime::to_hex(sum.data(), sum.size(), true);
    } catch (const std::exception& e) {
        const std::string reason = sx_exception_text(e);
        log_line(SX_LOG_ERROR, reason);
        links_.send_fail(name, reason);
        return;
    }
    if (owed_100)
        on_progress(100);
    links_.send_ok(name, digest);
}

} // namespace ov::sysinfo
