// The concrete log targets: descriptor, system log, callback (the file target
// with its rotation is in log_target_file.cpp).
#include "runtime/log/log_target.hpp"

#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime::logging {

namespace {

std::atomic<std::int64_t> g_retry_interval{60 * runtime::ticks_per_second};

struct facility_entry_t {
    const char* name;
    int code;
};
const facility_entry_t facility_table[] = {
    {"auth", 32},    {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},      {"kern", 0},
    {"lpr", 48},     {"mail", 16},     {"mark", 192},   {"news", 56},    {"security", 32}, {"syslog", 40},
    {"user", 8},     {"uucp", 64},     {"local0", 128}, {"local1", 136}, {"local2", 144},  {"local3", 152},
    {"local4", 160}, {"local5", 168},  {"local6", 176}, {"local7", 184},
};
const facility_entry_t priority_table[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0}, {"err", 3},  {"error", 3},
    {"info", 6},  {"none", 16}, {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
};

} // namespace

int syslog_facility(const lstr_t& name)
{
    for (const auto& e : facility_table)
        if (lstr_t(e.name).iequals(name))
            return e.code;
    std::string names;
    for (const auto& e : facility_table) {
        if (!names.empty())
            names += ", ";
        names += e.name;
    }
    exceptions_namespace::raise_logger_create_exception("invalid syslog facility \"%.*s\", available one of \"%s\"",
                                                        static_cast<int>(name.size()), name.data(), names.c_str());
}

int syslog_priority(const lstr_t& tag)
{
    if (tag == tag_crit)
        return 0;
    if (tag == tag_error)
        return 3;
    if (tag == tag_warning)
        return 4;
    if (tag == tag_notice)
        return 5;
    if (tag == tag_info)
        return 6;
    for (const auto& e : priority_table)
        if (lstr_t(e.name).iequals(tag))
            return e.code;
    return 7;
}

// ==================================================================== helpers

std::shared_ptr<logger> add_fd_logger(const char* specification, int descriptor, bool with_time, bool with_header)
{
    auto target = std::make_shared<impl::fd>(specification, descriptor, with_time, with_header);
    add_logger(target);
    return target;
}

std::shared_ptr<logger> add_file_logger(const char* specification, const char* path, const char* rotation,
                                        const char* header)
{
    if (path == nullptr || *path == '\0' || std::strcmp(path, "-") == 0)
        return add_fd_logger(specification, 2, true, true);
    auto target = std::make_shared<impl::file>(specification, path, rotation, header);
    add_logger(target);
    return target;
}

std::shared_ptr<logger> add_syslog_logger(const char* specification, const char* facility)
{
    auto target = std::make_shared<impl::syslog>(specification, facility);
    add_logger(target);
    return target;
}

std::shared_ptr<logger> add_callback_logger(const char* specification, callback_t callback)
{
    auto target = std::make_shared<impl::callback>(specification, std::move(callback));
    add_logger(target);
    return target;
}

namespace impl {

// ==================================================================== fd

fd::fd(const char* specification, int descriptor, bool with_time, bool with_header)
    : logger(specification, descriptor == 2), fd_(descriptor)
{
    with_time_ = with_time;
    with_header_ = with_header;
    if (descriptor >= 0) {
        int flags = runtime::retry_on_eintr([&] { return ::fcntl(descriptor, F_GETFL); });
        if (flags >= 0 && (flags & O_NONBLOCK)) {
            (void)runtime::retry_on_eintr([&] { return ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK); });
        }
    }
}

fd::~fd() = default;

void fd::set_retry_interval(std::int64_t ticks) noexcept { g_retry_interval.store(ticks); }
std::int64_t fd::retry_interval() noexcept { return g_retry_interval.load(); }

bool fd::may_write(const runtime::localtime_t& time)
{
    if (__atomic_load_n(&failures_, __ATOMIC_RELAXED) <= 4)
        return true;
    // Silenced: one attempt per retry interval.
    std::int64_t since = __atomic_load_n(&silenced_at_, __ATOMIC_RELAXED);
    const std::int64_t now = time.time.ticks();
    if (now - since < g_retry_interval.load())
        return false;
    return __atomic_compare_exchange_n(&silenced_at_, &since, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

void fd::message(param& record)
{
    if (!may_write(record.time))
        return;
    write_line(record);
}

std::string fd::name()
{
    if (fd_ == 2)
        return "stderr://";
    if (fd_ == 1)
        return "stdout://";
    return "handle://" + std::to_string(fd_);
}

long fd::write_line(param& record)
{
    int error = 0;
    for (;;) {
        {
            runtime::mutex_guard_t guard(write_mutex_);
            if (fd_ < 0) {
                error = EBADF;
                break;
            }
            const std::string& line = record.format_line(with_time_, with_header_);
            std::size_t used = 0;
            bool ok = true;
            auto flush = [&]() {
                std::size_t done = 0;
                while (done < used) {
                    const ssize_t n =
                        runtime::retry_on_eintr([&] { return ::write(fd_, buffer_ + done, used - done); });
                    if (n <= 0) {
                        error = n < 0 ? errno : EIO;
                        ok = false;
                        return;
                    }
                    done += static_cast<std::size_t>(n);
                }
                used = 0;
            };
            std::size_t at = 0;
            while (ok && at < line.size()) {
                const std::size_t n = std::min(sizeof buffer_ - used, line.size() - at);
                std::memcpy(buffer_ + used, line.data() + at, n);
                used += n;
                at += n;
                if (used == sizeof buffer_)
                    flush();
            }
            if (ok) {
                if (used == sizeof buffer_)
                    flush();
                if (ok) {
                    buffer_[used++] = '\n';
                    flush();
                }
            }
            if (ok) {
                // A write after silence that works ends the silence.
                if (__atomic_load_n(&failures_, __ATOMIC_RELAXED) > 4)
                    __atomic_store_n(&failures_, 0, __ATOMIC_RELAXED);
                return static_cast<long>(line.size() + 1);
            }
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            struct pollfd p = {fd_, POLLOUT, 0};
            int r = runtime::retry_on_eintr([&] { return ::poll(&p, 1, -1); });
            if (r > 0)
                continue;
            error = r < 0 ? errno : EAGAIN;
        }
        break;
    }
    const std::int32_t failures = __atomic_load_n(&failures_, __ATOMIC_RELAXED);
    if (failures <= 4) {
        __atomic_store_n(&failures_, failures + 1, __ATOMIC_RELAXED);
        if (failures + 1 > 4)
            __atomic_store_n(&silenced_at_, record.time.time.ticks(), __ATOMIC_RELAXED);
        post_write_failure(runtime::errno_text(error));
    }
    return -1;
}

void fd::write_text(const std::string& text, const runtime::localtime_t& time)
{
    param record(text, 0, info_key(), time);
    write_line(record);
}

// ==================================================================== syslog

syslog::syslog(const char* specification, const char* facility)
    : logger(specification, false), facility_(syslog_facility(lstr_t(facility)))
{
    ::openlog("zlvsrd", LOG_PID | LOG_CONS, facility_);
}

syslog::~syslog() { ::closelog(); }

void syslog::message(param& record)
{
    const std::string& line = record.format_line(with_time_, with_header_);
    ::syslog(syslog_priority(record.tag) | facility_, "%s", line.c_str());
}

std::string syslog::name() { return "syslog://" + std::to_string(facility_); }

// ==================================================================== callback

callback::callback(const char* specification, callback_t function)
    : logger(specification, false), callback_(std::move(function))
{
    if (!callback_)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "!!callback_");
}

void callback::message(param& record)
{
    callback_(record.key, lstr_t(record.subsystem), record.tag, record.text, lstr_t(record.thread_name), record.time,
              record.tid, record.number);
}

std::string callback::name()
{
    std::string text = "callback://";
    runtime::append_hex64(reinterpret_cast<std::uint64_t>(this), text, false, false);
    return text;
}

} // namespace impl
} // namespace runtime::logging
