// What the runtime knows about its own process: thread count and memory,
// CPU times, input/output counts, page faults, descriptors, load, stack
// sizes, and the diagnostic reports of them; plus small process services.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "runtime/log/logging.hpp"
#include "runtime/sys/current_thread.hpp"

namespace runtime {

struct process_status_t {
    std::uint64_t threads = 0;       // "Threads"
    std::uint64_t virtual_size = 0;  // "VmSize", bytes
    std::uint64_t resident_size = 0; // "VmRSS", bytes
};

// (seconds, microseconds) and (seconds, nanoseconds) as ticks, INT64_MAX on overflow.
std::int64_t timeval_to_ticks(const struct timeval& value) noexcept;
std::int64_t timespec_to_ticks(const struct timespec& value) noexcept;

// Reads /proc/self/status.
void process_status(process_status_t& status);
// Parses the text of a status file (the reader behind process_status).
void parse_process_status(const std::string& text, process_status_t& status);
// getrusage of the process; both 0 on failure (pointers may be null).
bool process_cpu_times(std::int64_t* user, std::int64_t* system);
// CPU time of a runtime thread: getrusage for the caller's own record,
// otherwise its CPU clock as user time.
void thread_cpu_times(const runnable_t* thread, std::int64_t& user, std::int64_t& system);
// Read and write system calls of a thread from /proc/self/task/<tid>/io.
void thread_io_calls(const runnable_t* thread, std::uint64_t& reads, std::uint64_t& writes);
// Block input/output operations (system calls on kernels before 2.6.22).
void process_io_counts(std::uint64_t& in, std::uint64_t& out);
bool page_fault_counts(std::uint64_t& minor, std::uint64_t& major, std::uint64_t& swaps);
std::uint64_t open_descriptor_count();

struct load_averages_t {
    double one = -1.0, five = -1.0, fifteen = -1.0;
};
load_averages_t load_averages();

// Reports written to the log.
void log_stack_sizes(logging::log_key_t key);
void log_memory_layout();
void log_allocator_statistics(logging::log_key_t key);
void log_allocator_version();
void sync_statistics_report();

// The text of a signal; valid until the same thread asks again.
const char* signal_text(int signal);
// poll for readability (flag set) or writability; true when ready.
bool wait_fd(int descriptor, bool readable, int timeout_ms);
// nanosleep for a tick count, continuing after interruptions.
void sleep_for(std::int64_t ticks);
// Unlimited core dumps.
bool enable_core_dumps();

} // namespace runtime
