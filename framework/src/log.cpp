// The process-wide log and its sinks.
#include <framework/log.hpp>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include <runtime/fs/guarded_dir.hpp>
#include <runtime/log/peer_scope.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/text/excerpt.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

std::atomic<int> sx_log_threshold{SX_LOG_DEBUG};

namespace {

enum : int { STATE_BUFFERING = 0, STATE_SINK = 1, STATE_STDERR = 2 };

struct record_t {
    int level;
    std::string text;
};

using budget_t = runtime::logging::volume_budget_t;

// Members are released in the reverse order: the sink first, then the buffer, the budget and the
// lock. The lock guards the budget too.
struct log_data_t {
    std::mutex lock;
    std::unique_ptr<budget_t> budget =
        std::make_unique<budget_t>(sx_log_default_budget(), budget_t::guard_t::callers_lock);
    std::vector<record_t> buffer;
    std::shared_ptr<sx_log_t> sink;
    std::function<void()> left_out_notice;
    // The budget's own text of its last source while that is the tag of the last line outside a
    // peer's scope, or empty: a line that begins with it has that tag (which ends at its first ']').
    std::string_view last_tag;
};

std::atomic<int> g_state{STATE_BUFFERING};

void flush_at_exit() { sx_log_flush_to_stderr(); }

log_data_t& make_log_data()
{
    static log_data_t data;
    // Registered after the data is complete, so that the flush runs before its release.
    std::atexit(flush_at_exit);
    return data;
}

inline log_data_t& log_data()
{
    static log_data_t& data = make_log_data();
    return data;
}

// The log exists before main runs.
const bool g_log_created = (log_data(), true);

// Writes every byte; retries interruptions; gives up silently on any other failure.
void write_loop(int fd, const char* p, std::size_t n) noexcept
{
    while (n > 0) {
        const ssize_t w = runtime::retry_on_eintr([&] { return ::write(fd, p, n); });
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_text(int fd, const std::string& text) noexcept { write_loop(fd, text.data(), text.size()); }

// Room is made for the line feed the sinks add, so that a long text is copied once.
std::string level_line(int level, const std::string& text)
{
    const char* name = sx_log_level_name(level);
    std::string line;
    line.reserve(std::strlen(name) + 2 + text.size() + 1);
    line += name;
    line += ": ";
    line += text;
    return line;
}

std::shared_ptr<sx_log_t> current_sink()
{
    auto& d = log_data();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.sink;
}

void write_line(int level, const std::string& text);

// The count line of what one source left out.
void tell_left_out(budget_t::kind_t kind, std::string_view source, bool shared, std::uint64_t lines,
                   std::uint64_t bytes)
{
    const bool errors = kind == budget_t::kind_t::errors;
    const int level = errors ? SX_LOG_ERROR : SX_LOG_WARNING;
    if (level < sx_log_threshold)
        return;
    std::string text = "Log budget: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
        (errors ? " at Error (" : " (") + std::to_string(bytes) + " bytes) left out: ";
    if (shared)
        text += "further sources";
    else if (source.empty())
        text += "lines without a tag";
    else
        text += runtime::excerpt(source);
    write_line(level, text);
}

void tell_all(const std::vector<budget_t::report_t>& reports)
{
    for (const auto& report : reports)
        tell_left_out(report.kind, report.source, report.shared, report.lines, report.bytes);
}

// The source of a line of a peer's scope in the budget, made without allocating for the usual
// sizes: its tag, a blank and the peer.
class peer_source_t {
public:
    peer_source_t(std::string_view tag, std::string_view peer)
    {
        const std::size_t size = tag.size() + (tag.empty() ? 0 : 1) + peer.size();
        char* out = size <= sizeof joined_ ? joined_ : (long_.resize(size), long_.data());
        view_ = std::string_view(out, size);
        if (!tag.empty()) {
            std::memcpy(out, tag.data(), tag.size());
            out += tag.size();
            *out++ = ' ';
        }
        std::memcpy(out, peer.data(), peer.size());
    }
    peer_source_t(const peer_source_t&) = delete;
    peer_source_t& operator=(const peer_source_t&) = delete;

    std::string_view view() const noexcept { return view_; }

private:
    char joined_[192];
    std::string long_;
    std::string_view view_;
};

// Whether the text begins with a tag's bytes: a word at a time (the last one overlapping), without
// a call for a tag of eight bytes or more.
inline bool begins_with(std::string_view text, std::string_view tag) noexcept
{
    const std::size_t n = tag.size();
    if (text.size() < n)
        return false;
    if (n < sizeof(std::uint64_t))
        return std::memcmp(text.data(), tag.data(), n) == 0;
    const auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    };
    std::uint64_t differ = word(text.data() + n - sizeof differ) ^ word(tag.data() + n - sizeof differ);
    for (std::size_t i = 0; i + sizeof differ < n; i += sizeof differ)
        differ |= word(text.data() + i) ^ word(tag.data() + i);
    return differ == 0;
}

// What the one lock a line takes gives it: the budget's verdict and, when the line may go at
// once, the sink it goes to, or that the buffer holds it already.
struct admission_t {
    bool log = false;
    std::shared_ptr<sx_log_t> sink;
    bool held = false;
};

// Takes the line from the budget of its source: the peer's, or else the line's tag; what the
// source left out in a window just over is told first. With `hold`, a line of the buffering state
// goes into the buffer under the same lock.
// Inlined, as admit is, into the writers: a line passes the budget without a call of its own.
[[gnu::always_inline]] inline admission_t admit_from(const peer_source_t* peer, int level, const std::string& text,
                                                     bool hold)
{
    const auto kind =
        level >= SX_LOG_ERROR || level < SX_LOG_DEBUG ? budget_t::kind_t::errors : budget_t::kind_t::ordinary;
    const auto now = budget_t::coarse_now();
    admission_t admission;
    budget_t::verdict_t verdict;
    // The source as a part of the line or of the peer's source, which outlive the lock.
    std::string_view source;
    std::size_t source_size = 0;
    {
        auto& d = log_data();
        std::lock_guard<std::mutex> guard(d.lock);
        // A line with the last line's tag is given to the budget as the budget's own text of it.
        std::string_view given;
        if (peer) {
            source = given = peer->view();
        } else if (!d.last_tag.empty() && begins_with(text, d.last_tag)) {
            given = d.last_tag;
            source = std::string_view(text).substr(0, given.size());
        } else {
            source = given = sx_log_tag(text);
        }
        verdict = d.budget->take(given, kind, text.size() + sx_log_line_overhead, now);
        // The last source is the same text as before, or held anew (or forgotten) by this line.
        const std::string_view held = d.budget->last_source();
        if (held.data() != given.data())
            d.last_tag = !peer && held == source ? held : std::string_view();
        // A count waits where none did: its teller is told. A notice that fails loses nothing:
        // the count comes with the source's next line, or at exit.
        if (verdict.began_waiting && d.left_out_notice) {
            try {
                d.left_out_notice();
            } catch (...) {
            }
        }
        admission.log = verdict.log;
        if (verdict.left_out != 0) {
            source_size = d.budget->limits().max_source_size;
        } else if (verdict.log) {
            const int state = g_state.load();
            if (state == STATE_SINK) {
                admission.sink = d.sink;
            } else if (state == STATE_BUFFERING && hold) {
                d.buffer.push_back(record_t{level, text});
                admission.held = true;
            }
        }
    }
    if (verdict.left_out != 0)
        tell_left_out(kind, source.substr(0, source_size), false, verdict.left_out, verdict.left_out_bytes);
    return admission;
}

[[gnu::noinline]] admission_t admit_from_peer(std::string_view peer, int level, const std::string& text, bool hold)
{
    const peer_source_t source(sx_log_tag(text), peer);
    return admit_from(&source, level, text, hold);
}

[[gnu::always_inline]] inline admission_t admit(int level, const std::string& text, bool hold)
{
    const std::string_view peer = runtime::logging::peer_scope_t::current();
    return peer.empty() ? admit_from(nullptr, level, text, hold) : admit_from_peer(peer, level, text, hold);
}

// A line to the sink it was admitted to, and its copy to the message hook under the lock.
void write_to(sx_log_t& sink, int level, const std::string& text)
{
    sink.write(level, text);
    if (!sink.has_message_hook())
        return;
    std::lock_guard<std::mutex> guard(log_data().lock);
    sink.call_message_hook(level_line(level, text));
}

// The sink that opened the system log last; only it closes the log again.
std::atomic<const void*> g_syslog_owner{nullptr};

bool parse_int(const char* text, int& out) noexcept
{
    if (!text || !*text)
        return false;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!*p)
        return false;
    long long value = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        if (value > 2147483648LL)
            return false;
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL || value < -2147483648LL)
        return false;
    out = static_cast<int>(value);
    return true;
}

// Whether an entry at the log path is this user's own regular file with one link, the only kind
// the log is appended to where another user may write. Anything else may have been placed there: a symbolic link or a
// second hard link would carry our lines into a file of the planter's choosing, another user's
// file would let its owner read and edit them, and a FIFO would block the open (and, once a
// reader stops reading, every write).
bool is_own_file(const struct stat& st) noexcept
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

void report_line(runtime::file::report_level_t level, const std::string& line)
{
    const int threshold = level == runtime::file::report_level_t::warning ? SX_LOG_WARNING : SX_LOG_ERROR;
    if (sx_log_threshold <= threshold)
        sx_log_write(threshold, line);
}

[[noreturn]] void raise_cannot_create(const std::string& path, int error)
{
    throw boost::filesystem::filesystem_error("Cannot create log", path,
                                              boost::system::error_code(error, boost::system::system_category()));
}

// Links followed from the log's path to the entry it names, at most.
constexpr int max_log_links = 8;

int open_log_file(const std::string& path, const std::string& named, int links);

// Opens the entry at name in a folder nobody but this user (or root) could have put it in, for
// appending as it is, never blocking: it is the administrator's. A regular file is appended to
// whoever owns it; a device, or a FIFO that a reader holds open, is written without blocking (a
// FIFO no one reads fails the open with ENXIO); a link is followed, the entry it leads to judged
// by its own folder; a missing file is created with mode 0600. Nothing there is moved, replaced
// or re-moded. Failures raise "Cannot create log" with the path the settings named.
int open_administrators_entry(const runtime::file::guarded_dir_t& dir, const std::string& name,
                              const std::string& named, int links)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        runtime::fd_holder_t fd(runtime::retry_on_eintr([&] {
            return ::openat(dir.fd(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }));
        if (fd.get() >= 0) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0)
                raise_cannot_create(named, errno);
            // A slow reader of a FIFO costs lines, never the writers' time.
            if (S_ISREG(st.st_mode) && ::fcntl(fd.get(), F_SETFL, O_APPEND) != 0)
                raise_cannot_create(named, errno);
            return fd.release();
        }
        const int error = errno;
        if (error == ENOENT) {
            runtime::fd_holder_t made = dir.create_exclusive(name, 0600);
            if (made.get() < 0)
                continue; // made meanwhile: opened as it is
            if (::fcntl(made.get(), F_SETFL, O_APPEND) != 0)
                raise_cannot_create(named, errno);
            return made.release();
        }
        struct stat st {};
        if (error != ELOOP || ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            raise_cannot_create(named, error);
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(dir.fd(), name.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
            raise_cannot_create(named, length < 0 ? errno : ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(length));
        if (links >= max_log_links)
            raise_cannot_create(named, ELOOP);
        return open_log_file(target[0] == '/' ? target : dir.path_of(target), named, links + 1);
    }
    raise_cannot_create(named, EEXIST);
}

// Opens the log file at path for appending, never blocking. What is at the path is judged by who
// could have put it there (runtime/fs/guarded_dir.hpp): in a folder nobody else could have put it
// in, it is the administrator's and used as it is (open_administrators_entry). Where another user
// could have, it is never followed: this user's own regular file with one link is appended to; a
// missing one is created with mode 0600; any other entry (a link, FIFO, socket, device, another
// user's file or directory, a hard-linked file) is moved aside with Error lines and a new file
// created in its place. This user's own directory, or a file of its own that cannot be opened,
// raises the file-system error "Cannot create log". named is the path the settings give, for the
// error; links counts the links followed to path.
int open_log_file(const std::string& path, const std::string& named, int links)
{
    const auto slash = path.rfind('/');
    // The folder with its trailing slash, so that a folder reached through a link is still used.
    const std::string folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        raise_cannot_create(named, EISDIR);
    try {
        const auto dir = runtime::file::guarded_dir_t::open(folder, 0, "Log", report_line);
        if (!dir.others_may_plant())
            return open_administrators_entry(dir, name, named, links);
        runtime::fd_holder_t fd(runtime::retry_on_eintr([&] {
            return ::openat(dir.fd(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }));
        struct stat st {};
        if (fd.get() >= 0) {
            if (::fstat(fd.get(), &st) != 0)
                raise_cannot_create(named, errno);
            if (is_own_file(st)) {
                if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0)
                    raise_cannot_create(named, errno);
                return fd.release();
            }
            fd.reset();
        } else if (errno != ENOENT) {
            const int error = errno;
            if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                // Our own folder or file that cannot be opened is a fault of the settings.
                if (st.st_uid == ::geteuid() && (S_ISDIR(st.st_mode) || is_own_file(st)))
                    raise_cannot_create(named, error);
                if (S_ISDIR(st.st_mode)) {
                    report_line(runtime::file::report_level_t::error,
                                "Log file is a directory owned by another user (" + std::to_string(st.st_uid) +
                                    "): " + runtime::file::quoted_path(dir.path_of(name)));
                    const std::string kept = dir.move_aside(name, ".untrusted-");
                    report_line(runtime::file::report_level_t::error,
                                "Log file kept as: " + runtime::file::quoted_path(dir.path_of(kept)));
                }
            } else if (errno != ENOENT) {
                raise_cannot_create(named, errno);
            }
        }
        // Created exclusively; whatever is in the way is moved aside first.
        fd = dir.create(name, 0600, "Log file", report_line);
        if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0)
            raise_cannot_create(named, errno);
        return fd.release();
    } catch (const std::system_error& e) {
        raise_cannot_create(named, e.code().value());
    }
}

int open_log_file(const std::string& path) { return open_log_file(path, path, 0); }

} // namespace

sx_log_t::sx_log_t(hook_t message_hook, hook_t located_hook)
    : message_hook_(std::move(message_hook)), located_hook_(std::move(located_hook))
{
}

sx_log_t::~sx_log_t() = default;

void sx_log_t::set_message_hook(hook_t hook) { message_hook_ = std::move(hook); }

void sx_log_t::set_located_hook(hook_t hook) { located_hook_ = std::move(hook); }

void sx_log_t::call_message_hook(const std::string& line) const
{
    if (message_hook_)
        message_hook_(line);
}

void sx_log_t::call_located_hook(const std::string& line) const
{
    if (located_hook_)
        located_hook_(line);
}

sx_syslog_log_t::sx_syslog_log_t(std::string ident, int facility, hook_t message_hook, hook_t located_hook)
    : sx_log_t(std::move(message_hook), std::move(located_hook)), ident_(std::move(ident)), facility_(facility)
{
}

sx_syslog_log_t::~sx_syslog_log_t()
{
    const void* self = this;
    if (g_syslog_owner.compare_exchange_strong(self, nullptr))
        ::closelog();
}

int sx_syslog_log_t::priority(int level) noexcept
{
    if (level < SX_LOG_DEBUG || level > SX_LOG_ERROR)
        return LOG_ERR;
    return 7 - level;
}

void sx_syslog_log_t::open()
{
    ::openlog(ident_.empty() ? nullptr : ident_.c_str(), LOG_PID, facility_);
    g_syslog_owner.store(this);
}

// The text is always an argument of a fixed format, never a format itself.
void sx_syslog_log_t::write(int level, const std::string& text) { ::syslog(priority(level), "%s", text.c_str()); }

void sx_syslog_log_t::write_at(const char* file, int line, const std::string& text)
{
    ::syslog(LOG_ERR, "%s-%d: %s", file ? file : "", line, text.c_str());
}

void sx_syslog_log_t::out_of_memory() noexcept { ::syslog(LOG_ERR, "%s", "Error: Not enough memory"); }

void sx_console_log_t::open() {}

void sx_console_log_t::write(int level, const std::string& text)
{
    std::string line = level_line(level, text);
    line += '\n';
    std::lock_guard<std::mutex> guard(log_data().lock);
    write_text(STDERR_FILENO, line);
}

void sx_console_log_t::write_at(const char* file, int line, const std::string& text)
{
    std::string out = file ? file : "";
    out += '-';
    out += std::to_string(line);
    out += ": ";
    out += text;
    out += '\n';
    std::lock_guard<std::mutex> guard(log_data().lock);
    write_text(STDERR_FILENO, out);
}

void sx_console_log_t::out_of_memory() noexcept
{
    static const char text[] = "Error: Not enough memory\n";
    write_loop(STDERR_FILENO, text, sizeof text - 1);
}

sx_file_log_t::sx_file_log_t(int fd, bool owns_fd, hook_t message_hook, hook_t located_hook)
    : sx_log_t(std::move(message_hook), std::move(located_hook)), fd_(fd), owns_fd_(owns_fd), pid_(::getpid())
{
}

sx_file_log_t::~sx_file_log_t()
{
    if (owns_fd_ && fd_ >= 0)
        ::close(fd_);
}

std::string sx_file_log_t::timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::ostringstream out;
    out.imbue(std::locale());
    out << std::put_time(&local, "%Y-%b-%d %H:%M:%S");
    return out.str();
}

void sx_file_log_t::open() {}

void sx_file_log_t::write(int level, const std::string& text)
{
    std::string line = timestamp();
    line += " [";
    line += std::to_string(pid_);
    line += "] ";
    line += sx_log_level_name(level);
    line += ": ";
    line.reserve(line.size() + text.size() + 1);
    line += text;
    line += '\n';
    std::lock_guard<std::mutex> guard(log_data().lock);
    write_text(fd_, line);
}

void sx_file_log_t::write_at(const char* file, int line, const std::string& text)
{
    std::string out = timestamp();
    out += " [";
    out += file ? file : "";
    out += '-';
    out += std::to_string(line);
    out += "] ";
    out += text;
    out += '\n';
    std::lock_guard<std::mutex> guard(log_data().lock);
    write_text(fd_, out);
}

void sx_file_log_t::out_of_memory() noexcept
{
    static const char text[] = "Error: Not enough memory\n";
    write_loop(fd_, text, sizeof text - 1);
}

namespace {

// One line to the current destination, outside the budget.
void write_line(int level, const std::string& text)
{
    auto& d = log_data();
    for (;;) {
        const int state = g_state.load();
        if (state == STATE_STDERR) {
            if (level >= sx_log_threshold) {
                std::string line = level_line(level, text);
                line += '\n';
                write_text(STDERR_FILENO, line);
            }
            return;
        }
        if (state == STATE_BUFFERING) {
            std::lock_guard<std::mutex> guard(d.lock);
            if (g_state.load() != STATE_BUFFERING)
                continue;
            d.buffer.push_back(record_t{level, text});
            return;
        }
        // A reference keeps the sink alive while it writes, even when another thread replaces it.
        std::shared_ptr<sx_log_t> sink = current_sink();
        if (!sink)
            continue;
        sink->write(level, text);
        std::lock_guard<std::mutex> guard(d.lock);
        if (sink->has_message_hook())
            sink->call_message_hook(level_line(level, text));
        return;
    }
}

} // namespace

// Once the process ends (the stderr state), the budget may be gone already: the last lines go
// unbudgeted, and the flush has told the counts.
void sx_log_write(int level, const std::string& text)
{
    if (g_state.load() == STATE_STDERR) {
        write_line(level, text);
        return;
    }
    const admission_t admission = admit(level, text, true);
    if (!admission.log || admission.held)
        return;
    if (admission.sink)
        write_to(*admission.sink, level, text);
    else
        write_line(level, text);
}

void sx_log_write_at(const char* file, int line, const std::string& text)
{
    std::shared_ptr<sx_log_t> sink;
    if (g_state.load() != STATE_STDERR) {
        admission_t admission = admit(SX_LOG_ERROR, text, false);
        if (!admission.log)
            return;
        sink = std::move(admission.sink);
        // After a count was told, the sink is looked up again.
        if (!sink && g_state.load() == STATE_SINK)
            sink = current_sink();
    }
    const char* name = file ? file : "";
    if (sink) {
        sink->write_at(name, line, text);
        if (!sink->has_located_hook())
            return;
        std::string located = "[";
        located += name;
        located += '-';
        located += std::to_string(line);
        located += "] ";
        located += text;
        std::lock_guard<std::mutex> guard(log_data().lock);
        sink->call_located_hook(located);
        return;
    }
    std::string out = name;
    out += '-';
    out += std::to_string(line);
    out += ": ";
    out += text;
    write_line(SX_LOG_ERROR, out);
}

void sx_log_set_sink(std::shared_ptr<sx_log_t> sink)
{
    if (!sink)
        throw std::invalid_argument("sx_log_set_sink: empty sink");
    auto& d = log_data();
    std::vector<record_t> held;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        std::swap(d.sink, sink);
        // The previous sink is released (by the last holder) once the lock is free.
        d.sink->open();
        if (g_state.load() != STATE_STDERR)
            g_state.store(STATE_SINK);
        held.swap(d.buffer);
    }
    sink.reset();
    // Held lines were taken from the budget when they came.
    for (const auto& record : held) {
        if (record.level >= sx_log_threshold)
            write_line(record.level, record.text);
    }
}

bool sx_log_has_sink()
{
    auto& d = log_data();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.sink != nullptr;
}

std::shared_ptr<sx_log_t> sx_log_console_sink() { return std::make_shared<sx_console_log_t>(); }

void sx_log_out_of_memory() noexcept
{
    if (g_state.load() == STATE_SINK) {
        std::shared_ptr<sx_log_t> sink;
        try {
            sink = current_sink();
        } catch (...) {
        }
        if (sink) {
            sink->out_of_memory();
            return;
        }
    }
    static const char text[] = "Error: Not enough memory\n";
    write_loop(STDERR_FILENO, text, sizeof text - 1);
}

void sx_log_flush_to_stderr()
{
    auto& d = log_data();
    std::vector<record_t> held;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        g_state.store(STATE_STDERR);
        held.swap(d.buffer);
    }
    if (!held.empty()) {
        write_line(SX_LOG_DEBUG, "Flushing log...");
        for (const auto& record : held)
            write_line(record.level, record.text);
    }
    // The counts of windows still open are told too: the last of a burst is not lost at exit.
    std::vector<budget_t::report_t> reports;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        reports = d.budget->take_due(budget_t::clock::time_point::max());
    }
    tell_all(reports);
}

runtime::logging::volume_budget_t::limits_t sx_log_default_budget() noexcept
{
    budget_t::limits_t limits;
    limits.per_source = {budget_t::allowance_t{1000, 256 * 1024}, budget_t::allowance_t{200, 32 * 1024}};
    limits.all_sources = {budget_t::allowance_t{4000, 384 * 1024}, budget_t::allowance_t{400, 48 * 1024}};
    limits.window = std::chrono::seconds(10);
    limits.sources = 256;
    limits.max_source_size = 128;
    return limits;
}

void sx_log_set_budget(const runtime::logging::volume_budget_t::limits_t& limits)
{
    auto budget = std::make_unique<budget_t>(limits, budget_t::guard_t::callers_lock);
    auto& d = log_data();
    std::lock_guard<std::mutex> guard(d.lock);
    d.budget.swap(budget);
    d.last_tag = {};
}

bool sx_log_report_left_out()
{
    if (g_state.load() == STATE_STDERR)
        return false;
    auto& d = log_data();
    std::vector<budget_t::report_t> reports;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        reports = d.budget->take_due(budget_t::coarse_now());
        waiting = d.budget->waiting();
    }
    tell_all(reports);
    return waiting;
}

void sx_log_set_left_out_notice(std::function<void()> notice)
{
    auto& d = log_data();
    std::lock_guard<std::mutex> guard(d.lock);
    d.left_out_notice.swap(notice);
}

const char* sx_log_level_name(int level) noexcept
{
    switch (level) {
    case SX_LOG_DEBUG:
        return "Debug";
    case SX_LOG_INFO:
        return "Info";
    case SX_LOG_NOTICE:
        return "Notice";
    case SX_LOG_WARNING:
        return "Warning";
    case SX_LOG_ERROR:
        return "Error";
    default:
        return "Unknown";
    }
}

int sx_log_level_from_name(const char* name) noexcept
{
    if (!name)
        return SX_LOG_ERROR;
    if (std::strcmp(name, "Debug") == 0)
        return SX_LOG_DEBUG;
    if (std::strcmp(name, "Info") == 0)
        return SX_LOG_INFO;
    if (std::strcmp(name, "Notice") == 0)
        return SX_LOG_NOTICE;
    if (std::strcmp(name, "Warning") == 0)
        return SX_LOG_WARNING;
    return SX_LOG_ERROR;
}

int sx_log_level_from_proto(int level) noexcept
{
    if (level >= zl::LOG_LEVEL_DEBUG && level <= zl::LOG_LEVEL_ERROR)
        return level - 1;
    return SX_LOG_ERROR;
}

int sx_log_syslog_facility(int facility) noexcept
{
    switch (facility) {
    case zl::Log::USER:
        return LOG_USER;
    case zl::Log::MAIL:
        return LOG_MAIL;
    default:
        break;
    }
    if (facility >= zl::Log::LOCAL0 && facility <= zl::Log::LOCAL7)
        return LOG_LOCAL0 + (facility - zl::Log::LOCAL0) * 8;
    return LOG_DAEMON;
}

std::shared_ptr<sx_log_t> sx_log_factory(const zl::Log& settings, sx_log_t::hook_t message_hook,
                                         sx_log_t::hook_t located_hook)
{
    bool hook_from_environment = false;
    if (!message_hook) {
        hook_from_environment = true;
        const char* value = ::getenv("COM_ZELVOR_ADD_LOG_PIPE");
        int fd = -1;
        // Unset, or not a number: no copy, and no hook, so that a line takes no lock for it.
        if (value && parse_int(value, fd)) {
            if (sx_log_threshold == SX_LOG_DEBUG)
                sx_log_write(SX_LOG_DEBUG, "Log Factory: Additional log - " + std::to_string(fd));
            message_hook = [fd](const std::string& line) {
                std::string out = line;
                out += '\n';
                write_text(fd, out);
            };
        } else if (value && sx_log_threshold <= SX_LOG_ERROR) {
            sx_log_write(SX_LOG_ERROR, "Log Factory: Wrong environment variable COM_ZELVOR_ADD_LOG_PIPE");
        }
    }
    if (!located_hook)
        located_hook = message_hook;

    const int type = settings.has_type() ? static_cast<int>(settings.type()) : 0;
    switch (type) {
    case zl::Log::FILE: {
        const int fd = open_log_file(settings.path());
        return std::make_shared<sx_file_log_t>(fd, true, std::move(message_hook), std::move(located_hook));
    }
    case zl::Log::STDERR:
        if (hook_from_environment)
            message_hook = nullptr;
        if (settings.show_timestamp())
            return std::make_shared<sx_file_log_t>(STDERR_FILENO, false, std::move(message_hook));
        return std::make_shared<sx_console_log_t>(std::move(message_hook));
    case zl::Log::SYSLOG:
        return std::make_shared<sx_syslog_log_t>(
            settings.has_ident() ? settings.ident() : std::string(),
            sx_log_syslog_facility(settings.has_facility() ? static_cast<int>(settings.facility()) : 0),
            std::move(message_hook), std::move(located_hook));
    default:
        return nullptr;
    }
}
