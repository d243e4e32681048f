// Named runtime threads, thread groups, the collector and the thread registry.
#include "runtime/sys/thread.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging_core.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/sys/process_stats.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/text/format.hpp"

namespace runtime {

namespace {

// ---------------------------------------------------------------- registry

struct runnable_registry_t {
    logging::impl::spin_t lock;
    // Not owned. A thread_impl enters itself when constructed and leaves in its destructor, under
    // the same lock, so a pointer found here under the lock can be used.
    std::vector<runnable_t*> entries;
};

runnable_registry_t& runnable_registry()
{
    // Never freed, so threads and destructors that run late in the process exit still find it.
    static auto* registry = new runnable_registry_t;
    return *registry;
}

// An object already listed is moved to the end instead of being listed twice. A failure is logged
// and not passed on: the thread still runs but is missing from the reports. The guard has released
// the spin lock before the handler logs.
void registry_add(runnable_t* r)
{
    try {
        auto& reg = runnable_registry();
        runtime::spinlock_guard_t guard(reg.lock.get());
        for (auto it = reg.entries.begin(); it != reg.entries.end(); ++it)
            if (*it == r) {
                reg.entries.erase(it);
                break;
            }
        reg.entries.push_back(r);
    } catch (const std::exception& e) {
        if (auto key = logging::is_enabled(logging::subsystems::process, logging::levels::error))
            logging::print(key, "%s: Adding self failed because of %s", r->name.c_str(), e.what());
    }
}

// Called from a destructor and marked noexcept, so even a failure while logging has to be
// swallowed here.
void registry_remove(runnable_t* r) noexcept
{
    try {
        auto& reg = runnable_registry();
        runtime::spinlock_guard_t guard(reg.lock.get());
        for (auto it = reg.entries.begin(); it != reg.entries.end(); ++it)
            if (*it == r) {
                reg.entries.erase(it);
                break;
            }
    } catch (const std::exception& e) {
        try {
            if (auto key = logging::is_enabled(logging::subsystems::process, logging::levels::error))
                logging::print(key, "%s: Removing self failed because of %s", r->name.c_str(), e.what());
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------- exit hook

std::mutex g_hook_mutex;
// Null until a hook is first set. Guarded by g_hook_mutex.
std::function<void()>* g_exit_hook = nullptr;

// Copies the hook under the mutex and calls the copy without it, so a slow hook does not hold up
// other threads and a hook may itself call set_thread_exit_hook. What it throws is dropped.
void run_exit_hook()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(g_hook_mutex);
        if (g_exit_hook)
            hook = *g_exit_hook;
    }
    if (hook) {
        try {
            hook();
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------- settings

// ZLVSRD_THREAD_STACK_SIZE as the start-up read it.
std::size_t thread_stack_size() { return static_cast<std::size_t>(runtime::switches().thread_stack_size); }

using setname_t = int (*)(pthread_t, const char*);

// Looked up at run time, once. The result is null where the C library has no such function, which
// the caller has to check.
setname_t thread_setname()
{
    static const setname_t function = reinterpret_cast<setname_t>(::dlsym(RTLD_DEFAULT, "pthread_setname_np"));
    return function;
}

} // namespace

// Replaces the hook for threads that end from now on. An empty function switches it off, as
// run_exit_hook tests for that.
void set_thread_exit_hook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    if (!g_exit_hook)
        g_exit_hook = new std::function<void()>;
    *g_exit_hook = std::move(hook);
}

lwp_t::~lwp_t() = default;

namespace lwp {

// ---------------------------------------------------------------- groups

class thread_impl;

// State shared by all group_t handles with the same tag. The lock covers the thread list and the
// counters; finished threads leave their CPU times and I/O counts in the totals. The record
// outlives its last handle, so a later handle with that tag continues with the same numbers.
struct group_t::record {
    std::string tag;
    std::string description;
    // Strong references: a thread stays alive here until finished_step or a failed start takes it
    // out.
    std::list<std::shared_ptr<thread_impl>> threads;
    logging::impl::spin_t lock;
    // Numbers the thread names. A failed start does not give its number back, so statistics does
    // not use it as a total.
    std::uint32_t started = 0;
    std::uint32_t finished = 0;
    std::int64_t user = 0;
    std::int64_t system = 0;
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    // Counts handles, not threads. When it falls to zero, the group's threads are joined.
    std::atomic<std::uint32_t> references{0};
};

namespace {

struct group_registry_t {
    logging::impl::spin_t lock;
    // Records are added and not removed, which lets for_each use the pointers after it has let go
    // of the lock.
    std::map<std::string, group_t::record*> groups;
};

group_registry_t& group_registry()
{
    static auto* registry = new group_registry_t;
    return *registry;
}

// ---------------------------------------------------------------- collector

struct gc_t;
std::mutex g_gc_mutex;
std::shared_ptr<gc_t> g_gc;
// A plain integer, but changed and read through atomic builtins.
std::uint64_t g_collected = 0;

// Returns a counted copy, so the collector stays alive for the caller even if gc_stop or gc_start
// replaces it meanwhile.
std::shared_ptr<gc_t> current_gc()
{
    std::lock_guard<std::mutex> guard(g_gc_mutex);
    return g_gc;
}

} // namespace

// The only concrete runtime thread.
class thread_impl : public lwp_t {
public:
    thread_impl(body_t body, kind_function_t kind, group_t::record* group)
        : body_(std::move(body)), kind_(std::move(kind)), group_(group)
    {
        join_event_.make(false, true);
        registry_add(this);
    }
    ~thread_impl() override
    {
        // Leaves the registry while the members still exist, because running_list may call kind(),
        // which reads them.
        registry_remove(this);
        // A group thread that nobody joined releases its system resources itself.
        if (handle_ != 0 && !joined())
            ::pthread_detach(handle_);
    }

    // An empty or null text from the function falls back to "thr" for a joinable group thread and
    // "lwp" for one without a handle.
    const char* kind() const override
    {
        if (kind_) {
            const char* text = kind_();
            if (text && *text)
                return text;
        }
        return handle_ != 0 ? "thr" : "lwp";
    }

    // Returns true once the thread is joined, also on repeated calls, and false on a time-out. A
    // thread without a handle gives false with errno EINVAL, and joining oneself raises an
    // exception.
    bool join(std::int64_t timeout) override
    {
        if (__atomic_load_n(&joined_, __ATOMIC_ACQUIRE))
            return true;
        if (handle_ == 0) {
            errno = EINVAL;
            return false;
        }
        if (pthread_equal(handle_, pthread_self()))
            exceptions_namespace::raise_BUG_exception("joining self");
        if (!join_event_.wait(timeout))
            return false;
        // Several callers may get past the event together, but pthread_join may be called just
        // once per thread. The flag is therefore tested again under the mutex.
        std::lock_guard<std::mutex> guard(join_mutex_);
        if (!__atomic_load_n(&joined_, __ATOMIC_ACQUIRE)) {
            ::pthread_join(handle_, nullptr);
            __atomic_store_n(&joined_, true, __ATOMIC_RELEASE);
        }
        self_.reset();
        return true;
    }

    bool joined() const noexcept { return __atomic_load_n(&joined_, __ATOMIC_ACQUIRE); }

    static void* entry(void* argument);
    void start(const std::shared_ptr<thread_impl>& handle);

private:
    void finished_step(std::shared_ptr<thread_impl> reference);

    body_t body_;
    kind_function_t kind_;
    // The thread's reference to itself, set by start and taken over by entry. It keeps the object
    // alive in between even if the creator drops its handle at once.
    std::shared_ptr<thread_impl> self_;
    runtime::event_t join_event_;
    // Stays 0 for a thread without a group. Such a thread is created detached and cannot be
    // joined.
    pthread_t handle_ = 0;
    bool joined_ = false;
    std::mutex join_mutex_;
    group_t::record* group_;
    // Set when the set-up in entry fails. The body is then left out, but the closing steps still
    // run, so a joiner is not left waiting.
    bool skip_ = false;
};

namespace {

// Joins group threads that nobody else joined. finished_step puts ending threads on the list, and
// run, on the collector's own thread, works it off. The mutex guards the list and the stopping
// flag.
struct gc_t {
    std::shared_ptr<lwp_t> thread;
    runtime::mutex_t mutex;
    std::list<std::shared_ptr<thread_impl>> finished;
    runtime::condvar_t condition{true, false};
    bool stopping = false;
    bool stopped = false;
    bool log = true;

    void run()
    {
        runtime::mutex_guard_t guard(mutex);
        // Reads stopping before and after the wait. A stop during the wait makes the current pass
        // the last one, yet the list is still worked off before the loop ends.
        for (bool last = false; !last;) {
            // A stop that came before this pass still gets the list joined.
            last = stopping;
            // Only stop notifies the condition, so finished threads are usually picked up when the
            // 5 seconds are over.
            if (!last)
                condition.timed_wait(mutex, 5 * runtime::ticks_per_second);
            last = last || stopping;
            for (auto& t : finished) {
                // Each thread has its own try, so one failed join does not keep the rest from
                // being handled.
                try {
                    if (t->joined())
                        continue;
                    if (log)
                        if (auto key = logging::is_enabled(logging::subsystems::process, logging::levels::debug3))
                            logging::print(key, "Collecting not joined thread \"%s\"", t->name.c_str());
                    // The thread set its join event before it was put on this list, so the wait
                    // does not depend on its body.
                    t->join(runtime::ticks_per_second);
                    __atomic_add_fetch(&g_collected, 1, __ATOMIC_SEQ_CST);
                } catch (...) {
                }
            }
            // Drops the list's references, which may destroy thread objects here.
            finished.clear();
        }
        guard.release();
        if (log)
            if (auto key = logging::is_enabled(logging::subsystems::process, logging::levels::trace))
                logging::print(key, "Total %s threads collected",
                               std::to_string(__atomic_load_n(&g_collected, __ATOMIC_SEQ_CST)).c_str());
    }

    // Sets the flag under the mutex but joins without it, because run needs the mutex to finish
    // its last pass.
    void stop()
    {
        {
            runtime::mutex_guard_t guard(mutex);
            stopping = true;
            condition.notify();
        }
        if (thread)
            thread->join(INT64_MAX);
        stopped = true;
    }

    // For a collector that was replaced and not stopped by gc_stop. Its thread works on a raw
    // pointer to this object, so it must be joined before the memory goes.
    ~gc_t()
    {
        if (!stopped) {
            log = false;
            try {
                stop();
            } catch (...) {
            }
        }
    }
};

} // namespace

// Holds start_lock until the handles are stored. The new thread takes the same lock first in
// entry, so it cannot see a half-filled object.
void thread_impl::start(const std::shared_ptr<thread_impl>& handle)
{
    runtime::spinlock_guard_t guard(start_lock);
    self_ = handle;
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM);
    ::pthread_attr_setstacksize(&attributes, thread_stack_size());
    if (group_ == nullptr)
        ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread = 0;
    const int rc = ::pthread_create(&thread, &attributes, &thread_impl::entry, this);
    ::pthread_attr_destroy(&attributes);
    // The reference to itself must go, or the object would never be freed. The error comes from
    // the return value, as pthread functions do not set errno.
    if (rc != 0) {
        posix_handle = -1;
        self_.reset();
        guard.release();
        exceptions_namespace::raise_lwp_exception("unable to create LWP \"%s\" because of %s", name.c_str(),
                                                  runtime::errno_text(rc).c_str());
    }
    posix_handle = static_cast<std::int64_t>(thread);
    handle_ = group_ != nullptr ? thread : 0;
}

// Runs set-up, body, exit hook, join event and group accounting in this order. Exceptions are
// caught at each step, since one that left the function would end the process.
void* thread_impl::entry(void* argument)
{
    auto* self = static_cast<thread_impl*>(argument);
    self->start_lock.lock();
    std::shared_ptr<thread_impl> keep;
    try {
        self->attach();
        keep = std::move(self->self_);
        // Linux takes names of up to 15 characters and refuses longer ones. The result is ignored,
        // so such a thread keeps the name it inherited.
        if (auto setname = thread_setname())
            setname(pthread_self(), self->name.c_str());
    } catch (...) {
        self->skip_ = true;
        if (!keep)
            keep = std::move(self->self_);
    }
    self->start_lock.unlock();
    if (!self->skip_) {
        try {
            self->body_();
        } catch (...) {
        }
    }
    // Releases what the body captured before the join event is set, so those objects are let go by
    // the time join returns.
    self->body_ = nullptr;
    self->start_lock.lock();
    // The hook comes before the event, so whoever joins the thread can rely on the hook being
    // done.
    run_exit_hook();
    self->join_event_.set();
    self->start_lock.unlock();
    if (self->group_ != nullptr) {
        try {
            self->finished_step(std::move(keep));
        } catch (...) {
        }
    }
    // Without a group the thread's own reference goes here.
    keep.reset();
    return nullptr;
}

// Reads the thread's own counters while it still exists. Leaving the list and adding to the totals
// happen under one lock, so statistics sees the thread either as running or as finished.
void thread_impl::finished_step(std::shared_ptr<thread_impl> reference)
{
    std::int64_t user = 0, system = 0;
    std::uint64_t reads = 0, writes = 0;
    thread_cpu_times(this, user, system);
    thread_io_calls(this, reads, writes);
    runtime::spinlock_guard_t guard(group_->lock.get());
    for (auto it = group_->threads.begin(); it != group_->threads.end(); ++it)
        if (it->get() == this) {
            // Drops the list's reference; the parameter still keeps the object alive for the steps
            // below.
            group_->threads.erase(it);
            break;
        }
    ++group_->finished;
    group_->user += user;
    group_->system += system;
    group_->reads += reads;
    group_->writes += writes;
    // With no collector, or one that is stopping, the reference is not passed on. If it was the
    // last one, the destructor then detaches the thread.
    if (auto gc = current_gc()) {
        runtime::mutex_guard_t gc_guard(gc->mutex);
        if (!gc->stopping)
            gc->finished.push_back(reference);
    }
    // The lock is released first, because dropping the reference may run the destructor.
    guard.release();
    reference.reset();
}

// ---------------------------------------------------------------- make

namespace {

// A group thread is named from the tag and the next number, such as "tgc:1"; a thread without a
// group needs a name from the caller. If the start fails, the list entry is removed and the
// exception passed on.
std::shared_ptr<lwp_t> make_thread(group_t::record* group, const char* name, body_t body, kind_function_t kind)
{
    if (group == nullptr && name == nullptr)
        throw std::logic_error("thread name is null");
    auto thread = std::make_shared<thread_impl>(std::move(body), std::move(kind), group);
    if (group != nullptr) {
        std::uint32_t n;
        {
            runtime::spinlock_guard_t guard(group->lock.get());
            // Listed before it starts, so that even a very short thread finds its entry in
            // finished_step.
            group->threads.push_back(thread);
            n = ++group->started;
        }
        thread->name = group->tag + ":" + std::to_string(n);
    } else {
        thread->name = name;
    }
    try {
        thread->start(thread);
    } catch (...) {
        if (group != nullptr) {
            runtime::spinlock_guard_t guard(group->lock.get());
            group->threads.remove(thread);
        }
        throw;
    }
    return thread;
}

} // namespace

std::shared_ptr<lwp_t> make(const group_t& group, body_t body, kind_function_t kind)
{
    return make_thread(group.get(), nullptr, std::move(body), std::move(kind));
}

std::shared_ptr<lwp_t> make(const char* name, body_t body, kind_function_t kind)
{
    return make_thread(nullptr, name, std::move(body), std::move(kind));
}

// ---------------------------------------------------------------- group handles

group_t::group_t(record* r) noexcept : record_(r) { record_->references.fetch_add(1); }

// Finds the record by tag or creates it. The description is kept from the first handle; a later
// one with the same tag does not change it.
group_t::group_t(const lstr_t& tag, const lstr_t& description)
{
    auto& reg = group_registry();
    runtime::spinlock_guard_t guard(reg.lock.get());
    auto& slot = reg.groups[tag.str()];
    if (slot == nullptr) {
        slot = new record;
        slot->tag = tag.str();
        slot->description = description.str();
    }
    record_ = slot;
    record_->references.fetch_add(1);
}

group_t::group_t(const group_t& other) noexcept : record_(other.record_) { record_->references.fetch_add(1); }

group_t& group_t::operator=(const group_t& other) noexcept
{
    if (record_ != other.record_) {
        // The copy takes the new reference, and after the swap its destructor gives up the old
        // one. If that was the last, the assignment waits for the old group's threads.
        group_t copy(other);
        std::swap(record_, copy.record_); // the copy drops the old reference
    }
    return *this;
}

group_t::~group_t()
{
    // fetch_sub returns the value before the step, so 1 marks the last handle. The threads are
    // then joined, and failures are logged because a destructor must not throw.
    if (record_->references.fetch_sub(1) != 1)
        return;
    try {
        join_all();
    } catch (const std::exception& e) {
        try {
            if (auto key = logging::is_enabled(logging::subsystems::process, logging::levels::error)) {
                const std::string text = "Unable to join thread group " + record_->tag + " (" + record_->description +
                    ") because of " + exceptions::impl::exception_text(e);
                pretty_print_exception(nullptr, 2, 0, key, text.c_str(), nullptr, &e);
            }
        } catch (...) {
        }
    } catch (...) {
        try {
            if (auto key = logging::is_enabled(logging::subsystems::process, logging::levels::error)) {
                const std::string text = "Unable to join thread group " + record_->tag + " (" + record_->description +
                    ") because of general error";
                auto stack = exceptions::impl::capture_callstack(0);
                pretty_print_exception(stack.get(), 0, 0, key, text.c_str(), nullptr, nullptr);
            }
        } catch (...) {
        }
    }
}

// Joins from a copy without holding the lock, because an ending thread needs that lock in
// finished_step. Threads added after the copy are not waited for.
void group_t::join_all() const
{
    std::vector<std::shared_ptr<thread_impl>> copy;
    {
        runtime::spinlock_guard_t guard(record_->lock.get());
        copy.assign(record_->threads.begin(), record_->threads.end());
    }
    for (auto& t : copy)
        t->join(INT64_MAX);
}

const std::string& group_t::tag() const noexcept { return record_->tag; }
const std::string& group_t::description() const noexcept { return record_->description; }

group_t::statistics_t group_t::statistics() const
{
    statistics_t s;
    std::vector<std::shared_ptr<thread_impl>> running;
    {
        runtime::spinlock_guard_t guard(record_->lock.get());
        running.assign(record_->threads.begin(), record_->threads.end());
        s.user = record_->user;
        s.system = record_->system;
        s.reads = record_->reads;
        s.writes = record_->writes;
        s.running = static_cast<std::uint32_t>(record_->threads.size());
        // Counts running and finished threads. With five started, one of them failing to start,
        // two running and two finished, the total is 4.
        s.total = s.running + record_->finished;
    }
    // Read without the lock; the copied references keep the thread objects alive meanwhile.
    for (auto& t : running) {
        std::int64_t user = 0, system = 0;
        std::uint64_t reads = 0, writes = 0;
        thread_cpu_times(t.get(), user, system);
        thread_io_calls(t.get(), reads, writes);
        s.user += user;
        s.system += system;
        s.reads += reads;
        s.writes += writes;
    }
    return s;
}

// Collects the records under the lock and calls f without it, so f may create groups itself.
void group_t::for_each(const std::function<void(const group_t&)>& f)
{
    std::vector<record*> records;
    {
        auto& reg = group_registry();
        runtime::spinlock_guard_t guard(reg.lock.get());
        for (auto& [tag, r] : reg.groups)
            records.push_back(r);
    }
    for (auto* r : records) {
        // Counts as a handle while f runs. If the group has no other one, its end joins the
        // group's threads.
        group_t handle(r);
        f(handle);
    }
}

group_t& tgc_group()
{
    static group_t group(lstr_t("tgc"), lstr_t("Threads garbage collector"));
    return group;
}

group_t& log_group()
{
    static group_t group(lstr_t("log"), lstr_t("Async logger"));
    return group;
}

// ---------------------------------------------------------------- collector

void gc_start()
{
    static std::once_flag at_exit;
    // Registered once, however often a collector is started.
    std::call_once(at_exit, [] { std::atexit(gc_stop); });
    auto gc = std::make_shared<gc_t>();
    gc_t* raw = gc.get();
    // The body gets a raw pointer: a shared one would keep gc_t alive, and the destructor that
    // stops the thread would not run.
    gc->thread = make(
        tgc_group(), [raw] { raw->run(); }, [] { return "tgc"; });
    // Declared outside the block so that an old collector goes after the mutex is free. Its
    // destructor joins a thread that calls current_gc, which takes that mutex.
    std::shared_ptr<gc_t> previous;
    {
        std::lock_guard<std::mutex> guard(g_gc_mutex);
        previous = std::exchange(g_gc, gc);
    }
}

// Takes the collector out under the mutex and stops it outside, for the same reason as in
// gc_start. A second call finds nothing and returns.
void gc_stop()
{
    std::shared_ptr<gc_t> gc;
    {
        std::lock_guard<std::mutex> guard(g_gc_mutex);
        gc = std::exchange(g_gc, nullptr);
    }
    if (!gc)
        return;
    gc->log = logging::is_active();
    if (!gc->stopped)
        gc->stop();
}

std::uint64_t collected_count() noexcept { return __atomic_load_n(&g_collected, __ATOMIC_SEQ_CST); }

} // namespace lwp

// ---------------------------------------------------------------- registry reports

void running_list(std::vector<std::string>& out)
{
    auto& reg = runnable_registry();
    runtime::spinlock_guard_t guard(reg.lock.get());
    for (auto* r : reg.entries) {
        std::string text = r->kind();
        // A thread of kind "log" named "log:1" reads "log#001234/001240 log:1". A name with a
        // space is put in quotes, since the reports join entries with spaces and commas.
        text += d_runtime::format_string("#%06lu/%06lu ", static_cast<unsigned long>(r->pid),
                                         static_cast<unsigned long>(r->tid));
        if (r->name.find(' ') != std::string::npos)
            text += "\"" + r->name + "\"";
        else
            text += r->name;
        out.push_back(std::move(text));
    }
}

// f runs under the registry's spin lock. It must be short and must not create or destroy a runtime
// thread, as both take the same lock.
void for_each_running(const std::function<void(runnable_t&)>& f)
{
    auto& reg = runnable_registry();
    runtime::spinlock_guard_t guard(reg.lock.get());
    for (auto* r : reg.entries)
        f(*r);
}

void log_running_threads(logging::log_key_t key)
{
    if (!key)
        return;
    process_status_t status;
    process_status(status);
    std::vector<std::string> list;
    running_list(list);
    const bool one = list.size() == 1;
    // The first number counts registered threads, the one in brackets comes from the process
    // status and may include threads the registry does not know.
    logging::print(key, "There %s %lu running thread%s (%u system)", one ? "is" : "are",
                   static_cast<unsigned long>(list.size()), one ? "" : "s", static_cast<unsigned>(status.threads));
    std::string line;
    for (const auto& entry : list) {
        line += entry;
        line += ", ";
        // Lines are broken between entries, once they pass 64 characters with the separator, so
        // one may be longer than that. The resize removes the trailing comma and space.
        if (line.size() > 64) {
            line.resize(line.size() - 2);
            logging::print(key, "Threads: %s", line.c_str());
            line.clear();
        }
    }
    // Prints the entries left over from the last, shorter line.
    if (!line.empty()) {
        line.resize(line.size() - 2);
        logging::print(key, "Threads: %s", line.c_str());
    }
}

} // namespace runtime
