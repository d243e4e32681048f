// Named runtime threads ("light-weight processes"), thread groups, the
// collector of finished group threads and the registry of runtime threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/log/logging.hpp"
#include "runtime/sys/current_thread.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime {

// A named POSIX thread that runs one body; joinable when made in a group.
class lwp_t : public virtual runnable_t {
public:
    ~lwp_t() override;
    // Waits up to timeout ticks (INT64_MAX = forever) for the thread to end.
    // True when joined (also when joined before); false on time-out, and with
    // errno EINVAL for a detached thread.  Raises BUG_exception "joining self".
    virtual bool join(std::int64_t timeout) = 0;

protected:
    lwp_t() = default;
};

// The process-wide callable that every runtime thread runs as its last act
// (empty at start; the cryptography code installs one).
void set_thread_exit_hook(std::function<void()> hook);

namespace lwp {

using body_t = std::function<void()>;
// Returns the kind text of a thread ("tgc", "log"); may be empty.
using kind_function_t = std::function<const char*()>;

// A handle of a thread group: the group's threads are named after its tag and
// a running number, and are joined when the last handle goes.
class group_t {
public:
    struct record;

    struct statistics_t {
        std::uint32_t running = 0;
        std::uint32_t total = 0;  // running + finished
        std::int64_t user = 0;    // CPU ticks
        std::int64_t system = 0;  // CPU ticks
        std::uint64_t reads = 0;  // read system calls
        std::uint64_t writes = 0; // write system calls
    };

    // Finds the group of that tag or makes it (an existing group keeps its description).
    group_t(const lstr_t& tag, const lstr_t& description);
    group_t(const group_t& other) noexcept;
    group_t& operator=(const group_t& other) noexcept;
    ~group_t();

    // Joins every running thread of the group, waiting forever for each.
    void join_all() const;
    const std::string& tag() const noexcept;
    const std::string& description() const noexcept;
    statistics_t statistics() const;

    // Calls f once for every group.
    static void for_each(const std::function<void(const group_t&)>& f);

    record* get() const noexcept { return record_; }

private:
    explicit group_t(record* r) noexcept;
    record* record_;
};

// Joinable thread in a group (named "<tag>:<n>").
std::shared_ptr<lwp_t> make(const group_t& group, body_t body, kind_function_t kind = kind_function_t());
// Detached thread with the given name (a null name raises std::logic_error).
std::shared_ptr<lwp_t> make(const char* name, body_t body, kind_function_t kind = kind_function_t());

// The runtime's two static groups: "tgc" ("Threads garbage collector") and
// "log" ("Async logger"); made on first use, joined at exit.
group_t& tgc_group();
group_t& log_group();

// The thread collector: joins finished group threads in the background.
void gc_start();
void gc_stop();
// Number of threads the collector has joined.
std::uint64_t collected_count() noexcept;

} // namespace lwp

// The registry of runtime thread objects.
// One text per registered thread: kind, "#", "%06lu/%06lu" of process and
// thread id, a blank and the name (quoted when it contains a blank).
void running_list(std::vector<std::string>& out);
void for_each_running(const std::function<void(runnable_t&)>& f);
// "There %s %lu running thread%s (%u system)" and "Threads: %s" lines.
void log_running_threads(logging::log_key_t key);

} // namespace runtime
