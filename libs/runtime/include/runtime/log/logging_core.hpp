// The runtime's log service: levels and subsystems, the level settings of a
// target, the message record and the base class of every target, and the
// process-wide controller's operations.  Call sites need only logging.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log/logging.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/time/time.hpp"

namespace runtime {
// "" when the number's text is exactly "1", else "s".
const char* plural_s_text(const lstr_t& number) noexcept;
} // namespace runtime

namespace runtime::logging {

// Long name ("CRIT" .. "DEBUG3", "DISABLED") and three-letter tag ("FTL" .. "db3", "unk").
lstr_t level_name(level_t level) noexcept;
lstr_t level_tag(level_t level) noexcept;
// The process-wide tags of levels 1 to 5 (the syslog target compares with them).
extern const lstr_t tag_crit, tag_error, tag_warning, tag_notice, tag_info;

// Matching words, ignoring case: an exact word wins, else a unique prefix.
bool find_level(const lstr_t& word, level_t& level);
bool find_subsystem(const lstr_t& name, subsystem_id_t& id);
// find_level, else raises logger_create_exception
// "invalid level '%.*s' in pair '%.*s' in specification '%s'".
level_t parse_level(const lstr_t& word, const lstr_t& pair, const char* specification);

namespace impl {

// A spin lock that makes and releases its storage.
class spin_t {
public:
    spin_t() { lock_.init(); }
    ~spin_t() { lock_.destroy(); }
    spin_t(const spin_t&) = delete;
    spin_t& operator=(const spin_t&) = delete;
    runtime::spinlock_t& get() noexcept { return lock_; }

private:
    runtime::spinlock_t lock_;
};

// The level settings of one target.
class control {
public:
    explicit control(const char* specification = nullptr);
    virtual ~control();
    control(const control&) = delete;
    control& operator=(const control&) = delete;

    // Adds the settings of a specification (the first setting of a name wins).
    void parse(const char* text);
    // Forgets every setting and answer, then parses.
    void reset(const char* text);
    // The key when these settings accept it, else 0 (cached).
    log_key_t accepts(log_key_t key);
    // Sets (replaces) one subsystem's level.
    void set_level(subsystem_id_t id, level_t level);
    // Moves a pending name (ignoring case) into the levels under its new id.
    void resolve_pending(const std::string& name, subsystem_id_t id);

    // "Name:LEVEL,..." of the settings ("ALL:DISABLED" when there are none).
    std::string to_string();
    // Copies the other's levels, keeping the higher level where both have one.
    void merge(control& other);
    // Empties both maps.
    void clear();

    // Diagnostics.
    std::size_t known_answers() const noexcept;
    unsigned char answer(log_key_t key) const noexcept;
    bool has_settings();
    void pending_names(std::set<std::string>& out);
    void reset_answers() noexcept;

private:
    void parse_locked(const char* text);

    spin_t lock_;
    std::map<std::string, std::uint8_t> pending_;
    std::map<subsystem_id_t, std::uint8_t> levels_;
    unsigned char answers_[8192];
};

} // namespace impl

// Base of every log target.
class logger : public impl::control {
public:
    // One message record, made once per printed message and shared by all targets.
    class param {
    public:
        param(std::string text, std::uint64_t number, log_key_t key, const runtime::localtime_t& time);
        param(const param&) = delete;
        param& operator=(const param&) = delete;

        // The line of this record with or without the time stamp and header;
        // built on demand and kept for reuse (a time stamp is only added or
        // taken away).
        const std::string& format_line(bool with_time, bool with_header);
        // The line with the header and without the time stamp, which repeat
        // folding compares; valid until the line is formatted again.
        std::string_view folding_form();

        std::string subsystem;
        lstr_t tag;
        lstr_t text;
        std::string thread_name;
        std::string line;
        runtime::localtime_t time;
        std::uint64_t tid = 0;
        std::uint64_t number = 0;
        log_key_t key = 0;
        bool line_with_time = false;
        bool line_with_header = false;
        std::size_t time_length = 0; // of the stamp and its blank in front of `line`
        std::string storage;
    };

    logger(const char* specification, bool on_stderr);
    ~logger() override;

    // Writes one record (only records whose key this target accepts).
    virtual void message(param& record) = 0;
    // The target's URL text.
    virtual std::string name() = 0;

    bool on_stderr() const noexcept { return on_stderr_; }
    bool with_time() const noexcept { return with_time_; }
    bool with_header() const noexcept { return with_header_; }
    std::uint64_t messages() const noexcept { return __atomic_load_n(&messages_, __ATOMIC_RELAXED); }

protected:
    bool with_time_ = false;
    bool with_header_ = true;

private:
    friend struct controller_access;
    bool on_stderr_;
    impl::spin_t last_lock_;
    std::string last_line_;
    std::uint64_t messages_ = 0;
    std::atomic<std::uint32_t> repeats_{1};
};

// The layout of one line (see logger::param::format_line).
const std::string& format_line(logger::param& record, bool with_time, bool with_header);

// Observers of target failures.
namespace error {
class if_notify_t {
public:
    virtual ~if_notify_t() = default;
    // Kind 0: a target failed to write; kind 1: a file target's maintenance failed.
    virtual void notify(std::uint32_t kind, const lstr_t& text) = 0;
};
} // namespace error

// Targets.
void add_logger(const std::shared_ptr<logger>& target);
bool remove_logger(logger* target);
void remove_all_targets();
// A copy of the current target list.
std::vector<std::shared_ptr<logger>> targets();

// Switches.
void set_repeat_suppression(bool on);
bool get_repeat_suppression();
void set_verbose_repeats(bool on);
void set_program_name(const std::string& name);
std::string program_name();
void advance_mark();

// Notifications.
void post_notification(std::uint32_t kind, const std::string& text);
void post_write_failure(const std::string& text);
void post_maintenance_failure(const std::string& text);
void add_observer(const std::weak_ptr<error::if_notify_t>& observer);
void remove_observer(const std::weak_ptr<error::if_notify_t>& observer);

// A failure of a target's own maintenance: written now as (Logger, ERROR) and
// posted as notification kind 1.
void report_error(const std::string& text);
// Builds a (Logger, ERROR) record with the given time and writes or queues it,
// whatever the logging-off flag.
void write_error_record(const std::string& text, const runtime::localtime_t& time);

// The re-creation gap of file targets in seconds (ZLVSRD_LOG_RECREATE_GAP, default 5).
std::uint32_t recreate_gap() noexcept;

// Start-up: sets up the controller with its default standard-error target,
// the subsystem tree and the switches (idempotent; every entry point of the
// log service calls it on first use).  The exit handler is registered here.
void startup();
// The exit handler: switches logging off, stops the writer, removes the targets.
void shutdown();

// The asynchronous writer, statistics and listings.
void start_async(std::int32_t capacity);
void stop();
// The writer alone: what it holds is written and it ends (stop also names the subsystems still
// unknown).
void stop_async();
void join_threads();
void list_subsystems(log_key_t key);
namespace utils {
void show_logs(log_key_t key);
}
void enumerate_targets(const std::function<void(const lstr_t& name, const lstr_t& level, std::uint64_t answers,
                                                std::uint64_t messages)>& callback);
void enumerate_subsystems(
    const std::function<void(subsystem_id_t id, const std::string& name, const std::string& ancestors)>& callback);
void enumerate_answers(
    const std::function<void(const std::string& target, subsystem_id_t id, const std::string& subsystem, level_t level,
                             const lstr_t& tag, bool yes)>& callback);

} // namespace runtime::logging
