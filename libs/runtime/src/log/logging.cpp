// The runtime's log service: writing a record to the targets with repeat
// folding, the print calls, the target list, notifications and observers.
#include <cstdarg>
#include <cstdio>

#include "logging_state.hpp"
#include "runtime/text/format.hpp"

namespace runtime::logging {

// Grants the controller access to the repeat state of targets.
struct controller_access {
    static impl::spin_t& last_lock(logger& t) { return t.last_lock_; }
    static std::string& last_line(logger& t) { return t.last_line_; }
    static std::atomic<std::uint32_t>& repeats(logger& t) { return t.repeats_; }
    static void count(logger& t) { __atomic_add_fetch(&t.messages_, 1, __ATOMIC_RELAXED); }
};

namespace detail {

namespace {
void deliver_notifications();
} // namespace

// Works on a snapshot of the target list, so targets can be added or removed meanwhile. With
// folding on, each target has its own last line and count: repeats is 1 once a line is written and
// grows by 1 for each equal line held back.
void write_record(logger::param& record)
{
    auto& c = controller();
    const auto list = current_targets();
    const bool suppress = c.suppress_repeats.load();
    for (auto& target : *list) {
        if (!target->accepts(record.key))
            continue;
        if (suppress) {
            // The line is formatted once; repeats compare it without its time stamp.
            auto& last_lock = controller_access::last_lock(*target);
            auto& last_line = controller_access::last_line(*target);
            {
                runtime::spinlock_guard_t guard(last_lock.get());
                if (record.folding_form() == last_line) {
                    controller_access::repeats(*target).fetch_add(1);
                    continue;
                }
            }
            // Must come before last_line is replaced, since a verbose summary quotes the old line,
            // and outside the spinlock, which emit_summary() takes itself.
            emit_summary(*target);
            {
                runtime::spinlock_guard_t guard(last_lock.get());
                last_line.assign(record.folding_form());
                // A long line once compared must not keep its room for every short one after it.
                if (last_line.capacity() > 2 * last_line.size() + 4096)
                    last_line.shrink_to_fit();
            }
            controller_access::repeats(*target).store(1);
        }
        controller_access::count(*target);
        // A target that throws must not keep the record from the targets after it.
        try {
            target->message(record);
        } catch (...) {
        }
    }
}

// Tells how many equal lines were held back: after three of them n is 3, the first having been
// written, so the text says "twice". The target is called directly and last_line stays untouched,
// so a summary is not itself folded.
void emit_summary(logger& target)
{
    auto& repeats = controller_access::repeats(target);
    const std::uint32_t n = repeats.load();
    if (n <= 1)
        return;
    std::string text = "Last message repeated ";
    if (n == 2)
        text += "once";
    else if (n == 3)
        text += "twice";
    else
        text += std::to_string(n - 1) + " times";
    // Cleared before the write, so that another call finds nothing left to report.
    repeats.store(0);
    if (controller().verbose_repeats.load()) {
        runtime::spinlock_guard_t guard(controller_access::last_lock(target).get());
        text += " (" + controller_access::last_line(target) + ")";
    }
    logger::param record(std::move(text), 0, g_info_key, runtime::localtime_t::now());
    controller_access::count(target);
    try {
        target.message(record);
    } catch (...) {
    }
}

namespace {

// Hands queued notifications to the observers on the calling thread. Both lists are taken out
// under their locks and used after release, so an observer may post a notification or remove
// itself from within notify().
void deliver_notifications()
{
    auto& c = controller();
    // Observers may post again while being notified, hence further rounds. The bound of five ends
    // an endless exchange; what is left waits for the next call.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::pair<std::string, std::uint32_t>> taken;
        {
            runtime::spinlock_guard_t guard(c.notify_lock.get());
            taken.swap(c.notifications);
        }
        if (taken.empty())
            return;
        std::vector<std::weak_ptr<error::if_notify_t>> observers;
        {
            runtime::spinlock_guard_t guard(c.observer_lock.get());
            observers = c.observers;
        }
        for (auto& [text, kind] : taken)
            for (auto& weak : observers)
                if (auto observer = weak.lock()) {
                    try {
                        observer->notify(kind, lstr_t(text));
                    } catch (...) {
                    }
                }
    }
}

} // namespace

// A writer_tid of 0 means there is no writer thread, so it is tested before the comparison.
bool on_writer_thread(const loggers_t& c) noexcept
{
    const std::uint64_t writer = c.writer_tid.load();
    return writer != 0 && writer == runtime::utilities::sysids::tid();
}

// Hands a record to the writer thread when there is one, else writes it at once
// (the writer thread's own records always at once).
void submit(std::string text, std::uint64_t number, log_key_t key)
{
    auto& c = controller();
    // Taken at the call, so a queued record carries the time it was made and not the time it is
    // written.
    const auto time = runtime::localtime_t::now();
    std::shared_ptr<queue_t> queue;
    // On the writer thread queue stays null, which leads to the direct write at the end.
    if (!on_writer_thread(c)) {
        {
            runtime::mutex_guard_t guard(c.mutex);
            queue = c.queue;
        }
        if (g_logging_off.load())
            return;
    }
    if (queue && !c.async_stopped.load()) {
        auto record = std::make_unique<logger::param>(std::move(text), number, key, time);
        // The slot is awaited before the mutex is locked: a full queue then holds up this producer
        // without blocking others who need the mutex.
        queue->free_slots.wait();
        runtime::mutex_guard_t guard(queue->mutex);
        // The writer may have ended while this producer waited.
        if (c.async_stopped.load() || queue->stopped) {
            // The mutex is let go and the unused slot given back before waiting. The record is
            // written only after the drain, so that it follows those already queued.
            guard.release();
            queue->free_slots.post();
            queue->wait_for_drain();
            write_record(*record);
            return;
        }
        queue->records.push_back(std::move(record));
        ++queue->length;
        queue->wake_writer_if_needed();
        return;
    }
    // Written at once: the record needs no life beyond this call.
    logger::param record(std::move(text), number, key, time);
    write_record(record);
}

// Asked before any text is formatted, which spares that work when the key is 0 or there are no
// targets.
bool printing_off(log_key_t key)
{
    ensure();
    return key == 0 || controller().no_targets.load();
}

// Notifications go out only after the record is submitted, on the printing thread and with no lock
// of this function held.
void print_record(std::string text, std::uint64_t number, log_key_t key)
{
    submit(std::move(text), number, key);
    deliver_notifications();
}

} // namespace detail

using namespace detail;

void print(log_key_t key, const char* format, ...)
{
    if (printing_off(key))
        return;
    va_list args;
    va_start(args, format);
    std::string text = d_runtime::vformat_string(format, args);
    va_end(args);
    print_record(std::move(text), 0, key);
}

// The caller keeps ownership of args and ends it; its value must not be used again after this
// call.
void vprint(log_key_t key, const char* format, va_list args)
{
    if (printing_off(key))
        return;
    print_record(d_runtime::vformat_string(format, args), 0, key);
}

void vprint_if(bool on, subsystem_id_t id, level_t level, const char* format, va_list args)
{
    if (!on)
        return;
    // is_enabled() answers with the key itself, and 0 means off, so one call serves as both test
    // and lookup.
    if (const log_key_t key = is_enabled(id, level))
        vprint(key, format, args);
}

void print_tagged(std::uint64_t number, log_key_t key, const char* format, ...)
{
    if (printing_off(key))
        return;
    va_list args;
    va_start(args, format);
    std::string text = d_runtime::vformat_string(format, args);
    va_end(args);
    print_record(std::move(text), number, key);
}

// The text is copied only once printing is known to be on; the overload below moves it instead.
void print_text(const std::string& text, std::uint64_t number, log_key_t key)
{
    if (printing_off(key))
        return;
    print_record(text, number, key);
}

void print_text(std::string&& text, std::uint64_t number, log_key_t key)
{
    if (printing_off(key))
        return;
    print_record(std::move(text), number, key);
}

void print_fatal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = d_runtime::vformat_string(format, args);
    va_end(args);
    const log_key_t key = make_key(subsystems::root, levels::crit);
    // The stderr output below does not depend on this test, so a fatal message still appears there
    // when printing is off, unless stderr_covered is set.
    if (!printing_off(key))
        print_record(text, 0, key);
    if (!controller().stderr_covered.load()) {
        // The first formatting used up the argument list, so it is started anew for the second.
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
    }
}

// Writes an error with the caller's time stamp. Unlike submit() it takes no free slot, so a full
// queue does not block it, and it delivers no notifications, which lets a target call it from
// within its own upkeep.
void write_error_record(const std::string& text, const runtime::localtime_t& time)
{
    ensure();
    auto& c = controller();
    auto record = std::make_unique<logger::param>(text, 0, g_error_key, time);
    std::shared_ptr<queue_t> stopped_queue;
    {
        runtime::mutex_guard_t guard(c.mutex);
        // The queue's mutex is taken inside the controller's. Code that needs both must keep this
        // order, or two threads could block each other.
        if (c.queue && !c.async_stopped.load() && !on_writer_thread(c)) {
            runtime::mutex_guard_t queue_guard(c.queue->mutex);
            if (!c.queue->stopped) {
                c.queue->records.push_back(std::move(record));
                ++c.queue->length;
                c.queue->wake_writer_if_needed();
                return;
            }
            stopped_queue = c.queue;
        }
    }
    // Waits with both locks released. The record was moved only on the path that returned above,
    // so it is still here to be written.
    if (stopped_queue)
        stopped_queue->wait_for_drain();
    write_record(*record);
}

// The notification is only queued here; observers hear of it when a later print call delivers.
void report_error(const std::string& text)
{
    write_error_record(text, runtime::localtime_t::now());
    post_notification(1, text);
}

// ==================================================================== targets

void add_logger(const std::shared_ptr<logger>& target)
{
    ensure();
    if (!target)
        return;
    auto& c = controller();
    {
        runtime::mutex_guard_t guard(c.mutex);
        // The list is copied, changed and swapped in, not altered in place, so a thread going
        // through the old one is not disturbed. There is no test for duplicates: a target added
        // twice gets each record twice.
        auto list = std::make_shared<target_list_t>(*c.targets);
        list->push_back(target);
        c.targets = std::move(list);
        reset_bytes(impl::controller_answers.bytes);
        recompute_flags_locked(c);
    }
}

// Takes out the first entry with this address and returns false if there is none. A thread still
// holding an older list may write to the target for a moment after the removal.
bool remove_logger(logger* target)
{
    ensure();
    auto& c = controller();
    // Declared outside the locked block so that the target cannot be destroyed under c.mutex. A
    // file target's destructor joins its compression thread, whose error reports need that same
    // mutex.
    std::shared_ptr<logger> removed;
    {
        runtime::mutex_guard_t guard(c.mutex);
        auto list = std::make_shared<target_list_t>(*c.targets);
        for (auto it = list->begin(); it != list->end(); ++it)
            if (it->get() == target) {
                removed = *it;
                list->erase(it);
                c.targets = std::move(list);
                break;
            }
        reset_bytes(impl::controller_answers.bytes);
        recompute_flags_locked(c);
    }
    if (!removed)
        return false;
    if (c.suppress_repeats.load())
        emit_summary(*removed);
    return true;
}

void remove_all_targets()
{
    ensure();
    auto& c = controller();
    std::shared_ptr<const target_list_t> removed;
    {
        runtime::mutex_guard_t guard(c.mutex);
        // The empty list goes in first, so new records no longer reach the old targets while their
        // summaries are written.
        removed = std::exchange(c.targets, std::make_shared<const target_list_t>());
    }
    if (c.suppress_repeats.load())
        for (auto& t : *removed)
            emit_summary(*t);
    // Drops this function's hold on the old targets before the mutex is taken again, for the same
    // reason as in remove_logger().
    removed.reset();
    runtime::mutex_guard_t guard(c.mutex);
    reset_bytes(impl::controller_answers.bytes);
    recompute_flags_locked(c);
}

std::vector<std::shared_ptr<logger>> targets()
{
    ensure();
    // Returns a copy, which later changes to the list do not affect and which keeps its targets
    // alive.
    return *current_targets();
}

void set_repeat_suppression(bool on)
{
    ensure();
    controller().suppress_repeats.store(on);
}
bool get_repeat_suppression()
{
    ensure();
    return controller().suppress_repeats.load();
}
void set_verbose_repeats(bool on)
{
    ensure();
    controller().verbose_repeats.store(on);
}

void set_program_name(const std::string& name)
{
    ensure();
    runtime::spinlock_guard_t guard(g_program_lock->get());
    *g_program_name = name;
}

std::string program_name()
{
    ensure();
    runtime::spinlock_guard_t guard(g_program_lock->get());
    return *g_program_name;
}

void advance_mark() { g_mark.fetch_add(1); }

// Only queues the text. Calling observers from here would run their code in the middle of a
// target's upkeep.
void post_notification(std::uint32_t kind, const std::string& text)
{
    ensure();
    auto& c = controller();
    runtime::spinlock_guard_t guard(c.notify_lock.get());
    c.notifications.emplace_back(text, kind);
}
void post_write_failure(const std::string& text) { post_notification(0, text); }
void post_maintenance_failure(const std::string& text) { post_notification(1, text); }

// Only a weak reference is kept, so registration does not extend the observer's life; delivery
// passes over observers that are gone.
void add_observer(const std::weak_ptr<error::if_notify_t>& observer)
{
    ensure();
    if (observer.expired())
        return;
    auto& c = controller();
    runtime::spinlock_guard_t guard(c.observer_lock.get());
    c.observers.push_back(observer);
}

void remove_observer(const std::weak_ptr<error::if_notify_t>& observer)
{
    ensure();
    auto& c = controller();
    runtime::spinlock_guard_t guard(c.observer_lock.get());
    // Two weak pointers have the same owner when neither comes before the other. This works after
    // the observer has expired too, when lock() would have nothing to compare. Only the first
    // match is erased.
    for (auto it = c.observers.begin(); it != c.observers.end(); ++it)
        if (!it->owner_before(observer) && !observer.owner_before(*it)) {
            c.observers.erase(it);
            return;
        }
}

} // namespace runtime::logging
