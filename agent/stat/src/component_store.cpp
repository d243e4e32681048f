// The running components and the reports of their runs.
#include <ov/stat/component_store.hpp>

#include <ov/utils/utils.hpp>

#include <schema_rules/app_info.hpp>

#include <generic_appinfo.pb.h>
#include <session_appinfo.pb.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

namespace ov::stat {

namespace {

// Half the delay in whole seconds, truncated toward zero: the stops reported in one batch.
constexpr std::uint64_t batch_window()
{
    // With the delay at -294967296 ns the cast gives 0 s, and half of that is 0, so a batch holds
    // only stops that share the first one's second. A delay of -2 s or below would give a negative
    // half that wraps to a huge unsigned window.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(component_store_t::stop_delay).count() / 2);
}

} // namespace

component_store_t::component_store_t(callback_t& callback, boost::asio::io_context& io_context)
    : callback_(callback), timer_(io_context)
{
}

component_store_t::~component_store_t() { timer_.cancel(); }

void component_store_t::on_connected()
{
    if (connected_)
        return;
    connected_ = true;
    // The server hears of each running component again on every new connection. The callbacks run
    // inside the loop over running_, so they must not lead back to code that erases entries.
    for (const auto& [key, entry] : running_) {
        callback_.on_component_started(entry.app, entry.pid, entry.user);
        if (engine_present_)
            callback_.on_begin(entry.app, entry.pid, entry.run_id, entry.user, engine_version_, virus_records_);
    }
    // Stops that waited while the timer was cancelled by a disconnection.
    if (!stopped_.empty() && !waiting_)
        arm();
}

void component_store_t::on_disconnected()
{
    // Clearing waiting_ lets on_connected() or the next stop() arm the timer again; left set, the
    // queued stops would stay unreported.
    if (waiting_) {
        timer_.cancel();
        waiting_ = false;
    }
    connected_ = false;
}

void component_store_t::on_app_info(const zl::AppInfo& info)
{
    // The session daemon is itself a component, so its own entry is handled before those of its
    // forks; fork pid 0 marks an entry that belongs to no fork.
    handle(info, nullptr, 0);
    if (info.app() != zl::APP_LINUX_SESSION)
        return;

    // The session daemon lists its forks: the components of forks it no longer lists are gone.
    std::set<std::uint32_t> noted_set;
    if (info.HasExtension(zl::session_info)) {
        for (const zl::SessionFork& fork : info.GetExtension(zl::session_info).fork()) {
            const std::string* context = fork.has_security_context() ? &fork.security_context() : nullptr;
            for (const zl::AppInfo& child : fork.appinfo())
                handle(child, context, fork.pid());
        }
    }
    // One fork can own several components, so the set reduces their fork pids to distinct values.
    for (const auto& [key, entry] : running_)
        if (entry.fork_pid != 0)
            noted_set.insert(entry.fork_pid);
    const std::vector<std::uint32_t> gone =
        schema_rules::gone_fork_pids(std::vector<std::uint32_t>(noted_set.begin(), noted_set.end()), info);
    if (gone.empty())
        return;
    // All components of the vanished forks get the same stop time and code, so their stops, queued
    // one after another, fit into one batch.
    const schema_rules::fork_stop_t stop_as =
        schema_rules::fork_stop(info, static_cast<std::uint64_t>(std::time(nullptr)));
    for (auto it = running_.begin(); it != running_.end();) {
        if (it->second.fork_pid != 0 && std::find(gone.begin(), gone.end(), it->second.fork_pid) != gone.end()) {
            entry_t entry = std::move(it->second);
            it = running_.erase(it);
            entry.stop_time = stop_as.time;
            entry.exit_code = stop_as.code;
            stop(std::move(entry));
        } else {
            ++it;
        }
    }
}

void component_store_t::handle(const zl::AppInfo& info, const std::string* security_context, std::uint32_t fork_pid)
{
    if (info.app() == zl::APP_LATTOR)
        return;
    const key_t key{info.app(), static_cast<std::uint32_t>(info.pid())};
    // Both fields are needed for a stop; information with only one of them is treated as that of a
    // running component.
    if (info.has_exit_time() && info.has_exit_code()) {
        const auto found = running_.find(key);
        // A stop without a recorded start is ignored, which also covers a stop that is repeated.
        if (found == running_.end())
            return;
        entry_t entry = std::move(found->second);
        running_.erase(found);
        entry.stop_time = info.exit_time();
        entry.exit_code = info.exit_code();
        stop(std::move(entry));
        return;
    }
    auto found = running_.find(key);
    // The run identifier is made once per entry. Later information for the same application and
    // pid keeps it, along with the fork pid, and can change only the user text.
    if (found == running_.end()) {
        entry_t entry;
        entry.app = info.app();
        entry.pid = key.second;
        entry.fork_pid = fork_pid;
        entry.run_id = ov::utils::make_uuid();
        entry.user = schema_rules::component_user_text(info, security_context);
        found = running_.emplace(key, std::move(entry)).first;
        const entry_t& added = found->second;
        if (connected_) {
            callback_.on_component_started(added.app, added.pid, added.user);
            if (engine_present_)
                callback_.on_begin(added.app, added.pid, added.run_id, added.user, engine_version_, virus_records_);
        }
    } else if (info.HasExtension(zl::generic_info)) {
        found->second.user = schema_rules::component_user_text(info, security_context);
    }
    if (std::optional<std::string> url = schema_rules::lotus_admin_url(info))
        found->second.user = std::move(*url);
}

void component_store_t::stop(entry_t entry)
{
    stopped_.push_back(std::move(entry));
    if (!waiting_)
        arm();
}

void component_store_t::engine_info(std::uint32_t engine_version, std::uint32_t virus_records)
{
    const bool was_present = engine_present_;
    engine_version_ = engine_version;
    virus_records_ = virus_records;
    engine_present_ = true;
    if (!connected_)
        return;
    // Open runs are closed with exit code 0 and begun again, so that their BEGIN carries the new
    // engine version and record total.
    if (was_present)
        for (const auto& [key, entry] : running_)
            callback_.on_end(entry.app, entry.pid, entry.run_id, 0);
    begin_all();
}

void component_store_t::engine_lost()
{
    if (!engine_present_)
        return;
    engine_present_ = false;
    if (!connected_)
        return;
    for (const auto& [key, entry] : running_)
        callback_.on_end(entry.app, entry.pid, entry.run_id, 0);
}

void component_store_t::begin_all()
{
    for (const auto& [key, entry] : running_)
        callback_.on_begin(entry.app, entry.pid, entry.run_id, entry.user, engine_version_, virus_records_);
}

std::optional<component_store_t::run_t> component_store_t::lookup(zl::Application app, std::uint32_t pid) const
{
    // A restarted component can reuse the pid while its old stop is still queued, so the queue is
    // searched first.
    for (const entry_t& entry : stopped_)
        if (entry.app == app && entry.pid == pid)
            return run_t{entry.run_id, entry.user};
    const auto found = running_.find(key_t{app, pid});
    if (found != running_.end())
        return run_t{found->second.run_id, found->second.user};
    return std::nullopt;
}

void component_store_t::arm()
{
    waiting_ = true;
    timer_.expires_after(stop_delay);
    // Cancelling cannot recall a handler that is already queued, so the handler tests its own copy
    // of the flag before it touches the store.
    timer_.async_wait([this, gone = gone_.get()](const boost::system::error_code& ec) {
        if (!gone->load())
            on_timer(ec);
    });
}

void component_store_t::on_timer(const boost::system::error_code& ec)
{
    // This return must precede the reset of waiting_: after a quick disconnection and reconnection
    // the cancelled handler may run when a new wait is already armed.
    if (ec == boost::asio::error::operation_aborted)
        return;
    waiting_ = false;
    if (ec)
        throw boost::system::system_error(ec, "Stat component store timer");
    if (stopped_.empty())
        return;
    const std::uint64_t last = stopped_.front().stop_time + batch_window();
    std::size_t count = 1;
    // The scan ends at the first later stop. With times 100, 100, 101, 100 the batch takes two
    // entries, and the last one waits behind 101.
    while (count < stopped_.size() && stopped_[count].stop_time <= last)
        ++count;
    // The batch leaves the list before the calls: a call that raises does not repeat it.
    std::vector<entry_t> batch(std::make_move_iterator(stopped_.begin()),
                               std::make_move_iterator(stopped_.begin() + static_cast<std::ptrdiff_t>(count)));
    stopped_.erase(stopped_.begin(), stopped_.begin() + static_cast<std::ptrdiff_t>(count));
    // Arming before the callbacks keeps the rest of the queue moving even if one of them raises.
    if (!stopped_.empty())
        arm();
    // A batch that comes due without a connection is dropped unreported, as it has already left
    // the queue.
    if (!connected_)
        return;
    for (const entry_t& entry : batch) {
        // A negative exit code wraps: -1 is reported as 4294967295. END goes out before the
        // component's stop, mirroring the order at the start.
        const auto code = static_cast<std::uint32_t>(entry.exit_code);
        if (engine_present_)
            callback_.on_end(entry.app, entry.pid, entry.run_id, code);
        callback_.on_component_stopped(entry.app, entry.pid, code);
    }
}

} // namespace ov::stat
