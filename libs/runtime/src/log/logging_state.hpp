// The state that the log service's sources share: the subsystem registry,
// the controller with its targets and its writer queue, and the few internal
// steps that more than one of those sources takes.  Private to the runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log/log_target.hpp"
#include "runtime/log/logging_core.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/sys/thread.hpp"

namespace runtime::logging::detail {

constexpr std::size_t answer_count = 8192;
constexpr subsystem_id_t max_id = 511;
constexpr subsystem_id_t root_id = subsystems::root;
constexpr level_t default_level = levels::trace;

inline void reset_bytes(unsigned char* bytes) noexcept
{
    for (std::size_t i = 0; i < answer_count; ++i)
        __atomic_store_n(&bytes[i], 255, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- registry

struct registry_t {
    impl::spin_t lock;
    std::map<subsystem_id_t, std::string> names;
    std::map<std::string, subsystem_id_t> ids;
    std::uint32_t count = 0;
    impl::spin_t parents_lock;
    std::map<subsystem_id_t, subsystem_id_t> parents;
};

// ---------------------------------------------------------------- writer queue

struct queue_t {
    runtime::semaphore_t free_slots;
    runtime::mutex_t mutex;
    runtime::condvar_t condition{true, false};
    std::list<std::unique_ptr<logger::param>> records;
    std::size_t length = 0;
    std::int32_t capacity = 0;
    bool stopped = false; // the writer has ended (under mutex)
    // The writer waits without a deadline (under mutex): a producer that
    // queues a record then wakes it.  Otherwise the writer is writing, or
    // lingers a moment after its last record and takes what came meanwhile
    // without being woken for each one.
    bool writer_asleep = false;

    // Under mutex, after a record was queued: wakes the writer when it
    // sleeps, or when the queue is half full.
    void wake_writer_if_needed()
    {
        if (writer_asleep || length * 2 >= static_cast<std::size_t>(capacity))
            condition.notify();
    }
    // Held by the writer while it writes the records it found queued behind
    // the stop record; a producer that finds the writer stopped waits for it
    // before it writes its own next record.
    runtime::mutex_t drain_mutex;

    void wait_for_drain() { runtime::mutex_guard_t guard(drain_mutex); }
};

constexpr log_key_t stop_key = 0xFFFFFFFFu;

// ---------------------------------------------------------------- controller

using target_list_t = std::vector<std::shared_ptr<logger>>;

struct loggers_t {
    runtime::mutex_t mutex;
    // Never changed in place: a change puts a new list here, so that a line
    // takes the list without copying it.
    std::shared_ptr<const target_list_t> targets = std::make_shared<const target_list_t>();
    std::shared_ptr<queue_t> queue;
    impl::spin_t notify_lock;
    std::vector<std::pair<std::string, std::uint32_t>> notifications;
    impl::spin_t observer_lock;
    std::vector<std::weak_ptr<error::if_notify_t>> observers;
    std::shared_ptr<runtime::lwp_t> async_thread;
    // The kernel id of the writer thread from its first line to its last, so
    // that its own records are written at once even while stop runs.
    std::atomic<std::uint64_t> writer_tid{0};
    std::atomic<bool> suppress_repeats{true};
    std::atomic<bool> verbose_repeats{false};
    std::atomic<bool> async_stopped{false};
    std::atomic<bool> no_targets{true};
    std::atomic<bool> stderr_covered{false};
    std::atomic<bool> async_aborted{false};
};

// The process-wide state, made by initialise() and kept for the process.
extern registry_t* g_registry;
extern loggers_t* g_controller;
extern std::atomic<bool> g_logging_off;
extern std::atomic<std::uint32_t> g_mark;
extern impl::spin_t* g_program_lock;
extern std::string* g_program_name;
extern std::uint32_t g_recreate_gap;
extern log_key_t g_info_key;
extern log_key_t g_error_key;
extern std::atomic<int> g_phase; // 0 not started, 2 ready

// Makes the state once (logging_registry.cpp).
void initialise();

inline void ensure()
{
    if (g_phase.load(std::memory_order_acquire) != 2)
        initialise();
}

inline registry_t& registry() { return *g_registry; }
inline loggers_t& controller() { return *g_controller; }

// Under the controller mutex: whether any target exists and covers stderr.
void recompute_flags_locked(loggers_t& c);
// The target list, taken under the controller mutex.
std::shared_ptr<const target_list_t> current_targets();
// The subsystem's name, "ALL" for the root.
std::string display_name(subsystem_id_t id);
// Registers a name under a parent (the registry's own locks only).
subsystem_id_t register_locked_free(subsystem_id_t parent, const std::string& name);
// Resets every answer and every target to a specification.
void apply_specification(const char* text);

// Writing (logging.cpp).
void write_record(logger::param& record);
void emit_summary(logger& target);
bool on_writer_thread(const loggers_t& c) noexcept;
bool printing_off(log_key_t key);
void print_record(std::string text, std::uint64_t number, log_key_t key);

// The body of the asynchronous writer thread (logging_writer.cpp).
void writer_body();

} // namespace runtime::logging::detail
