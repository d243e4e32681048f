#pragma once
// The process-wide log: one entry point, messages held in memory until a sink is installed,
// sinks for syslog, a file and standard error.

#include <log.pb.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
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

const char* sx_log_level_name(int level) noexcept;
int sx_log_level_from_name(const char* name) noexcept;
int sx_log_level_from_proto(int level) noexcept;
// The syslog facility of a zl::Log facility number.
int sx_log_syslog_facility(int facility) noexcept;

// A sink for the settings; empty for a destination that is not built here (AUTO).
std::shared_ptr<sx_log_t> sx_log_factory(const zl::Log& settings, sx_log_t::hook_t message_hook = {},
                                         sx_log_t::hook_t located_hook = {});
