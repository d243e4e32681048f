// The updater: offers, downloads, installation, commit and rollback, and the state report.
#include <ov/update/updater.hpp>

#include <ov/update/downloader.hpp>
#include <ov/update/file_info.hpp>

#include "update_log.hpp"

#include <ov/cache/file.hpp>
#include <ov/options/config.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace ov::update {

using detail::in_quotes;
using detail::log_line;

updater_t::updater_t(boost::asio::io_context& io, updater_links_t links, download_limits_t limits)
    : io_(io), links_(std::move(links)), limits_(limits), watch_timer_(io), given_up_timer_(io)
{
}

updater_t::~updater_t()
{
    // The agent is going: an unpacking still running is stopped and its thread joined, at most
    // the deadline (past it the thread is left waiting for the end of the process, said at Warning).
    unpack_threads_->stop_all(unpack_threads_t::shutdown_deadline);
}

fs::path updater_t::directory_setting() const
{
    // Without a cache directory there is no update directory: never one relative to wherever
    // the agent was started.
    const std::string& cache_dir = links_.config().config().cache_dir();
    return cache_dir.empty() ? fs::path() : fs::path(cache_dir) / "update";
}

void updater_t::apply_configuration(bool first_time)
{
    if (first_time)
        first_configuration();
    else
        later_configuration();
}

void updater_t::first_configuration()
{
    const ov_config_t& config = links_.config();
    last_update_platform_ = config.config().update_platform();
    update_directory_ = directory_setting();
    create_update_directory();
    products_ = make_products(io_, config);
    for (const auto& product : products_)
        product->apply_configuration(config);
    load_repository();
    verify_products(products_);
}

void updater_t::later_configuration()
{
    const ov_config_t& config = links_.config();
    // A component must not change while a job of its product reads it: running and queued jobs
    // are stopped here and started again below.
    product_list_t halted;
    for (const auto& product : products_)
        if (product->halt_jobs())
            halted.push_back(product);
    const bool current_halted = current_ && std::find(halted.begin(), halted.end(), current_) != halted.end();

    bool changed = false;
    const fs::path directory = directory_setting();
    if (directory != update_directory_) {
        update_directory_ = directory;
        create_update_directory();
        changed = true;
    }
    product_list_t products = make_products(io_, config);
    if (!same_products(products, products_)) {
        products_ = std::move(products);
        for (const auto& product : products_)
            product->apply_configuration(config);
        save_repository();
        changed = true;
    }
    for (const auto& product : products_) {
        if (product->apply_configuration(config)) {
            product->reset_revision();
            changed = true;
        }
    }
    if (!last_update_platform_ || *last_update_platform_ != config.config().update_platform()) {
        last_update_platform_ = config.config().update_platform();
        for (const auto& product : products_)
            product->reset_revision();
        stop_update();
    } else if (changed || (current_halted && current_)) {
        // An update whose start job was stopped cannot go on.
        stop_update();
    }

    product_list_t again;
    for (const auto& product : halted)
        if (std::find(products_.begin(), products_.end(), product) != products_.end())
            again.push_back(product);
    verify_products(again);
}

void updater_t::verify_products(const product_list_t& products)
{
    for (const auto& product : products) {
        auto self = shared_from_this();
        product->verify([self](const boost::system::error_code& ec) { self->on_product_verified(ec); });
    }
}

void updater_t::create_update_directory()
{
    if (update_directory_.empty())
        return;
    // Made with exact modes whatever the umask, never through a link; both are the agent's own, and
    // nobody else may write in the update folder (a cache folder shared with other users keeps it
    // by its sticky bit).
    const runtime::file::report_t report = detail::report_line;
    try {
        open_update_directory(update_directory_, report);
    } catch (const std::system_error& e) {
        log_line(SX_LOG_ERROR,
                 "Cannot create cache directory " + ov::cache::quoted(update_directory_.string()) + ": " +
                     e.code().message());
    }
    boost::system::error_code ec;
    if (!fs::is_directory(fs::symlink_status(update_directory_, ec)))
        throw zl::EC_BAD_CONFIG;
}

void updater_t::on_update_info(const zl::UpdateInfo& info)
{
    switch (permission_.on_update_info(&info)) {
    case schema_rules::permission_change_t::none:
        return;
    case schema_rules::permission_change_t::granted:
        report_state();
        return;
    case schema_rules::permission_change_t::withdrawn:
        for (const auto& product : products_)
            product->reset_revision();
        stop_update();
        return;
    }
}

void updater_t::report_state()
{
    std::vector<product_status_t> records;
    for (const auto& product : products_)
        records.push_back(product->status());
    save_repository();
    // Sent after the current handler, also when that handler is the connected signal itself.
    std::weak_ptr<updater_t> weak = weak_from_this();
    boost::asio::post(io_, [weak, records = std::move(records)] {
        if (auto self = weak.lock())
            self->links_.send_product_state(records, true);
    });
}

void updater_t::on_offered_update(const std::string& name, std::uint64_t revision, std::int32_t tag,
                                  const file_list_t& files)
{
    if (!permission_.allowed()) {
        log_line(SX_LOG_NOTICE, std::string(schema_rules::update_not_allowed_text));
        return;
    }
    if (current_) {
        log_line(SX_LOG_DEBUG, "Skipping update, previous update is not complete yet");
        return;
    }
    const auto found = std::find_if(products_.begin(), products_.end(),
                                    [&](const std::shared_ptr<product_t>& product) { return product->name() == name; });
    if (found == products_.end()) {
        log_line(SX_LOG_ERROR,
                 "Skipping update for unknown product " + in_quotes(runtime::excerpt(runtime::lstr_t(name))));
        return;
    }
    current_ = *found;
    if (!current_->has_configured_component()) {
        log_line(SX_LOG_ERROR, "Skipping update for product without configured components " + in_quotes(name));
        current_.reset();
        return;
    }
    if (detail::log_enabled(SX_LOG_DEBUG))
        for (const auto& file : files)
            log_line(SX_LOG_DEBUG,
                     "Offered update: " + runtime::excerpt(runtime::lstr_t(file.name)) + ", size: " +
                         std::to_string(file.size) + ", md5: " + runtime::excerpt(runtime::lstr_t(file.md5)));
    ++serial_;
    offer_tag_ = tag;
    offered_revision_ = revision;
    offered_files_ = files;
    auto self = shared_from_this();
    current_->start_update(revision, [self](const boost::system::error_code& ec) { self->on_update_prepared(ec); });
}

void updater_t::on_update_prepared(const boost::system::error_code& ec)
{
    if (!current_)
        return;
    if (ec) {
        finish_update(ec);
        return;
    }
    needed_.assign(offered_files_.size(), '0');
    current_->propose(offered_files_, needed_, install_request_);
    if (std::find(needed_.begin(), needed_.end(), '1') != needed_.end())
        start_download();
    else if (install_request_.to_remove_size() > 0 || install_request_.up_to_date_size() > 0)
        send_install_request();
    else
        finish_update({});
}

void updater_t::start_download()
{
    try {
        if (update_directory_.empty())
            throw boost::system::system_error(sx_make_error_code(zl::EC_BAD_CONFIG), "no cache directory");
        downloader_ = make_downloader(io_, update_directory_, offered_files_, needed_, limits_.unpack, unpack_threads_);
    } catch (const std::exception& e) {
        // Nothing was asked of the server yet: the update ends here, the agent goes on.
        log_line(SX_LOG_ERROR, "Downloading failed: " + runtime::excerpt(runtime::lstr_t(sx_exception_text(e)), 1024));
        finish_update(sx_exception_error_code(e));
        return;
    }
    // Behind a request given up that still holds the transfer channel this one is written at
    // once; its answer comes once that one's has ended.
    auto self = shared_from_this();
    links_.send_update_download(current_->name(), offered_revision_, offer_tag_,
                                std::string(needed_.begin(), needed_.end()), downloader_,
                                [self, serial = serial_](bool ok) { self->on_download_finished(serial, ok); });
    watch_download();
}

void updater_t::on_session_ended()
{
    if (downloader_)
        session_ended_ = true;
}

void updater_t::watch_download()
{
    session_ended_ = false;
    const auto now = std::chrono::steady_clock::now();
    samples_.clear();
    samples_.emplace_back(now, 0);
    last_progress_ = now;
    on_watch(serial_);
}

void updater_t::on_watch(std::uint64_t serial)
{
    if (!downloader_ || serial != serial_)
        return;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t received = downloader_->received();
    if (received != samples_.back().second || given_up_serial_) {
        // While a request given up holds the transfer channel, this one's answer cannot begin:
        // its time runs from the end of the other.
        last_progress_ = now;
        if (given_up_serial_)
            samples_.clear();
    }
    samples_.emplace_back(now, received);
    // Kept: the newest sample at least a window old, and every later one.
    while (samples_.size() > 2 && samples_[1].first <= now - limits_.rate_window)
        samples_.pop_front();
    if (now - last_progress_ >= limits_.stall) {
        give_up_download("no data for " + std::to_string(duration_cast<milliseconds>(now - last_progress_).count()) +
                         " ms");
        return;
    }
    const auto span = now - samples_.front().first;
    if (span >= limits_.rate_window) {
        const std::uint64_t bytes = received - samples_.front().second;
        const auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(span).count());
        if (bytes * 1000 < limits_.min_rate * ms) {
            give_up_download(std::to_string(bytes) + " bytes in " + std::to_string(ms) + " ms, under " +
                             std::to_string(limits_.min_rate) + " bytes a second");
            return;
        }
    }
    // A dozen looks a window: a stall is seen at most a twelfth late.
    const auto tick = std::max<std::chrono::steady_clock::duration>(std::min(limits_.stall, limits_.rate_window) / 12,
                                                                    std::chrono::milliseconds(1));
    watch_timer_.expires_after(tick);
    std::weak_ptr<updater_t> weak = weak_from_this();
    watch_timer_.async_wait([weak, serial](const boost::system::error_code& ec) {
        if (ec)
            return;
        if (auto self = weak.lock())
            self->on_watch(serial);
    });
}

void updater_t::give_up_download(const std::string& reason)
{
    // Only the download ends: the update fails now, so that the next offer is taken at once, and
    // the session goes on. The request keeps the transfer channel's answers until the server ends
    // it: what still arrives for it goes to the given-up downloader, which drops it, and the next
    // request, written behind it at once, takes the answers that follow. A server that does not
    // end it within the deadline loses the session.
    const std::shared_ptr<downloader_t> downloader = std::move(downloader_);
    downloader_.reset();
    const boost::system::system_error error(sx_make_error_code(zl::EC_NETWORK_TIMEDOUT), reason);
    downloader->abandon(error);
    if (links_.give_up_download)
        links_.give_up_download(downloader);
    log_line(SX_LOG_ERROR, "Downloading failed: " + downloader->failure_text());
    const std::uint64_t serial = serial_;
    given_up_serial_ = serial;
    given_up_timer_.expires_after(limits_.given_up_end);
    std::weak_ptr<updater_t> weak = weak_from_this();
    given_up_timer_.async_wait([weak, serial](const boost::system::error_code& ec) {
        if (ec)
            return;
        if (auto self = weak.lock())
            self->on_given_up_deadline(serial);
    });
    finish_update(downloader->error());
}

void updater_t::on_given_up_deadline(std::uint64_t serial)
{
    if (given_up_serial_ != serial)
        return;
    log_line(SX_LOG_WARNING,
             "A download given up still holds the transfer channel " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limits_.given_up_end).count()) +
                 " ms later: the session with the server is ended");
    if (links_.end_session)
        links_.end_session();
}

void updater_t::on_download_finished(std::uint64_t serial, bool ok)
{
    if (serial == given_up_serial_) {
        // The request given up has ended: the transfer channel is free.
        given_up_serial_.reset();
        given_up_timer_.cancel();
        return;
    }
    if (!downloader_ || !current_ || serial != serial_)
        return;
    watch_timer_.cancel();
    if (ok) {
        // Only a body that held every needed file, each checked and unpacked, goes on to the
        // installation; the unpacking may still run.
        std::weak_ptr<updater_t> weak = weak_from_this();
        downloader_->finish_body([weak, serial](const boost::system::error_code& ec) {
            if (auto self = weak.lock())
                self->on_body_checked(serial, ec);
        });
        return;
    }
    // Nothing of a failed download stays in the update directory. When the session ended during
    // the download, the line says so; like any end the downloader did not record, it fails as an
    // unexpected error.
    if (session_ended_ && !downloader_->error()) {
        const std::string cause = links_.session_end_reason ? links_.session_end_reason() : std::string();
        std::string text = "the session with the server ended";
        if (!cause.empty())
            text += " because of " + runtime::excerpt(runtime::lstr_t(cause));
        downloader_->abandon(boost::system::system_error(sx_make_error_code(zl::EC_UNEXPECTED_ERROR), text));
    }
    downloader_->discard();
    on_body_checked(serial, downloader_->error());
}

void updater_t::on_body_checked(std::uint64_t serial, const boost::system::error_code& ec)
{
    if (!downloader_ || !current_ || serial != serial_)
        return;
    const std::shared_ptr<downloader_t> downloader = std::move(downloader_);
    downloader_.reset();
    boost::system::error_code error = ec;
    if (error) {
        downloader->discard();
        if (error == sx_make_error_code(zl::EC_CANCELED))
            return;
        // One line for the failure, with what the downloader knows of it.
        log_line(SX_LOG_ERROR,
                 "Downloading failed: " +
                     (error == downloader->error() ? downloader->failure_text() : error.message()));
        finish_update(error);
        return;
    }
    log_line(SX_LOG_NOTICE, "Finished downloading update for product " + in_quotes(current_->name()));
    current_->note_unpacked(downloader->unpacked());
    send_install_request();
}

void updater_t::send_install_request()
{
    for (auto& item : *install_request_.mutable_to_place())
        item.set_source((update_directory_ / item.source()).string());
    try {
        add_timestamp();
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot install update: ") + sx_exception_text(e));
        finish_update(sx_exception_error_code(e));
        return;
    }
    auto self = shared_from_this();
    links_.send_install_request(install_request_, [self, serial = serial_](const boost::system::error_code& ec) {
        self->on_install_result(serial, ec);
    });
}

void updater_t::add_timestamp()
{
    const std::string& bases = links_.config().config().virus_base_dir();
    if (bases.empty())
        return;
    if (update_directory_.empty())
        throw boost::system::system_error(sx_make_error_code(zl::EC_BAD_CONFIG), "no cache directory");
    const fs::path path = update_directory_ / "timestamp";
    // The last update's file is read-only: it is replaced, not truncated.
    const runtime::file::report_t report = detail::report_line;
    const auto dir = open_update_directory(update_directory_, report);
    const int fd = dir.create("timestamp", 0444, "Update file", report).release();
    const std::string seconds = std::to_string(static_cast<long long>(std::time(nullptr)));
    boost::system::error_code ec;
    sx_write_all_ec(fd, seconds.data(), seconds.size(), ec);
    if (::close(fd) != 0 && !ec && errno != EINTR)
        ec.assign(errno, boost::system::system_category());
    if (ec) {
        dir.remove("timestamp");
        throw boost::system::system_error(ec, "write");
    }
    auto* item = install_request_.add_to_place();
    item->set_source(path.string());
    item->set_destination((fs::path(bases) / "timestamp").string());
}

void updater_t::on_install_result(std::uint64_t serial, const boost::system::error_code& ec)
{
    if (!current_ || serial != serial_)
        return;
    if (!ec) {
        if (links_.updates_received)
            links_.updates_received();
        log_line(SX_LOG_DEBUG, "Update successfully installed");
        finish_update({});
        return;
    }
    log_line(SX_LOG_ERROR, "Cannot install update: " + ec.message());
    finish_update(ec);
}

void updater_t::finish_update(const boost::system::error_code& ec)
{
    if (!current_)
        return;
    if (ec) {
        current_->rollback(true);
        log_line(SX_LOG_ERROR, "Product " + in_quotes(current_->name()) + " update failed: " + ec.message());
    } else {
        current_->commit();
        log_line(SX_LOG_NOTICE, "Product " + in_quotes(current_->name()) + " updated successfully");
    }
    install_request_.Clear();
    current_.reset();
    watch_timer_.cancel();
    ++serial_;
    report_state();
}

void updater_t::stop_update()
{
    install_request_.Clear();
    if (current_) {
        current_->stop();
        current_.reset();
    }
    if (downloader_) {
        downloader_->cancel();
        downloader_.reset();
    }
    watch_timer_.cancel();
    ++serial_;
    report_state();
}

void updater_t::force_update(update_mode_t mode)
{
    if (!permission_.allowed()) {
        log_line(SX_LOG_NOTICE, std::string(schema_rules::force_update_not_allowed_text));
        return;
    }
    for (const auto& product : products_) {
        const bool selected = mode == update_mode_t::all || (mode == update_mode_t::failed && product->is_failed()) ||
            (mode == update_mode_t::virus_bases && product->name() == bases_product_name);
        if (selected)
            product->reset_revision();
    }
    report_state();
}

void updater_t::on_product_verified(const boost::system::error_code& ec)
{
    if (ec)
        log_line(SX_LOG_ERROR, "Verifying product failed: " + ec.message());
    report_state();
}

} // namespace ov::update
