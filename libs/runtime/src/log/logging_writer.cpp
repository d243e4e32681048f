// The asynchronous writer: one thread that writes the records of a bounded
// queue, its start and its stop.
#include "logging_state.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/time/clock.hpp"

namespace runtime::logging::detail {

namespace {

// How long the writer waits for more records after its last one, unwoken: the most a record
// queued meanwhile waits.
constexpr std::int64_t linger_ticks = runtime::ticks_per_second / 50;

} // namespace

void writer_body()
{
    auto& c = controller();
    std::shared_ptr<queue_t> queue;
    {
        runtime::mutex_guard_t guard(c.mutex);
        queue = c.queue;
    }
    if (!queue)
        return;
    const std::uint64_t self = runtime::utilities::sysids::tid();
    c.writer_tid.store(self);
    if (auto key = is_enabled(subsystems::logger, levels::debug3))
        print(key, "Logging LWP started");
    bool aborted = false;
    try {
        bool linger = false;
        for (;;) {
            std::unique_ptr<logger::param> record;
            {
                runtime::mutex_guard_t guard(queue->mutex);
                while (queue->records.empty()) {
                    // Lines come in bursts: after one the writer waits a moment for the rest
                    // instead of having every producer wake it, then sleeps until one does.
                    if (linger) {
                        linger = false;
                        queue->condition.timed_wait(queue->mutex, linger_ticks);
                        continue;
                    }
                    queue->writer_asleep = true;
                    queue->condition.wait(queue->mutex);
                    queue->writer_asleep = false;
                }
                linger = true;
                record = std::move(queue->records.front());
                queue->records.pop_front();
                --queue->length;
            }
            if (record->key == stop_key)
                break;
            queue->free_slots.post();
            write_record(*record);
        }
    } catch (...) {
        aborted = true;
    }
    c.async_aborted.store(aborted);
    {
        // Producers that took a slot before the stop record was seen queued
        // behind it: their records are written here, before any producer can
        // see the writer gone (either flag) and write its next record itself.
        runtime::mutex_guard_t drain_guard(queue->drain_mutex);
        std::list<std::unique_ptr<logger::param>> behind;
        {
            runtime::mutex_guard_t guard(queue->mutex);
            queue->stopped = true;
            behind.swap(queue->records);
            queue->length = 0;
        }
        if (!aborted) {
            for (auto& record : behind) {
                if (record->key == stop_key)
                    continue;
                try {
                    write_record(*record);
                } catch (...) {
                }
            }
        }
        c.async_stopped.store(true);
    }
    // Producers that wait for a free slot must not wait for good.
    for (std::int32_t i = 0; i < queue->capacity; ++i)
        queue->free_slots.post();
    if (auto key = is_enabled(subsystems::logger, levels::debug3))
        print(key, aborted ? "Logging LWP aborted" : "Logging LWP stopped");
    std::uint64_t expected = self;
    c.writer_tid.compare_exchange_strong(expected, 0);
}

} // namespace runtime::logging::detail

namespace runtime::logging {

using namespace detail;

void start_async(std::int32_t capacity)
{
    ensure();
    auto& c = controller();
    runtime::mutex_guard_t guard(c.mutex);
    if (c.queue)
        exceptions_namespace::raise_logger_create_exception("asynchronous logging is started already");
    auto queue = std::make_shared<queue_t>();
    queue->capacity = capacity > 0 ? capacity : 100;
    queue->free_slots.make(queue->capacity);
    c.async_stopped.store(false);
    c.async_aborted.store(false);
    c.queue = queue;
    try {
        c.async_thread = lwp::make(lwp::log_group(), writer_body, [] { return "log"; });
    } catch (...) {
        // Without its writer the queue must not hold producers: drop it again.
        c.queue.reset();
        throw;
    }
}

void stop()
{
    ensure();
    std::set<std::string> unknown;
    for (auto& t : *current_targets())
        t->pending_names(unknown);
    if (!unknown.empty()) {
        std::string text = "Still unknown subsystem";
        text += runtime::plural_s(unknown.size() == 1);
        for (const auto& name : unknown)
            text += " \"" + name + "\",";
        text.pop_back();
        print_text(text, 0, g_error_key);
    }
    stop_async();
}

void stop_async()
{
    ensure();
    auto& c = controller();
    runtime::mutex_guard_t guard(c.mutex);
    if (!c.queue)
        return;
    std::shared_ptr<queue_t> queue = c.queue;
    {
        runtime::mutex_guard_t queue_guard(queue->mutex);
        auto record = std::make_unique<logger::param>(std::string(), 0, stop_key, runtime::localtime_t());
        queue->records.push_back(std::move(record));
        ++queue->length;
        queue->condition.notify();
    }
    auto thread = std::move(c.async_thread);
    guard.release();
    if (thread && !thread->is_current())
        thread->join(30 * runtime::ticks_per_second);
    runtime::mutex_guard_t again(c.mutex);
    // Records still queued go with the queue once the writer and every
    // waiting producer have let go of it.
    c.queue.reset();
}

void join_threads() { lwp::log_group().join_all(); }

} // namespace runtime::logging
