// Process statistics and the diagnostic reports built on them.
#include "runtime/sys/process_stats.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging_core.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/sys/sync_stats.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime {

namespace {

namespace lg = runtime::logging;

// Reads until end of file in 4096-byte chunks rather than asking for a size first, because files
// under /proc report a size of 0. On failure it returns false with errno describing the cause,
// which both callers turn into text; out may then hold a partial read.
bool read_file(const char* path, std::string& out)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = runtime::retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            // close() can overwrite errno, so the read's error is kept across it for the caller's
            // message.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// The reader of /proc "key: value" files with syscr/syscw.
void read_io_file(const char* path, std::uint64_t& reads, std::uint64_t& writes)
{
    std::string text;
    if (!read_file(path, text)) {
        const std::string reason = d_runtime::format_string("unable to open file \"%s\" for read because of %s", path,
                                                            runtime::errno_text(errno).c_str());
        if (auto key = lg::is_enabled(lg::subsystems::process, lg::levels::debug))
            lg::print(key, "Unable to get I/O information because of %s", reason.c_str());
        return;
    }
    int matched = 0;
    lstr_t rest(text);
    while (!rest.empty() && matched < 2) {
        lstr_t line = rest.next_line();
        // The name keeps its colon: "syscr: 1234" splits into "syscr:" and "1234", hence the
        // colons in the comparisons below.
        lstr_t name = line.split_first(' ');
        const lstr_t value = line.trim();
        if (value.empty())
            continue;
        // A number that doesn't parse is dropped without being counted, and the scan goes on with
        // the next line.
        try {
            if (name == lstr_t("syscr:")) {
                reads = runtime::parse_ulong(value);
                ++matched;
            } else if (name == lstr_t("syscw:")) {
                writes = runtime::parse_ulong(value);
                ++matched;
            }
        } catch (...) {
        }
    }
}

runtime::logging::impl::spin_t& signal_lock()
{
    // Allocated once and not deleted, so the lock still exists if signal_text is called while
    // static objects are being destroyed at exit.
    static auto* lock = new runtime::logging::impl::spin_t;
    return *lock;
}

} // namespace

// A tick is 10 ns, or 100000000 to the second: 1 s and 500000 us give 100000000 + 50000000 =
// 150000000. The sum is made in 128 bits so that a huge tv_sec saturates at INT64_MAX instead of
// overflowing.
std::int64_t timeval_to_ticks(const struct timeval& value) noexcept
{
    const __int128 ticks = static_cast<__int128>(value.tv_sec) * 100000000 + static_cast<__int128>(value.tv_usec) * 100;
    return ticks > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(ticks);
}

std::int64_t timespec_to_ticks(const struct timespec& value) noexcept
{
    // Integer division drops the last digit of the nanoseconds: 1259 ns becomes 125 ticks.
    const __int128 ticks = static_cast<__int128>(value.tv_sec) * 100000000 + value.tv_nsec / 10;
    return ticks > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(ticks);
}

// Fills status from "Key:<blanks>number unit" lines and stops after three recognised keys, so the
// rest of the text isn't scanned. Fields whose key is absent or whose number is unusable keep the
// value they came in with; process_status resets them beforehand.
void parse_process_status(const std::string& text, process_status_t& status)
{
    int matched = 0;
    lstr_t rest(text);
    while (!rest.empty() && matched < 3) {
        lstr_t line = rest.next_line();
        const std::int64_t colon = line.find_char(':');
        if (colon < 0)
            continue;
        const lstr_t key(line.data(), static_cast<std::size_t>(colon));
        std::uint64_t* field = nullptr;
        if (key == lstr_t("Threads"))
            field = &status.threads;
        else if (key == lstr_t("VmSize"))
            field = &status.virtual_size;
        else if (key == lstr_t("VmRSS"))
            field = &status.resident_size;
        if (field == nullptr)
            continue;
        // Counted before the number is looked at, so a recognised key with an empty or bad value
        // still uses up one of the three.
        ++matched;
        lstr_t value(line.data() + colon + 1, line.size() - static_cast<std::size_t>(colon) - 1);
        value.skip_any(runtime::white_space);
        const lstr_t number = value.split_first_any(runtime::white_space);
        if (number.empty())
            continue;
        std::uint64_t parsed = 0;
        try {
            parsed = runtime::parse_ulong(number);
        } catch (...) {
            continue;
        }
        // Sizes are stored in bytes: "VmRSS: 1234 kB" gives 1234 * 1024 = 1263616. A missing or
        // unknown unit leaves the number as it is. The thread count has no unit, so this step is
        // skipped for it.
        if (field != &status.threads) {
            value.skip_any(runtime::white_space);
            const lstr_t unit = value.split_first_any(runtime::white_space);
            if (unit.iequals(lstr_t("kb")))
                parsed *= 1024;
            else if (unit.iequals(lstr_t("mb")))
                parsed *= 1048576;
            else if (unit.iequals(lstr_t("gb")))
                parsed *= 1073741824ull;
        }
        *field = parsed;
    }
}

void process_status(process_status_t& status)
{
    // Reset first, so that a failed read leaves default values rather than those of an earlier
    // call.
    status = process_status_t();
    std::string text;
    if (!read_file("/proc/self/status", text)) {
        const std::string reason = d_runtime::format_string(
            "unable to open file \"/proc/self/status\" for read because of %s", runtime::errno_text(errno).c_str());
        if (auto key = lg::is_enabled(lg::subsystems::process, lg::levels::error))
            lg::print(key, "Unable to get STATUS information because of %s", reason.c_str());
        return;
    }
    parse_process_status(text, status);
}

// Either pointer may be null when the caller wants just one of the times. On failure the requested
// ones are set to 0 and the result is false.
bool process_cpu_times(std::int64_t* user, std::int64_t* system)
{
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        if (user)
            *user = 0;
        if (system)
            *system = 0;
        return false;
    }
    if (user)
        *user = timeval_to_ticks(usage.ru_utime);
    if (system)
        *system = timeval_to_ticks(usage.ru_stime);
    return true;
}

// The user/system split is available just for the calling thread, through RUSAGE_THREAD. For
// another thread, or if that call fails, the thread's CPU clock is used, which gives one combined
// total. A null thread, no clock or a failed clock read gives zeros.
void thread_cpu_times(const runnable_t* thread, std::int64_t& user, std::int64_t& system)
{
    if (thread != nullptr && thread == runnable_t::self()) {
        struct rusage usage;
        if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
            user = timeval_to_ticks(usage.ru_utime);
            system = timeval_to_ticks(usage.ru_stime);
            return;
        }
    }
    struct timespec value;
    // Zero here means that no clock is recorded for the thread. It is also the number of
    // CLOCK_REALTIME, so passing it on would return the time of day as CPU time.
    const std::int32_t clock = thread != nullptr ? thread->cpu_clock.load() : 0;
    if (clock != 0 && ::clock_gettime(static_cast<clockid_t>(clock), &value) == 0) {
        user = timespec_to_ticks(value);
        // The clock doesn't separate the two kinds of time, so the whole total is reported as user
        // time.
        system = 0;
        return;
    }
    user = 0;
    system = 0;
}

void thread_io_calls(const runnable_t* thread, std::uint64_t& reads, std::uint64_t& writes)
{
    // Zeroed first because read_io_file leaves its outputs alone when the file can't be opened or
    // lacks a key.
    reads = 0;
    writes = 0;
    const std::uint64_t tid = thread != nullptr ? thread->tid.load() : 0;
    if (tid == 0)
        return;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/io";
    read_io_file(path.c_str(), reads, writes);
}

void process_io_counts(std::uint64_t& in, std::uint64_t& out)
{
    // True from kernel 2.6.22 on: 2.6.21 fails the last comparison, while 2.6.22, 2.7 and 3.0
    // pass. Newer kernels take the block counts from getrusage; older ones take the call counts
    // from the io file.
    if (runtime::kernel_version_part(0) > 2 ||
        (runtime::kernel_version_part(0) == 2 &&
         (runtime::kernel_version_part(1) > 6 ||
          (runtime::kernel_version_part(1) == 6 && runtime::kernel_version_part(2) >= 22)))) {
        struct rusage usage;
        if (::getrusage(RUSAGE_SELF, &usage) != 0) {
            in = 0;
            out = 0;
            return;
        }
        in = static_cast<std::uint64_t>(usage.ru_inblock);
        out = static_cast<std::uint64_t>(usage.ru_oublock);
        return;
    }
    read_io_file("/proc/self/io", in, out);
}

bool page_fault_counts(std::uint64_t& minor, std::uint64_t& major, std::uint64_t& swaps)
{
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        minor = major = swaps = 0;
        return false;
    }
    minor = static_cast<std::uint64_t>(usage.ru_minflt);
    major = static_cast<std::uint64_t>(usage.ru_majflt);
    // Linux doesn't maintain this field, so it stays 0 there.
    swaps = static_cast<std::uint64_t>(usage.ru_nswap);
    return true;
}

// Probes every descriptor number below the soft limit; F_GETFD fails on a closed one and changes
// nothing on an open one. The cost grows with the limit, not with the number of open files, and
// other threads may open or close files during the scan.
std::uint64_t open_descriptor_count()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // An unlimited setting would make the loop endless in practice, so the scan then stops at
    // 1048576.
    const rlim_t top = limit.rlim_cur == RLIM_INFINITY ? 1048576 : limit.rlim_cur;
    std::uint64_t count = 0;
    for (rlim_t fd = 0; fd < top; ++fd)
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1)
            ++count;
    return count;
}

load_averages_t load_averages()
{
    double values[3] = {-1.0, -1.0, -1.0};
    // Returns how many samples were filled in, or -1 on failure. The tests below copy just those,
    // and the remaining fields keep the defaults of load_averages_t.
    const int n = ::getloadavg(values, 3);
    load_averages_t result;
    if (n > 0)
        result.one = values[0];
    if (n > 1)
        result.five = values[1];
    if (n > 2)
        result.fifteen = values[2];
    return result;
}

void log_stack_sizes(lg::log_key_t key)
{
    if (!key)
        return;
    pthread_attr_t attributes;
    // Stays 0, and is printed as 0KB, if the attributes can't be initialised.
    std::size_t thread_size = 0;
    if (::pthread_attr_init(&attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &thread_size);
        ::pthread_attr_destroy(&attributes);
    }
    const std::uint64_t configured = runtime::switches().thread_stack_size;
    struct rlimit limit {};
    ::getrlimit(RLIMIT_STACK, &limit);
    // An unlimited value isn't treated specially: with a 64-bit rlim_t it prints as
    // 18014398509481983KB.
    auto kb = [](rlim_t v) { return static_cast<unsigned long>(v / 1024); };
    lg::print(key, "Stack size: thread %luKB (%luKB configured), process %luKB (%luKB maximum)",
              static_cast<unsigned long>(thread_size / 1024), static_cast<unsigned long>(configured / 1024),
              kb(limit.rlim_cur), kb(limit.rlim_max));
}

void log_memory_layout()
{
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return;
    if (auto key = lg::is_enabled(lg::subsystems::process, lg::levels::trace3))
        lg::print(key, "Current memory layout");
    // Logs one mapping. "7f00a000-7f00c000 r-xp 00001000 08:01 42 /lib/x.so" yields the
    // permissions, the start address, (0xc000 - 0xa000) / 1024 = 8KB, and the path with its
    // offset.
    auto line_step = [](std::string& line) {
        lstr_t rest = lstr_t(line).trim();
        if (rest.empty())
            return;
        lstr_t fields[5];
        for (auto& f : fields) {
            rest.skip(' ');
            f = rest.split_first(' ');
        }
        // What remains after five fields is the path, taken whole because it may contain spaces.
        rest.skip(' ');
        const lstr_t path = rest;
        const lstr_t& range = fields[0];
        const lstr_t& permissions = fields[1];
        const lstr_t& offset = fields[2];
        // Anonymous mappings have no path and are left out of the log.
        if (path.empty() || permissions.empty() || range.empty() || offset.empty())
            return;
        lstr_t end_text = range;
        const lstr_t start_text = end_text.split_first('-');
        std::uint64_t start = 0, end = 0;
        try {
            start = runtime::parse_number(start_text, 16, typeid(std::uint64_t));
            end = runtime::parse_number(end_text, 16, typeid(std::uint64_t));
        } catch (...) {
            return;
        }
        auto key = lg::is_enabled(lg::subsystems::process, lg::levels::trace3);
        if (!key)
            return;
        std::string address;
        runtime::append_hex64(start, address, false, false);
        const std::string size = std::to_string((end - start) / 1024);
        // Names in brackets, such as [heap] or [stack], aren't files, so no offset is printed for
        // them.
        if (path[0] == '[')
            lg::print(key, "%.*s %s %6sKB %.*s", static_cast<int>(permissions.size()), permissions.data(),
                      address.c_str(), size.c_str(), static_cast<int>(path.size()), path.data());
        else
            lg::print(key, "%.*s %s %6sKB %.*s:%.*s", static_cast<int>(permissions.size()), permissions.data(),
                      address.c_str(), size.c_str(), static_cast<int>(path.size()), path.data(),
                      static_cast<int>(offset.size()), offset.data());
    };
    std::string line;
    int c;
    while ((c = std::fgetc(maps)) != EOF) {
        if (c == '\n') {
            line_step(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    // Handles a last line that doesn't end in a newline.
    if (!line.empty())
        line_step(line);
    std::fclose(maps);
}

void log_allocator_statistics(lg::log_key_t key)
{
    if (!key)
        return;
    runtime::mem::stats_print(
        [](void* argument, const char* text) {
            // The callback captures nothing, so that it can serve as a plain function pointer; the
            // log key travels through the void* argument instead. A chunk of text may hold several
            // lines, and each is logged as its own record.
            const auto k = static_cast<lg::log_key_t>(reinterpret_cast<std::uintptr_t>(argument));
            lstr_t rest(text);
            while (!rest.empty()) {
                const lstr_t line = rest.split_first('\n');
                lg::print(k, "%.*s", static_cast<int>(line.size()), line.data());
            }
        },
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(key)), "");
}

void log_allocator_version()
{
    auto key = lg::is_enabled(lg::subsystems::process, lg::levels::info);
    if (!key)
        return;
    const char* version = nullptr;
    // mallctl checks this against the size of the value it returns, which is a pointer to the
    // version text, so it is the pointer's size and not a text length.
    std::size_t length = sizeof version;
    if (runtime::mem::mallctl("version", &version, &length, nullptr, 0) != 0 || version == nullptr)
        version = "0.0";
    lg::print(key, "Using malloc library V%s", version);
}

// The current figures are differences of running totals: 10 created and 7 destroyed gives 3
// existing. The counters are read one after another, so while other threads work the figures
// needn't agree exactly.
void sync_statistics_report()
{
    auto key = lg::is_enabled(lg::subsystems::runtime, lg::levels::notice);
    if (!key)
        return;
    auto& s = runtime::sync_statistics;
    auto v = [](const std::uint64_t& c) { return runtime::sync_counter(c); };
    // The temporary strings live until the end of the full print statement, which keeps their
    // c_str() pointers valid for the call.
    auto t = [](std::uint64_t n) { return std::to_string(n); };
    lg::print(key, "Spinlock: %s total, %s locks, %s tries; %s existing, %s locked now",
              t(v(s.spinlock_created)).c_str(), t(v(s.spinlock_locks)).c_str(), t(v(s.spinlock_tries)).c_str(),
              t(v(s.spinlock_created) - v(s.spinlock_destroyed)).c_str(),
              t(v(s.spinlock_locks) - v(s.spinlock_unlocks)).c_str());
    lg::print(key, "Mutex: %s total, %s locks, %s tries; %s existing, %s locked now", t(v(s.mutex_created)).c_str(),
              t(v(s.mutex_locks)).c_str(), t(v(s.mutex_tries)).c_str(),
              t(v(s.mutex_created) - v(s.mutex_destroyed)).c_str(), t(v(s.mutex_locks) - v(s.mutex_unlocks)).c_str());
    lg::print(key, "Condvar: %s existing; %s total, %s signals, %s waits, %s tries",
              t(v(s.condvar_created) - v(s.condvar_destroyed)).c_str(), t(v(s.condvar_created)).c_str(),
              t(v(s.condvar_signals)).c_str(), t(v(s.condvar_waits)).c_str(), t(v(s.condvar_tries)).c_str());
    lg::print(key, "Event: %s existing; %s total, %s signals, %s waits, %s tries",
              t(v(s.event_created) - v(s.event_destroyed)).c_str(), t(v(s.event_created)).c_str(),
              t(v(s.event_signals)).c_str(), t(v(s.event_waits)).c_str(), t(v(s.event_tries)).c_str());
    lg::print(key, "Semaphore: %s existing; %s total, %s posts, %s waits, %s tries",
              t(v(s.semaphore_created) - v(s.semaphore_destroyed)).c_str(), t(v(s.semaphore_created)).c_str(),
              t(v(s.semaphore_posts)).c_str(), t(v(s.semaphore_waits)).c_str(), t(v(s.semaphore_tries)).c_str());
    lg::print(key, "R/W Lock: %s existing; %s total, %s signals, %s s-waits, %s x-waits, %s s-tries, %s x-tries",
              t(v(s.rwlock_created) - v(s.rwlock_destroyed)).c_str(), t(v(s.rwlock_created)).c_str(),
              t(v(s.rwlock_signals)).c_str(), t(v(s.rwlock_s_waits)).c_str(), t(v(s.rwlock_x_waits)).c_str(),
              t(v(s.rwlock_s_tries)).c_str(), t(v(s.rwlock_x_tries)).c_str());
}

// strsignal may return a buffer that the next call overwrites, so the text is copied under the
// lock into a string of the calling thread. The returned pointer is good until that thread calls
// this again or ends.
const char* signal_text(int signal)
{
    thread_local std::string text;
    runtime::spinlock_guard_t guard(signal_lock().get());
    const char* system = ::strsignal(signal);
    text = system ? system : "";
    return text.c_str();
}

bool wait_fd(int descriptor, bool readable, int timeout_ms)
{
    struct pollfd p = {descriptor, static_cast<short>(readable ? POLLIN : POLLOUT), 0};
    // True also when poll reports an error or hang-up on the descriptor, so the following read or
    // write can still fail. A timeout, a failure or an interrupting signal gives false; a negative
    // timeout waits without limit.
    return ::poll(&p, 1, timeout_ms) == 1;
}

void sleep_for(std::int64_t ticks)
{
    if (ticks <= 0)
        return;
    struct timespec request;
    request.tv_sec = static_cast<time_t>(ticks / 100000000);
    // The remainder is below 100000000, so this stays under the 1000000000 that nanosleep
    // requires: 150000000 ticks become 1 s and 500000000 ns.
    request.tv_nsec = static_cast<long>((ticks % 100000000) * 10);
    struct timespec remaining;
    while (::nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR)
            return;
        // A signal ended the sleep early; going on with the time left keeps the total near what
        // was asked instead of starting over.
        request = remaining;
    }
}

bool enable_core_dumps()
{
    struct rlimit limit;
    limit.rlim_cur = RLIM_INFINITY;
    // Raising the hard limit needs privilege. Without it, setrlimit fails if the present hard
    // limit is lower, the soft limit isn't changed either, and the result is false.
    limit.rlim_max = RLIM_INFINITY;
    return ::setrlimit(RLIMIT_CORE, &limit) == 0;
}

} // namespace runtime
