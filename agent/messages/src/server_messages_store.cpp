// The server messages store.
#include "ov/messages/server_messages_store.hpp"

#include "messages_log.hpp"

#include <framework/error.hpp>
#include <runtime/fs/guarded_dir.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/asio/post.hpp>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <cerrno>
#include <climits>
#include <ctime>
#include <regex>
#include <system_error>

using ov::messages::detail::log_line;
namespace fs = boost::filesystem;

namespace {

const char* const prefix = "Server messages store: ";

// The variable-data directory is the agent's private state.
constexpr mode_t database_dir_mode = 0700;

void report(runtime::file::report_level_t level, const std::string& line)
{
    log_line(level == runtime::file::report_level_t::warning ? SX_LOG_WARNING : SX_LOG_ERROR, line);
}

// SQLite opens the database, and beside it its journal and write-ahead files, by path (refusing
// symbolic links, not hard links): the directory is the agent's own, so nobody else may add an
// entry there while it runs, and whatever another user placed under those names before is moved
// aside first. Returns the folder's path for SQLite: as the folder was resolved when it was
// checked, so that a link of the administrator's on the way (a folder moved to another disk) is
// not refused; the path as given where another user could have swapped a folder on it.
std::string vet_database_files(const std::string& dir, const std::string& name)
{
    // The working directory (no var_lib_dir) is neither made nor checked.
    const auto folder = dir.empty() ? runtime::file::guarded_dir_t::open(".", 0, "Cache", nullptr)
                                    : runtime::file::guarded_dir_t::open_own(dir, database_dir_mode, "Cache", report);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        folder.vet_file(name + suffix, "Database file", report);
    return dir.empty() || folder.resolved_path().empty() ? dir : folder.resolved_path();
}

// The text cut to at most `most` bytes, never inside a UTF-8 sequence.
void cut_text(std::string& text, std::size_t most)
{
    if (text.size() <= most)
        return;
    std::size_t end = most;
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
        --end;
    text.resize(end);
    text.shrink_to_fit();
}

std::string local_time_text(std::int64_t unix_seconds)
{
    using boost::posix_time::ptime;
    const ptime utc = boost::posix_time::from_time_t(static_cast<std::time_t>(unix_seconds));
    return boost::posix_time::to_simple_string(boost::date_time::c_local_adjustor<ptime>::utc_to_local(utc));
}

} // namespace

ov_server_messages_store_t::ov_server_messages_store_t(boost::asio::io_context& io_context,
                                                       ov_server_messages_store_links_t links)
    : links_(std::move(links)), io_context_(io_context), retention_timer_(io_context)
{
}

ov_server_messages_store_t::~ov_server_messages_store_t()
{
    // No signal reaches anybody from here on; the database writes its pending batch.
    state_changed.disconnect_all_slots();
    notifications_added.disconnect_all_slots();
    notifications_removed.disconnect_all_slots();
    notifications_marked_as_read.disconnect_all_slots();
    notifications_removed_all.disconnect_all_slots();
    notifications_marked_as_read_all.disconnect_all_slots();
    admin_messages_changed.disconnect_all_slots();
    database_failed.disconnect_all_slots();
    database_.reset();
}

void ov_server_messages_store_t::configure(bool)
{
    const bool show = links_.show_srv_messages();
    if (show && !database_)
        open_database();
    else if (!show && database_)
        close_database();
}

std::string ov_server_messages_store_t::database_path() const
{
    std::string name = "srv_messages";
    if (file_number_ != 0)
        name += "_" + std::to_string(file_number_);
    name += ".db";
    return (fs::path(database_dir_) / name).string();
}

void ov_server_messages_store_t::open_database()
{
    const std::string dir = links_.var_lib_dir();
    // Without a directory the file is opened in the working directory, which exists: it is listed
    // (when that is new) but never made or checked.
    if (dir.empty())
        log_line(SX_LOG_WARNING,
                 std::string(prefix) +
                     "var_lib_dir is not set, the database is opened in the "
                     "working directory");
    if (dir != database_dir_) {
        database_dir_ = dir;
        if (!dir.empty())
            ensure_database_dir();
        file_number_ = greatest_file_number();
    }
    for (int attempt = 0; attempt < max_open_attempts; ++attempt) {
        try {
            const std::string name = fs::path(database_path()).filename().string();
            const std::string opened_in = vet_database_files(database_dir_, name);
            database_ = std::make_unique<ov_server_messages_db_t>(
                io_context_, *this, (fs::path(opened_in) / name).string(), database_limits_);
            state_changed(true);
            schedule_retention();
            return;
        } catch (const std::exception& e) {
            log_line(SX_LOG_ERROR, std::string(prefix) + "database error: " + sx_exception_text(e));
        }
        if (file_number_ == INT_MAX)
            break;
        ++file_number_;
    }
    log_line(SX_LOG_ERROR, std::string(prefix) + "no usable database file in " + database_dir_ + ", messages are off");
}

void ov_server_messages_store_t::ensure_database_dir()
{
    const fs::path dir(database_dir_);
    boost::system::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    if (ec && status.type() != fs::file_not_found)
        throw fs::filesystem_error("status", dir, ec);
    // Made with its mode whatever the umask, never through a link another user could have put
    // there; the agent's own, so nobody else may write there.
    bool held = false;
    bool refused = false;
    try {
        runtime::file::guarded_dir_t::open_own(database_dir_, database_dir_mode, "Cache", report);
        held = true;
    } catch (const std::system_error& e) {
        if (status.type() == fs::file_not_found)
            log_line(SX_LOG_ERROR, "Cannot create database directory " + database_dir_ + ": " + e.code().message());
        // Another user's folder, or one shared with other users, that is not ours to change.
        refused = e.code().value() == EPERM;
    }
    if (refused)
        throw sx_proto_exception_t(zl::EC_BAD_CONFIG, "Server messages store: " + database_dir_ + " cannot be used");
    if (!held && !fs::is_directory(fs::symlink_status(dir, ec)))
        throw sx_proto_exception_t(zl::EC_BAD_CONFIG,
                                   "Server messages store: " + database_dir_ + " is not a directory");
}

int ov_server_messages_store_t::greatest_file_number() const
{
    static const std::regex name("srv_messages_([1-9][0-9]*)\\.db");
    int greatest = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(database_dir_.empty() ? "." : database_dir_))) {
        const fs::file_type type = entry.symlink_status().type();
        if (type != fs::regular_file && type != fs::symlink_file)
            continue;
        const std::string file = entry.path().filename().string();
        std::smatch match;
        if (std::regex_match(file, match, name))
            greatest = std::max(greatest, std::stoi(match[1].str()));
    }
    return greatest;
}

void ov_server_messages_store_t::close_database()
{
    state_changed(false);
    auto closing = std::move(database_);
    closing.reset();
}

void ov_server_messages_store_t::on_database_error(const std::exception_ptr& error)
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const ov::sqlite::sqlite_error_t& e) {
        if (!e.is_corruption()) {
            // A lock held too long, a full disk, a constraint: the request failed, the file
            // stays in use. A client's requests may fail this way one after the other.
            const auto verdict = failure_lines_.take("database error");
            if (verdict.left_out != 0)
                log_line(SX_LOG_ERROR,
                         std::string(prefix) + "database errors left out: " + std::to_string(verdict.left_out));
            if (verdict.log)
                log_line(SX_LOG_ERROR, std::string(prefix) + "database error: " + e.what());
            return;
        }
        // The file is damaged: every later request would fail too. Messages not yet written
        // go to the next file.
        notifications_t pending = database_ ? database_->take_pending_inserts() : notifications_t();
        database_.reset();
        log_line(SX_LOG_ERROR, std::string(prefix) + "database error: " + sx_exception_ptr_text(error));
        database_failed(error);
        if (file_number_ != INT_MAX)
            ++file_number_;
        try {
            open_database();
        } catch (const std::exception& x) {
            log_line(SX_LOG_ERROR, std::string(prefix) + "cannot reopen the database: " + sx_exception_text(x));
        }
        if (database_)
            for (auto& n : pending)
                database_->insert(std::move(n));
    } catch (const std::exception& e) {
        log_line(SX_LOG_DEBUG, std::string(prefix) + "database: " + sx_exception_text(e));
    }
}

void ov_server_messages_store_t::schedule_retention()
{
    using clock = boost::asio::steady_timer::clock_type;
    const clock::time_point now = clock::now();
    const clock::time_point due =
        now > clock::time_point::max() - retention_period_ ? clock::time_point::max() : now + retention_period_;
    retention_timer_.expires_at(due);
    retention_timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait may complete after the store is gone: it must not touch the store.
        if (ec == boost::asio::error::operation_aborted)
            return;
        on_retention_timer(ec);
    });
}

void ov_server_messages_store_t::on_retention_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        log_line(SX_LOG_ERROR, "Server messages store timer: " + ec.message());
    if (!database_)
        return;
    const std::uint64_t autoremove = links_.srv_msg_autoremove();
    if (autoremove >= 1000) {
        const std::int64_t cutoff =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(std::time(nullptr)) - autoremove / 1000);
        // A retention longer than the time since 1970 removes nothing.
        if (cutoff >= 0) {
            if (SX_LOG_DEBUG >= sx_log_threshold.load(std::memory_order_relaxed))
                log_line(SX_LOG_DEBUG,
                         std::string(prefix) + "removing messages generated before: " + local_time_text(cutoff));
            // A stamp from the future counts from the arrival.
            database_->remove_before(static_cast<std::uint64_t>(cutoff),
                                     static_cast<std::uint64_t>(std::max<std::time_t>(0, std::time(nullptr))));
        }
    }
    schedule_retention();
}

void ov_server_messages_store_t::add_server_message(ov::Notification notification)
{
    if (!database_)
        return;
    if (notification.uuid().size() > ov_server_messages_db_t::max_uuid_size) {
        log_bound(long_uuid_log_,
                  "messages dropped, their uuid longer than a uuid; the last: " + runtime::excerpt(notification.uuid()),
                  1);
        return;
    }
    for (std::string* text :
         {notification.mutable_server(), notification.mutable_subject(), notification.mutable_body(),
          notification.mutable_station_id(), notification.mutable_station_name(), notification.mutable_station_ip()})
        cut_text(*text, max_text_size);
    database_->insert(std::move(notification));
}

void ov_server_messages_store_t::on_trimmed(const strings_t& uuids, std::size_t dropped)
{
    const ov_server_messages_db_t::limits_t& l = database_limits_;
    log_bound(trimmed_log_,
              "earliest messages removed, the store keeps at most " + std::to_string(l.messages) + " messages and " +
                  std::to_string(l.store_bytes) + " bytes",
              static_cast<std::size_t>(uuids.size()) + dropped);
    if (!uuids.empty())
        notifications_removed(uuids);
}

void ov_server_messages_store_t::log_bound(bound_log_t& bound, const std::string& what, std::size_t count)
{
    bound.count += count;
    if (!bound.lines.take("").log)
        return;
    log_line(SX_LOG_WARNING, std::string(prefix) + std::to_string(bound.count) + " " + what);
    bound.count = 0;
}

void ov_server_messages_store_t::add_admin_message(zl::Message message)
{
    admin_messages_.push_back(std::move(message));
    if (admin_messages_.size() > max_admin_messages)
        admin_messages_.pop_front();
    admin_messages_changed();
}

void ov_server_messages_store_t::remove(const strings_t& uuids, ov_server_messages_db_t::done_t done, lane_t lane)
{
    if (database_ && !uuids.empty())
        database_->remove(uuids, std::move(done), lane);
}

void ov_server_messages_store_t::mark_as_read(const strings_t& uuids, ov_server_messages_db_t::done_t done, lane_t lane)
{
    if (database_ && !uuids.empty())
        database_->mark_as_read(uuids, std::move(done), lane);
}

void ov_server_messages_store_t::remove_all(ov_server_messages_db_t::done_t done, lane_t lane)
{
    if (database_)
        database_->remove_all(std::move(done), lane);
}

void ov_server_messages_store_t::mark_as_read_all(ov_server_messages_db_t::done_t done, lane_t lane)
{
    if (database_)
        database_->mark_as_read_all(std::move(done), lane);
}

template <class Callback> void ov_server_messages_store_t::answer_closed(Callback callback)
{
    boost::asio::post(io_context_, [callback = std::move(callback)] {
        callback(sx_make_exception_ptr(sx_make_error_code(zl::EC_INVALID_STATE)), {});
    });
}

void ov_server_messages_store_t::load_servers(ov_server_messages_db_t::strings_callback_t callback, lane_t lane)
{
    if (database_)
        database_->load_servers(std::move(callback), lane);
    else
        answer_closed(std::move(callback));
}

void ov_server_messages_store_t::load_stations(ov_server_messages_db_t::strings_callback_t callback, lane_t lane)
{
    if (database_)
        database_->load_stations(std::move(callback), lane);
    else
        answer_closed(std::move(callback));
}

void ov_server_messages_store_t::load_unread_uuids(ov_server_messages_db_t::strings_callback_t callback, lane_t lane)
{
    if (database_)
        database_->load_unread_uuids(std::move(callback), lane);
    else
        answer_closed(std::move(callback));
}

void ov_server_messages_store_t::load_notifications(ov::NotificationFilter filter, std::uint64_t limit,
                                                    const sorting_t& sorting, std::optional<ov::Notification> after,
                                                    ov_server_messages_db_t::notifications_callback_t callback,
                                                    lane_t lane)
{
    if (database_)
        database_->load_notifications(std::move(filter), limit, sorting, std::move(after), std::move(callback), lane);
    else
        answer_closed(std::move(callback));
}

void ov_server_messages_store_t::load_notification_uuids(ov::NotificationFilter filter,
                                                         ov_server_messages_db_t::strings_callback_t callback,
                                                         lane_t lane)
{
    if (database_)
        database_->load_notification_uuids(std::move(filter), std::move(callback), lane);
    else
        answer_closed(std::move(callback));
}

void ov_server_messages_store_t::on_inserted(const notifications_t& notifications)
{
    notifications_added(notifications);
}

void ov_server_messages_store_t::on_removed(const strings_t& uuids) { notifications_removed(uuids); }

void ov_server_messages_store_t::on_marked_as_read(const strings_t& uuids) { notifications_marked_as_read(uuids); }

void ov_server_messages_store_t::on_removed_all() { notifications_removed_all(); }

void ov_server_messages_store_t::on_marked_as_read_all() { notifications_marked_as_read_all(); }
