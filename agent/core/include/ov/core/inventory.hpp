#pragma once
// The agent application object: builds every component in a fixed order, applies the agent
// settings to them in a fixed order, owns the SIGHUP and SIGTERM waits and stops the agent
// with a suite error code.

#include <error.pb.h>
#include <ovagent_config.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

#include <signal.h>
#include <sys/signalfd.h>

class ov_logger_t;
class ov_logon_watcher_t;
class ov_setrond_tie_t;
class ov_client_acceptor_t;
class ov_my_info_t;
class ov_config_t;
class ov_cert_manager_t;
class ov_mesh_manager_t;
class ov_enterprise_config_t;
class ov_server_connection_t;
class msg_queue_t;
class ov_discovery_t;
class ov_quarrox_t;
class ov_scanner_t;
class scheduler_t;
class ov_server_messages_store_t;
namespace ov::core {
// The signals the agent reads on its event loop (SIGHUP, SIGTERM). main blocks them before any
// thread starts, so that every thread inherits the mask; the children it starts get a fresh one.
sigset_t loop_signals();
} // namespace ov::core

namespace ov::cache {
class manager_t;
}
namespace ov::conf {
class manager_t;
}
namespace network::proto::cfg {
struct config_t;
}
namespace ov::stat {
class manager_t;
}
namespace ov::sysinfo {
class collector_t;
}
namespace ov::update {
class updater_t;
}

class ov_inventory_t : public boost::enable_shared_from_this<ov_inventory_t> {
public:
    // The whole agent: every component built and connected, none configured.
    static boost::shared_ptr<ov_inventory_t> create(boost::asio::io_context& io_context);

    explicit ov_inventory_t(boost::asio::io_context& io_context);
    ~ov_inventory_t();

    ov_inventory_t(const ov_inventory_t&) = delete;
    ov_inventory_t& operator=(const ov_inventory_t&) = delete;

    boost::asio::io_context& io_context() noexcept { return io_context_; }
    ov::cache::manager_t& cache_manager() noexcept { return *cache_manager_; }
    ov_config_t& config() noexcept { return *config_; }
    ov_enterprise_config_t& enterprise_config() noexcept { return *enterprise_config_; }
    ov_setrond_tie_t& setrond_tie() noexcept { return *setrond_tie_; }
    ov_client_acceptor_t& client_acceptor() noexcept { return *client_acceptor_; }
    ov_my_info_t& my_info() noexcept { return *my_info_; }
    ov::conf::manager_t& conf_manager() noexcept { return *conf_manager_; }
    ov_scanner_t& scanner() noexcept { return *scanner_; }
    ov_server_connection_t& server_connection() noexcept { return *server_connection_; }
    ov_discovery_t& discovery() noexcept { return *discovery_; }
    ov::update::updater_t& updater() noexcept { return *updater_; }
    ov_quarrox_t& quarrox() noexcept { return *quarrox_; }
    msg_queue_t& msg_queue() noexcept { return *msg_queue_; }
    scheduler_t& scheduler() noexcept { return *scheduler_; }
    ov_server_messages_store_t& server_messages_store() noexcept { return *server_messages_store_; }
    ov_cert_manager_t& cert_manager() noexcept { return *cert_manager_; }
    ov_mesh_manager_t& mesh_manager() noexcept { return *mesh_manager_; }
    ov_logon_watcher_t& logon_watcher() noexcept { return *logon_watcher_; }

    // New settings from the configuration daemon: applied, else their fallback part; a second
    // failure leaves as the thrown value zl::EC_BAD_CONFIG.
    void reconfigure(const zl::OVAgentConfig& settings);
    // Enterprise sections from the central server; no fallback.
    void reconfigure_enterprise_network(const network::proto::cfg::config_t& section);
    void reconfigure_unix_agent(const network::proto::cfg::config_t& section);
    void reconfigure_enterprise_agent(const network::proto::cfg::config_t& section);
    // One configuration pass over every component in the fixed order.
    void apply_configuration();

    // The normal stop: components stop, the server connection goes down, the link closes and
    // the event loop is left by throwing the code.
    void shutdown(zl::ErrorCode code);

private:
    // Builds and connects the components after the log bridge and the daemon link.
    void complete();
    void exit(zl::ErrorCode code);
    void throw_exit_code(zl::ErrorCode code);
    // SIGHUP and SIGTERM are blocked in every thread (main blocks them before any thread starts,
    // the constructor once more) and read from a signalfd on the event loop: a signal sent at any
    // moment waits in the kernel until it is read, never in a handler's hands. A thread started
    // before main (a preloaded library's) that takes one passes it on to the loop's thread.
    void wait_signal();
    void on_signal(const boost::system::error_code& ec, std::size_t bytes);
    void on_sighup();
    void on_sigterm();
    // While the log's budget holds counts not yet told, each second what it left out in windows
    // now over is told (sx_log_report_left_out), so that the last lines of a burst are counted
    // too. The timer is armed once at start, and again by the log's notice (any thread, posted to
    // the event loop) when a line is left out while no count waited; an idle agent has none armed.
    void wait_left_out();

    bool configured_ = false;
    boost::asio::io_context& io_context_;
    boost::asio::posix::stream_descriptor signals_;
    signalfd_siginfo signal_info_{};
    boost::asio::steady_timer left_out_timer_;
    bool left_out_armed_ = false;
    std::shared_ptr<ov_logger_t> logger_;
    std::unique_ptr<ov_logon_watcher_t> logon_watcher_;
    std::shared_ptr<ov_setrond_tie_t> setrond_tie_;
    std::shared_ptr<ov_client_acceptor_t> client_acceptor_;
    std::shared_ptr<ov_my_info_t> my_info_;
    std::shared_ptr<ov_config_t> config_;
    std::unique_ptr<ov::cache::manager_t> cache_manager_;
    std::unique_ptr<ov_cert_manager_t> cert_manager_;
    std::unique_ptr<ov_mesh_manager_t> mesh_manager_;
    std::shared_ptr<ov_enterprise_config_t> enterprise_config_;
    std::shared_ptr<ov_server_connection_t> server_connection_;
    boost::shared_ptr<msg_queue_t> msg_queue_;
    std::unique_ptr<ov::conf::manager_t> conf_manager_;
    std::shared_ptr<ov_discovery_t> discovery_;
    std::unique_ptr<ov::stat::manager_t> stat_manager_;
    std::unique_ptr<ov::sysinfo::collector_t> sysinfo_collector_;
    std::shared_ptr<ov::update::updater_t> updater_;
    std::shared_ptr<ov_quarrox_t> quarrox_;
    std::shared_ptr<ov_scanner_t> scanner_;
    boost::shared_ptr<scheduler_t> scheduler_;
    std::unique_ptr<ov_server_messages_store_t> server_messages_store_;
};
