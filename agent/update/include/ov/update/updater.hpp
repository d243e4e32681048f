#pragma once
// The updater: keeps the suite's update products in step with the central server's repository.
// For an offer (one product, a revision, a list of files) it has the product's components work
// out which files they need, downloads those into the update directory, has the configuration
// daemon install them and commits or rolls back the product. It keeps every product's state in
// the state cache (section repository_state) and reports every product's state to the server.
//
// At most one update runs at a time: preparing (the product's start job) -> downloading or
// installing -> idle through finish_update (commit or rollback) or stop_update.
//
// Threads: everything here runs on the event loop; the products' jobs run on their workers and
// their completions come back to the event loop.

#include <ov/update/downloader.hpp>
#include <ov/update/products.hpp>
#include <ov/update/types.hpp>

#include <schema_rules/update_permission.hpp>

#include <cache.pb.h>
#include <install.pb.h>
#include <update.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ov_config_t;

namespace network::proto {
class body_writer_iface;
}
namespace ov::cache {
class store_t;
class deprecated_t;
} // namespace ov::cache

namespace ov::update {

// What the updater needs of the rest of the agent.
struct updater_links_t {
    std::function<const ov_config_t&()> config;
    std::function<ov::cache::store_t&()> store;
    // The reader of the older per-section cache files.
    std::function<ov::cache::deprecated_t&()> old_files;
    // ARQ_UPDATE: product, revision, offer tag, needed flags; the answer's body goes to the
    // receiver, then the completion gets whether the request succeeded.
    std::function<void(const std::string&, std::uint64_t, std::int32_t, const std::string&,
                       std::shared_ptr<network::proto::body_writer_iface>, std::function<void(bool)>)>
        send_update_download;
    // ANF_STATE (true) or PRODUCTSTATUS (false) with one record per product.
    std::function<void(const std::vector<product_status_t>&, bool)> send_product_state;
    // INSTALL_UPDATES_REQUEST; the completion gets the daemon's answer.
    std::function<void(const zl::InstallRequest&, std::function<void(const boost::system::error_code&)>)>
        send_install_request;
    // The download request whose answer goes to the receiver is given up: the answer still
    // arriving is its own (the server answers requests in turn) and goes to the receiver, which
    // drops it, while the next request is written behind it at once.
    std::function<void(const std::shared_ptr<network::proto::body_writer_iface>&)> give_up_download;
    // Tells the mesh manager of a successful installation.
    std::function<void()> updates_received;
    // Why the server session last ended, as the connection said (may be empty); read once the
    // session has ended.
    std::function<std::string()> session_end_reason;
    // Ends the server session as any failed session ends (its status a network error, the
    // ordinary reconnection pause): a download given up that still holds the session's transfer
    // channel past its deadline.
    std::function<void()> end_session;
};

// When a download is given up, and what an unpacked file may become.
struct download_limits_t {
    // No byte of the answer for this long.
    std::chrono::steady_clock::duration stall = std::chrono::seconds(60);
    // Fewer than min_rate bytes a second on average over the last rate_window.
    std::chrono::steady_clock::duration rate_window = std::chrono::minutes(2);
    std::uint64_t min_rate = 1024;
    // A download given up keeps the answers of the session's transfer channel until its request
    // ends (the server's "E" or SNF_ERROR, or the end of the session): what still comes for it is
    // read and dropped, and the answer to the next request, written behind it, is taken only
    // then. This long after the give-up the session is ended.
    std::chrono::steady_clock::duration given_up_end = std::chrono::seconds(60);
    unpack_limits_t unpack;
};

class updater_t : public std::enable_shared_from_this<updater_t> {
public:
    updater_t(boost::asio::io_context& io, updater_links_t links, download_limits_t limits = {});
    virtual ~updater_t();
    updater_t(const updater_t&) = delete;
    updater_t& operator=(const updater_t&) = delete;

    // The first time: the update directory, the products, the stored repository (or the older
    // "repository" file, converted once) and a verification of every product. Later: rebuilds
    // what the settings changed and stops a running update when anything did. An update
    // directory that is not a directory afterwards raises zl::EC_BAD_CONFIG.
    virtual void apply_configuration(bool first_time);

    // The server's offer. Ignored while updates are not allowed, while an update runs, for an
    // unknown product or one without configured components (each logged).
    void on_offered_update(const std::string& name, std::uint64_t revision, std::int32_t tag, const file_list_t& files);
    // Resets the revisions of the products the mode selects, then reports (refused while updates
    // are not allowed).
    void force_update(update_mode_t mode);

    // Slot of the daemon link's update signal: updates are allowed while use_global_system is false.
    void on_update_info(const zl::UpdateInfo& info);
    // Slot of the connected signal: saves the repository and posts the state report.
    void report_state();
    // Slot of the disconnected signal: a download that ends now failed because the session did.
    void on_session_ended();
    // Writes every product's state into the cache and saves it; false (logged) on failure.
    bool save_repository();

    // For tests.
    bool allowed() const noexcept { return permission_.allowed(); }
    const product_list_t& products() const noexcept { return products_; }
    const std::shared_ptr<product_t>& current_product() const noexcept { return current_; }
    const boost::filesystem::path& update_directory() const noexcept { return update_directory_; }
    // A download given up still holds the transfer channel.
    bool given_up_pending() const noexcept { return given_up_serial_.has_value(); }

private:
    void first_configuration();
    void later_configuration();
    void on_update_prepared(const boost::system::error_code& ec);
    void start_download();
    void on_download_finished(std::uint64_t serial, bool ok);
    void on_body_checked(std::uint64_t serial, const boost::system::error_code& ec);
    // The watch over a running download: a stalled or too slow one is given up.
    void watch_download();
    void on_watch(std::uint64_t serial);
    void give_up_download(const std::string& reason);
    void on_given_up_deadline(std::uint64_t serial);
    void send_install_request();
    void add_timestamp();
    void on_install_result(std::uint64_t serial, const boost::system::error_code& ec);
    void finish_update(const boost::system::error_code& ec);
    void stop_update();
    void on_product_verified(const boost::system::error_code& ec);
    void verify_products(const product_list_t& products);
    void create_update_directory();
    void load_repository();
    void load_deprecated();
    void parse_deprecated(const void* data, unsigned long size);
    void apply_loaded_repository();
    // The repository section as the products now stand.
    ov::cache::RepositoryState build_repository() const;
    boost::filesystem::path directory_setting() const;

    boost::asio::io_context& io_;
    updater_links_t links_;
    download_limits_t limits_;
    boost::asio::steady_timer watch_timer_;
    // The download's bytes received as sampled by the watch (time, count), oldest first, and when
    // the count last grew.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
    std::chrono::steady_clock::time_point last_progress_;
    // The server session ended while the download ran.
    bool session_ended_ = false;
    // The serial of the download given up while its request still holds the transfer channel
    // (until its completion comes), and the deadline of that request.
    std::optional<std::uint64_t> given_up_serial_;
    boost::asio::steady_timer given_up_timer_;
    boost::filesystem::path update_directory_;
    std::uint64_t offered_revision_ = 0;
    std::int32_t offer_tag_ = 0;
    file_list_t offered_files_;
    needed_flags_t needed_;
    zl::InstallRequest install_request_;
    ov::cache::Repository loaded_;
    schema_rules::update_permission_t permission_;
    std::shared_ptr<downloader_t> downloader_;
    // The downloads' unpacking threads, joined with a deadline when the updater goes.
    std::shared_ptr<unpack_threads_t> unpack_threads_ = std::make_shared<unpack_threads_t>();
    product_list_t products_;
    std::shared_ptr<product_t> current_;
    std::optional<std::string> last_update_platform_;
    // Advanced by every new and every stopped update: a completion of an earlier one is dropped.
    std::uint64_t serial_ = 0;
};

} // namespace ov::update
