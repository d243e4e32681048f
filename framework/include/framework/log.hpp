#pragma once
// The process-wide log: one entry point, messages held in memory until a sink is installed,
// sinks for syslog, a file and standard error.

#include <log.pb.h>

#include <runtime/log/volume_budget.hpp>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Framework levels.
enum : int {
    SX_LOG_DEBUG = 0,
    SX_LOG_INFO = 1,
    SX_LOG_NOTICE = 2,
    SX_LOG_WARNING = 3,
    SX_LOG_ERROR = 4,
};

// The lowest level that is written; callers test it before they format a message.
extern std::atomic<int> sx_log_threshold;

// The base of the log sinks.
class sx_log_t {
public:
    using hook_t = std::function<void(const std::string&)>;

    sx_log_t(hook_t message_hook = {}, hook_t located_hook = {});
    virtual ~sx_log_t();

    sx_log_t(const sx_log_t&) = delete;
    sx_log_t& operator=(const sx_log_t&) = delete;

    virtual void open() = 0;
    virtual void write(int level, const std::string& text) = 0;
    virtual void write_at(const char* file, int line, const std::string& text) = 0;
    // Must not allocate.
    virtual void out_of_memory() noexcept = 0;

    void set_message_hook(hook_t hook);
    void set_located_hook(hook_t hook);
    void call_message_hook(const std::string& line) const;
    void call_located_hook(const std::string& line) const;
    // Whether a hook was given: without one, no hook line is made (and a call does nothing).
    bool has_message_hook() const noexcept { return static_cast<bool>(message_hook_); }
    bool has_located_hook() const noexcept { return static_cast<bool>(located_hook_); }

private:
    hook_t message_hook_;
    hook_t located_hook_;
};

// syslog with an ident (none when empty) and a facility.
class sx_syslog_log_t : public sx_log_t {
public:
    sx_syslog_log_t(std::string ident, int facility, hook_t message_hook = {}, hook_t located_hook = {});
    ~sx_syslog_log_t() override;

    void open() override;
    void write(int level, const std::string& text) override;
    void write_at(const char* file, int line, const std::string& text) override;
    void out_of_memory() noexcept override;

    // The syslog priority of a framework level: Debug 7 .. Error 3; out of range gives 3.
    static int priority(int level) noexcept;

private:
    std::string ident_;
    int facility_;
};

// Standard error, "Level: text" lines.
class sx_console_log_t : public sx_log_t {
public:
    using sx_log_t::sx_log_t;

    void open() override;
    void write(int level, const std::string& text) override;
    void write_at(const char* file, int line, const std::string& text) override;
    void out_of_memory() noexcept override;
};

// A descriptor, time-stamped lines with the process id.
class sx_file_log_t : public sx_log_t {
public:
    sx_file_log_t(int fd, bool owns_fd, hook_t message_hook = {}, hook_t located_hook = {});
    ~sx_file_log_t() override;

    void open() override;
    void write(int level, const std::string& text) override;
    void write_at(const char* file, int line, const std::string& text) override;
    void out_of_memory() noexcept override;

    // Local time at whole seconds: 2026-Dec-16 04:05:06.
    static std::string timestamp();

private:
    int fd_;
    bool owns_fd_;
    int pid_;
};

void sx_log_write(int level, const std::string& text);
void sx_log_write_at(const char* file, int line, const std::string& text);

// The log lines of one component, each after the component's prefix ("[Connector] ", or none),
// written when its level reaches the threshold. A callable text is asked for only then.
class sx_component_log_t {
public:
    constexpr explicit sx_component_log_t(const char* prefix = "") noexcept : prefix_(prefix) {}

    static bool enabled(int level) noexcept { return level >= sx_log_threshold.load(std::memory_order_relaxed); }

    template <class Text> void operator()(int level, Text&& text) const
    {
        if (!enabled(level))
            return;
        if constexpr (std::is_invocable_v<Text>)
            sx_log_write(level, prefix_ + std::string(text()));
        else
            sx_log_write(level, prefix_ + std::string(std::forward<Text>(text)));
    }

private:
    const char* prefix_;
};
// Installs a sink (not empty) and replays the held messages that reach the threshold.
void sx_log_set_sink(std::shared_ptr<sx_log_t> sink);
bool sx_log_has_sink();
std::shared_ptr<sx_log_t> sx_log_console_sink();
void sx_log_out_of_memory() noexcept;
// The at-exit handler: from now on messages go to standard error.
void sx_log_flush_to_stderr();

// The log's volume budget: every line of sx_log_write and sx_log_write_at, whatever the sink (and
// its copy to the extra descriptor), is taken from the budget of its source: the line's tag (the
// leading "[Name]" of its text, none for a text without one) and the peer of the calling thread's
// runtime::logging::peer_scope_t, when there is one. Lines past it are left out and counted; each
// count is told once, in one line per source, kind and window ("Log budget: N lines (B bytes) left
// out: SOURCE" at Warning; "N lines at Error (B bytes)" at Error): before the source's next line,
// or by sx_log_report_left_out once the window is over, and at exit whatever is left.
//
// The default, far above what the agent writes at Debug, is sx_log_default_budget(): per source and
// 10 s 1,000 lines and 256 KiB below Error and, apart, 200 lines and 32 KiB at Error and above; all
// sources together 4,000 lines and 384 KiB, and 400 lines and 48 KiB; 256 sources held, each cut to
// 128 bytes. A line's bytes are its text and sx_log_line_overhead (the file sink's time stamp,
// process id and level). So whatever peers send, the log grows by at most about 3.5 MiB a minute.
inline constexpr std::size_t sx_log_line_overhead = 32;
runtime::logging::volume_budget_t::limits_t sx_log_default_budget() noexcept;
// Replaces the budget (counts not yet told are dropped); a default-made limits_t bounds nothing.
void sx_log_set_budget(const runtime::logging::volume_budget_t::limits_t& limits);
// Writes the count line of every window that is over with lines left out; true while counts of
// windows not over yet still wait. Any thread; the agent calls it on a timer of its event loop,
// armed only while counts wait.
bool sx_log_report_left_out();
// Called when a line is left out while no count waited to be told, so that whoever tells the
// counts (sx_log_report_left_out) can arm its timer again. It runs on the thread that logs, under
// the log's lock: it must not log (it hands the work to an event loop). Empty: none.
void sx_log_set_left_out_notice(std::function<void()> notice);
// The source of a text in the budget: its leading "[Name]" (up to 64 bytes), or empty; a part of
// the text. Only the tag's room is searched: a long line without one costs no more than a short one.
inline std::string_view sx_log_tag(std::string_view text) noexcept
{
    constexpr std::size_t max_tag_size = 64;
    if (text.empty() || text[0] != '[')
        return {};
    const std::size_t room = text.size() < max_tag_size ? text.size() : max_tag_size;
    const void* end = std::memchr(text.data() + 1, ']', room - 1);
    if (!end)
        return {};
    return text.substr(0, static_cast<std::size_t>(static_cast<const char*>(end) - text.data()) + 1);
}

const char* sx_log_level_name(int level) noexcept;
int sx_log_level_from_name(const char* name) noexcept;
int sx_log_level_from_proto(int level) noexcept;
// The syslog facility of a zl::Log facility number.
int sx_log_syslog_facility(int facility) noexcept;

// A sink for the settings; empty for a destination that is not built here (AUTO).
std::shared_ptr<sx_log_t> sx_log_factory(const zl::Log& settings, sx_log_t::hook_t message_hook = {},
                                         sx_log_t::hook_t located_hook = {});
