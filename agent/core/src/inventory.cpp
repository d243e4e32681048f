// The agent application object.
#include <ov/core/inventory.hpp>

#include <ov/core/wiring.hpp>

#include <ov/conf/manager.hpp>
#include <ov/connector/discovery.hpp>
#include <ov/connector/msg_queue.hpp>
#include <ov/connector/server_connection.hpp>
#include <ov/core/enterprise_config.hpp>
#include <ov/core/logger.hpp>
#include <ov/core/my_info.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/hostwatch/cert_manager.hpp>
#include <ov/hostwatch/logon_watcher.hpp>
#include <ov/hostwatch/mesh_manager.hpp>
#include <ov/hostwatch/sysinfo_collector.hpp>
#include <ov/messages/client_acceptor.hpp>
#include <ov/messages/server_messages_store.hpp>
#include <ov/options/config.hpp>
#include <ov/scan/quarrox.hpp>
#include <ov/scan/scanner.hpp>
#include <ov/scheduler/scheduler.hpp>
#include <ov/stat/manager.hpp>
#include <ov/update/updater.hpp>

#include <ov/cache/manager.hpp>

#include <network/proto/cfg/config.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Builds the agent with its components, configures them, and turns signals into actions on the
// event loop. The constructor sets up the signals, the logger and the link to the configuration
// daemon; complete() makes the other components and only then connects them to one another. New
// settings or a new server section are stored first, and then apply_configuration() takes the
// components through one pass in a fixed order. SIGHUP asks the daemon for its settings again;
// SIGTERM stops the components one by one and ends by throwing the exit code out of the event
// loop.
const sx_component_log_t log_line;

// Runs one shutdown step; a failure is logged and does not stop the steps after it.
template <class Step> void shutdown_step(const char* what, Step&& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot stop ") + what + ": " + sx_exception_text(e));
    } catch (...) {
        // Needed beside the handler above because error codes are also thrown as plain zl values,
        // which do not derive from std::exception.
        log_line(SX_LOG_ERROR,
                 std::string("Cannot stop ") + what + ": " + sx_exception_ptr_text(std::current_exception()));
    }
}

// Holds the store's saves for one configuration pass. A pass that fails leaves what it
// changed for the next save.
class save_hold_t {
public:
    save_hold_t() = default;
    save_hold_t(const save_hold_t&) = delete;
    save_hold_t& operator=(const save_hold_t&) = delete;
    ~save_hold_t()
    {
        // Null when hold() was never reached or release() has already ended the hold, so this acts
        // only when a pass is left by an exception.
        if (store_)
            store_->end_hold();
    }

    void hold(ov::cache::store_t& store)
    {
        store.hold_saves();
        // Noted only after hold_saves() has returned, so a hold that failed to start is not ended.
        store_ = &store;
    }

    // Ends the hold and writes what was saved meanwhile.
    void release()
    {
        // The pointer is cleared before the call: if the write throws, the destructor does not end
        // the hold a second time.
        if (auto* store = std::exchange(store_, nullptr))
            store->release_saves();
    }

private:
    ov::cache::store_t* store_ = nullptr;
};

} // namespace

// The directory is asked for through the agent at each call, not fixed here, so config_ must exist
// by the time it is called.
ov::cache::manager_t::manager_t(ov_inventory_t& agent)
    : manager_t([&agent] { return agent.config().config().var_lib_dir(); }, &agent.io_context())
{
}

namespace {

// The thread that reads the signalfd (the event loop's).
std::atomic<pid_t> loop_thread{0};

// Runs only in a thread that does not block the loop's signals: one started before main blocked
// them (a preloaded library's). The signal is passed on to the loop's thread, where it waits.
void pass_to_loop(int signal_number)
{
    // The handler can interrupt code that is about to read errno, so the system call must not
    // leave its own value there.
    const int saved = errno;
    // Zero means that no loop thread is known yet; the signal is then dropped.
    if (const pid_t thread = loop_thread.load(std::memory_order_relaxed); thread != 0)
        ::syscall(SYS_tgkill, ::getpid(), thread, signal_number);
    errno = saved;
}

[[noreturn]] void raise_errno(int error, const char* what)
{
    throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()), what);
}

} // namespace

// Serves for both the blocked mask and the signalfd, which must agree: a signal that is not
// blocked is delivered in the usual way instead of waiting to be read.
sigset_t ov::core::loop_signals()
{
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGHUP);
    ::sigaddset(&signals, SIGTERM);
    return signals;
}

boost::shared_ptr<ov_inventory_t> ov_inventory_t::create(boost::asio::io_context& io_context)
{
    boost::shared_ptr<ov_inventory_t> agent(new ov_inventory_t(io_context));
    // A second step, because shared_from_this() works only once a shared pointer owns the object,
    // and complete() uses it.
    agent->complete();
    return agent;
}

ov_inventory_t::ov_inventory_t(boost::asio::io_context& io_context)
    : io_context_(io_context), signals_(io_context), left_out_timer_(io_context)
{
    const sigset_t signals = ov::core::loop_signals();
    // pthread_sigmask returns its error instead of setting errno, unlike the calls below.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
        raise_errno(error, "pthread_sigmask");
    const int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0)
        raise_errno(errno, "signalfd");
    signals_.assign(fd);
    // Stored before the handlers are installed, so they find their target. It is the calling
    // thread's id, so the object has to be created in the thread that runs the event loop.
    loop_thread.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
    struct sigaction passing {};
    passing.sa_handler = pass_to_loop;
    passing.sa_flags = SA_RESTART;
    ::sigfillset(&passing.sa_mask);
    // This list has to match loop_signals().
    for (const int signal_number : {SIGHUP, SIGTERM})
        if (::sigaction(signal_number, &passing, nullptr) != 0)
            raise_errno(errno, "sigaction");

    // No shared pointer owns the agent yet, so neither of these two may call shared_from_this() on
    // it while being made.
    logger_ = ov_logger_t::create(*this);
    setrond_tie_ = ov_setrond_tie_t::create(*this);
}

void ov_inventory_t::complete()
{
    boost::asio::io_context& io_context = io_context_;
    // The links are functions called later, which is why this one may name the message store that
    // is made only further down.
    client_acceptor_ = std::make_shared<ov_client_acceptor_t>(
        io_context,
        ov_client_acceptor_links_t{[this] { return config().config().client_socket_path(); },
                                   [this]() -> ov_server_messages_store_t& { return server_messages_store(); }});
    my_info_ = std::make_shared<ov_my_info_t>(*this);
    config_ = ov_config_t::create();
    cache_manager_ = std::make_unique<ov::cache::manager_t>(*this);
    cert_manager_ = ov::core::make_cert_manager(*this);
    mesh_manager_ = ov::core::make_mesh_manager(*this);
    enterprise_config_ = ov_enterprise_config_t::create(*this);
    server_connection_ = ov::core::make_server_connection(*this);
    msg_queue_ = ov::core::make_msg_queue(*this);
    conf_manager_ = ov::core::make_conf_manager(*this);
    discovery_ = ov_discovery_t::create(io_context,
                                        ov_discovery_links_t{[this] { return config().config().discovery(); },
                                                             [this] { return enterprise_config().discovery(); },
                                                             [this] { return server_connection().newbie_id(); }});
    stat_manager_ = ov::core::make_stat_manager(*this);
    sysinfo_collector_ = ov::core::make_sysinfo_collector(*this);
    updater_ = ov::core::make_updater(*this);
    quarrox_ = ov::core::make_quarrox(*this);
    scanner_ = ov::core::make_scanner(*this);
    scheduler_ = ov::core::make_scheduler(*this);
    server_messages_store_ = std::make_unique<ov_server_messages_store_t>(
        io_context,
        ov_server_messages_store_links_t{[this] { return config().config().var_lib_dir(); },
                                         [this] { return config().config().srv_msg_autoremove(); },
                                         [this] { return enterprise_config().show_srv_messages(); }});
    logon_watcher_ = ov::core::make_logon_watcher(*this, std::chrono::seconds(5));

    wait_signal();
    // The log calls it under its lock: a post is all it does.
    sx_log_set_left_out_notice([this, weak = boost::weak_ptr<ov_inventory_t>(shared_from_this())] {
        boost::asio::post(io_context_, [weak] {
            if (const auto self = weak.lock())
                self->wait_left_out();
        });
    });
    wait_left_out();

    // The connections come last, as they tie together components that must all exist by then.
    ov::core::connect_mesh_manager(*this, *mesh_manager_);
    enterprise_config_->connect_signals();
    msg_queue_->connect_signals();
    ov::core::connect_conf_manager(*this, *conf_manager_);
    ov::core::connect_stat_manager(*this, *stat_manager_);
    sysinfo_collector_->connect_signals();
    ov::core::connect_updater(*this, *updater_);
}

// The notice holds a plain pointer to this object, so it is taken out before the members are
// destroyed.
ov_inventory_t::~ov_inventory_t() { sx_log_set_left_out_notice({}); }

void ov_inventory_t::apply_configuration()
{
    // Stays true until one pass has succeeded, so the fallback pass after a failed first one is a
    // first pass too.
    const bool first_time = !configured_;
    save_hold_t hold;
    try {
        logger_->configure();
        setrond_tie_->configure(first_time);
        client_acceptor_->configure(first_time);
        cache_manager_->configure(first_time);
        // The saves of the components in one pass share one write.
        hold.hold(cache_manager_->store());
        cert_manager_->apply_configuration();
        mesh_manager_->apply_configuration(first_time);
        enterprise_config_->configure(first_time);
        server_connection_->configure(first_time);
        msg_queue_->configure(first_time);
        conf_manager_->configure(first_time);
        discovery_->configure(first_time);
        stat_manager_->apply_configuration(first_time);
        sysinfo_collector_->apply_configuration();
        updater_->apply_configuration(first_time);
        quarrox_->configure(first_time);
        scheduler_->configure(first_time);
        server_messages_store_->configure(first_time);
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot apply specified configuration: ") + sx_exception_text(e));
        // Callers get one error code for whatever standard exception stopped the pass; the hold
        // ends as the exception leaves the function.
        throw zl::EC_BAD_CONFIG;
    }
    // Set before the write, so that a failed save does not turn the next pass into a first one.
    configured_ = true;
    try {
        hold.release();
    } catch (const std::exception& e) {
        // What was loaded stays in use; the next save writes it.
        log_line(SX_LOG_ERROR, std::string("Cannot save the agent state: ") + sx_exception_text(e));
    }
}

void ov_inventory_t::reconfigure(const zl::OVAgentConfig& settings)
{
    log_line(SX_LOG_DEBUG, "Starting reconfiguration");
    config_->set_config(settings);
    try {
        apply_configuration();
    } catch (...) {
        log_line(SX_LOG_WARNING, "Reset to default configuration...");
        // The fallback sent with the settings is preferred; without one, the message's built-in
        // defaults are used.
        config_->set_fallback_config(settings.has_fallback() ? settings.fallback()
                                                             : zl::OVAgentConfig::default_instance());
        // Not guarded again: if this pass fails as well, the error goes to the caller.
        apply_configuration();
    }
}

void ov_inventory_t::reconfigure_enterprise_network(const network::proto::cfg::config_t& section)
{
    log_line(SX_LOG_DEBUG, "Starting reconfiguration with new enterprise network configuration");
    // The section is stored before the pass, so components that ask for it during the pass get the
    // new values. Unlike reconfigure(), there is no fallback: a failed pass is passed to the
    // caller with the section already stored.
    enterprise_config_->set_enterprise_network(section);
    apply_configuration();
}

void ov_inventory_t::reconfigure_unix_agent(const network::proto::cfg::config_t& section)
{
    log_line(SX_LOG_DEBUG, "Starting reconfiguration with new enterprise unix agent configuration");
    enterprise_config_->set_unix_agent(section);
    apply_configuration();
}

void ov_inventory_t::reconfigure_enterprise_agent(const network::proto::cfg::config_t& section)
{
    log_line(SX_LOG_DEBUG, "Starting reconfiguration with new enterprise agent configuration");
    enterprise_config_->set_enterprise_agent(section);
    apply_configuration();
}

void ov_inventory_t::shutdown(zl::ErrorCode code)
{
    // The log-offs are reported while the queue and the connection have not been stopped yet.
    shutdown_step("logon watcher", [this] { logon_watcher_->report_all_logged_off(); });
    shutdown_step("scheduler", [this] { scheduler_->stop(); });
    shutdown_step("scanner", [this] { scanner_->stop(); });
    shutdown_step("report queue", [this] { msg_queue_->stop(); });
    auto self = shared_from_this();
    bool asked = false;
    shutdown_step("server connection", [&] {
        // The completion holds a shared pointer, which keeps the agent alive until the connection
        // has finished.
        server_connection_->shutdown([self, code] { self->exit(code); });
        asked = true;
    });
    // Without the connection's completion the agent would never leave: exit at once.
    if (!asked)
        exit(code);
}

void ov_inventory_t::exit(zl::ErrorCode code)
{
    setrond_tie_->close();
    auto self = shared_from_this();
    // Posted instead of thrown here, because exit() may run inside a shutdown step, whose handler
    // would catch the code and only log it. From a handler of its own it leaves through the
    // io_context's run().
    boost::asio::post(io_context_, [self, code] { self->throw_exit_code(code); });
}

void ov_inventory_t::throw_exit_code(zl::ErrorCode code) { throw code; }

void ov_inventory_t::wait_left_out()
{
    // One wait at a time: a notice that comes while the timer runs is covered by that wait.
    if (left_out_armed_)
        return;
    left_out_armed_ = true;
    left_out_timer_.expires_after(std::chrono::seconds(1));
    left_out_timer_.async_wait([this](const boost::system::error_code& ec) {
        // Cancelled only as the agent object goes.
        if (ec)
            return;
        // Cleared first, or the call below would return at once. The timer goes on each second
        // while the report returns true; after that only a new notice starts it.
        left_out_armed_ = false;
        if (sx_log_report_left_out())
            wait_left_out();
    });
}

void ov_inventory_t::wait_signal()
{
    // The record is read into a member because the buffer must stay valid until the handler runs;
    // hence only one read may be pending.
    signals_.async_read_some(boost::asio::buffer(&signal_info_, sizeof signal_info_),
                             [this](const boost::system::error_code& ec, std::size_t bytes) { on_signal(ec, bytes); });
}

void ov_inventory_t::on_signal(const boost::system::error_code& ec, std::size_t bytes)
{
    // Returns without touching a member, since the read may have been cancelled by the object's
    // destruction.
    if (ec == boost::asio::error::operation_aborted)
        return;
    // Nothing to read and an interrupted call are no failures; they lead to a new wait. Other
    // errors leave the event loop as an exception.
    if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::interrupted)
        throw boost::system::system_error(ec, "signalfd");
    // A signalfd hands out whole records only.
    if (!ec && bytes == sizeof signal_info_) {
        if (signal_info_.ssi_signo == SIGTERM) {
            on_sigterm();
            // No new wait is started, so a second SIGTERM does not begin another shutdown.
            return;
        }
        if (signal_info_.ssi_signo == SIGHUP)
            on_sighup();
    }
    wait_signal();
}

void ov_inventory_t::on_sighup()
{
    log_line(SX_LOG_NOTICE, "SIGHUP received, config will be ordered from Setrond");
    // Only asks; nothing is reconfigured until the daemon's answer arrives.
    setrond_tie_->send_get_config_request();
}

void ov_inventory_t::on_sigterm()
{
    log_line(SX_LOG_NOTICE, "Termination signal received, exiting...");
    shutdown(zl::EC_APP_TERMINATED);
}
