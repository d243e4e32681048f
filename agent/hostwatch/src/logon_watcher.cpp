// The logon watcher: utmpx polls and the USERLOGON reports of their differences.
#include <ov/hostwatch/logon_watcher.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

const sx_component_log_t log_line{"[OV LOGON WATCHER] "};

// Ticks of 10 nanoseconds between 0001-01-01 and 1970-01-01.
constexpr std::int64_t unix_epoch_ticks = 6213559680000000000LL;
constexpr std::int64_t ticks_per_second = 100000000LL;

template <std::size_t N> std::string field_text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

} // namespace

ov_user_logon_t ov_make_user_logon(const struct utmpx& entry)
{
    ov_user_logon_t logon;
    logon.name = field_text(entry.ut_user);
    logon.pid = entry.ut_pid;
    logon.host = field_text(entry.ut_host);
    logon.kind = logon.host.empty() ? 0 : 2;
    const auto seconds = static_cast<std::int32_t>(entry.ut_tv.tv_sec);
    // Within 32-bit seconds the sum stays inside the signed 64-bit range; the bounds are kept
    // for the record's sake.
    const std::int64_t ticks = static_cast<std::int64_t>(seconds) * ticks_per_second + unix_epoch_ticks;
    logon.logon_time = std::max<std::int64_t>(ticks, 0);
    return logon;
}

ov_logon_watcher_t::ov_logon_watcher_t(boost::asio::io_context& io_context, std::chrono::seconds period, send_t send)
    : send_(std::move(send)), timer_(io_context), period_(period)
{
    set_default_callback();
    start_timer();
}

ov_logon_watcher_t::~ov_logon_watcher_t()
{
    *alive_ = false;
    timer_.cancel();
}

void ov_logon_watcher_t::on_connected()
{
    active_ = true;
    poll();
}

void ov_logon_watcher_t::on_disconnected() { active_ = false; }

void ov_logon_watcher_t::set_default_callback()
{
    on_change_ = [this](const snapshot_t& snapshot) {
        users_t users;
        for (const struct utmpx& entry : snapshot)
            if (entry.ut_type == USER_PROCESS)
                users.push_back(ov_make_user_logon(entry));
        std::sort(users.begin(), users.end());
        apply_users(std::move(users));
    };
}

void ov_logon_watcher_t::set_callback(std::function<void(const snapshot_t&)> on_change)
{
    on_change_ = std::move(on_change);
}

void ov_logon_watcher_t::apply_users(users_t users)
{
    std::vector<const ov_user_logon_t*> added, removed;
    // Both lists are sorted: one merge finds what is only in one of them.
    auto a = users.begin();
    auto b = users_.begin();
    while (a != users.end() || b != users_.end()) {
        if (b == users_.end() || (a != users.end() && *a < *b))
            added.push_back(&*a++);
        else if (a == users.end() || *b < *a)
            removed.push_back(&*b++);
        else
            ++a, ++b;
    }
    for (const ov_user_logon_t* logon : added)
        send_(*logon, true);
    for (const ov_user_logon_t* logon : removed)
        send_(*logon, false);
    users_ = std::move(users);
}

void ov_logon_watcher_t::report_all_logged_off() { apply_users({}); }

void ov_logon_watcher_t::start_timer()
{
    // A period past the clock's range waits as long as the clock can.
    const auto now = std::chrono::system_clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::time_point::max() - now);
    if (period_ >= room)
        timer_.expires_at(std::chrono::system_clock::time_point::max());
    else
        timer_.expires_after(period_);
    timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
        if (*alive)
            on_timer(ec);
    });
}

void ov_logon_watcher_t::on_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec) {
        // Polling stops for good.
        log_line(SX_LOG_ERROR, ec.message());
        return;
    }
    if (active_)
        poll();
    start_timer();
}

void ov_logon_watcher_t::read_snapshot()
{
    // Every pass ends with endutxent, so the first getutxent opens the file at its start: the file
    // is opened once a pass, and a missing one is tried once.
    std::size_t count = 0;
    while (getutxent())
        ++count;
    if (count)
        setutxent();
    snapshot_t entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const struct utmpx* entry = getutxent();
        if (!entry) {
            endutxent();
            throw std::runtime_error("getutxent failed");
        }
        entries.push_back(*entry);
    }
    endutxent();
    const bool same = entries.size() == snapshot_.size() &&
        std::equal(entries.begin(), entries.end(), snapshot_.begin(),
                   [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof(struct utmpx)) == 0; });
    if (same)
        return;
    snapshot_ = std::move(entries);
    on_change_(snapshot_);
}

void ov_logon_watcher_t::poll()
{
    try {
        read_snapshot();
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, sx_exception_text(e));
    }
}
