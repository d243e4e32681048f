// Base helpers: identifiers, kernel version, allocator hooks, CPU-time
// probes, random strings and small text helpers.
#include "runtime/sys/base.hpp"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/child_process.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/time/clock.hpp"

namespace runtime {

// ---- identifiers --------------------------------------------------------------

namespace {
// Holds process-wide state and the helpers that read it: cached process and thread numbers, the
// kernel version and the allocator's entry points. store_kernel_version and find_hooks fill their
// variables and have to run before the readers; until then the version reads 0.0.0 and the
// allocator calls return zero or EFAULT or do nothing. The profiling probe adds a thread's CPU
// time to a shared counter between arm and finish. The text helpers keep no state and work on the
// string or buffer they are given.
std::uint64_t cached_pid = 0;
thread_local std::uint64_t cached_tid = 0;
std::uint32_t kernel_major = 0, kernel_minor = 0, kernel_patch = 0;
} // namespace

namespace utilities::sysids {

std::uint64_t pid() noexcept { return cached_pid ? cached_pid : refresh_pid(); }

// Asks the kernel and overwrites the cache. A forked child inherits the parent's cached number, so
// it must call this before pid() gives its own.
std::uint64_t refresh_pid() noexcept
{
    cached_pid = static_cast<std::uint64_t>(::getpid());
    return cached_pid;
}

std::uint64_t tid() noexcept
{
    // Zero means not asked yet; the cache is per thread, so one system call serves a thread's
    // later lookups.
    if (cached_tid == 0)
        cached_tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return cached_tid;
}

} // namespace utilities::sysids

std::string uname_text()
{
    utsname names{};
    if (::uname(&names) != 0)
        return std::string();
    // Only the node name is used. White space in it becomes an underscore, so the result stays one
    // word; a failed uname gives an empty text.
    std::string text(names.nodename);
    for (char& c : text)
        if (is_space(c))
            c = '_';
    return text;
}

// Reads one number of the release text. For "5.15.0-91" index 1 moves past the first dot and stops
// at the next, giving 15; index 2 reads "0-91" and stops at the dash, giving 0.
std::uint32_t kernel_version_part(unsigned int index)
{
    utsname names{};
    if (::uname(&names) != 0)
        return 0;
    const char* p = names.release;
    for (unsigned int i = 0; i < index && *p; ++i) {
        const char* dot = std::strchr(p, '.');
        // With too few dots p lands on the terminator and the part reads as 0, so "6.1" has patch
        // 0.
        p = dot ? dot + 1 : p + std::strlen(p);
    }
    std::uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(*p - '0'), &value))
            return 0;
    }
    return static_cast<std::uint32_t>(value);
}

void store_kernel_version() noexcept
{
    kernel_major = kernel_version_part(0);
    kernel_minor = kernel_version_part(1);
    kernel_patch = kernel_version_part(2);
}

std::uint32_t kernel_version_major() noexcept { return kernel_major; }
std::uint32_t kernel_version_minor() noexcept { return kernel_minor; }
std::uint32_t kernel_version_patch() noexcept { return kernel_patch; }

bool kernel_version_at_least(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) noexcept
{
    // The first part that differs decides: kernel 5.15.0 is at least 5.4.200, because 15 beats 4
    // and the patch is not looked at.
    if (kernel_major != major)
        return kernel_major > major;
    if (kernel_minor != minor)
        return kernel_minor > minor;
    return kernel_patch >= patch;
}

int word_kind(const std::uint32_t* word) noexcept
{
    const std::uint32_t w = *word;
    // The masks leave the top bit out, so 0x82010155 gives 2 just as 0x02010155 does. This test
    // has to precede the next one, which accepts the same words and more.
    if ((w & 0x7F0FFF00u) == 0x02010100u)
        return 2;
    if ((w & 0x7F000000u) == 0x02000000u)
        return 1;
    if ((w & 0x7FFF0000u) == 0x01830000u)
        return 5;
    if ((w & 0x7FFF0000u) == 0x01050000u)
        return 6;
    // The widest test of its group comes last: 0x01050000 has already given 6, while 0x01060000
    // falls through to 3.
    if ((w & 0x7F000000u) == 0x01000000u)
        return 3;
    return 0;
}

void current_dir(std::string& out)
{
    // Too large for comfort on a thread's stack, so it is on the heap; the spare last byte stays
    // zero.
    std::vector<char> buffer(65537, '\0');
    if (::getcwd(buffer.data(), 65536) == nullptr)
        out.assign(".");
    else
        out.assign(buffer.data());
    // The result ends in a slash, so a file name can be appended directly: "/srv/app" becomes
    // "/srv/app/", the root stays "/", and a failed getcwd gives "./".
    if (out.empty() || out.back() != '/')
        out.push_back('/');
}

// Starts at 3 to keep standard input, output and error open.
void close_inherited_fds() noexcept { close_fd_range(3, UINT_MAX); }

// ---- random strings -----------------------------------------------------------

void random_string(std::string& out, std::uint32_t bound_a, std::uint32_t bound_b, bool letter_first)
{
    // Letters fill the first 52 places and digits the last ten; the remainders taken below rely on
    // that order.
    static const char alphabet[] = "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM1234567890";
    const std::uint32_t lo = bound_a < bound_b ? bound_a : bound_b;
    const std::uint32_t hi = bound_a < bound_b ? bound_b : bound_a;
    if (hi == 0)
        return;
    // The bounds may come in either order, and the larger is excluded unless they are equal: 8 and
    // 12 give 8 to 11 characters, 8 and 8 give 8.
    std::uint32_t length = lo == hi ? lo : lo + ssl::random_u32() % (hi - lo);
    out.reserve(out.size() + length);
    if (letter_first) {
        // The leading letter counts towards the length. If the drawn length is 0 it is added all
        // the same, so the result then has one character.
        out.push_back(alphabet[ssl::random_u32() % 52]);
        if (length > 0)
            --length;
    }
    for (std::uint32_t i = 0; i < length; ++i)
        out.push_back(alphabet[ssl::random_u32() % 62]);
}

// ---- small helpers ------------------------------------------------------------

char* strlcpy(char* destination, const char* source, std::size_t size) noexcept
{
    // Without room for even the terminator the destination is left untouched.
    if (size == 0)
        return destination;
    // At most size - 1 characters are copied: size 4 turns "abcdef" into "abc". A null source
    // gives an empty string.
    std::size_t n = 0;
    if (source)
        while (n + 1 < size && source[n] != '\0') {
            destination[n] = source[n];
            ++n;
        }
    destination[n] = '\0';
    return destination;
}

void trim(std::string& text)
{
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1]))
        --end;
    std::size_t begin = 0;
    while (begin < end && is_space(text[begin]))
        ++begin;
    // The tail goes first, while end still counts from the untouched start. For a text of white
    // space alone end is 0 and the string becomes empty.
    text.erase(end);
    text.erase(0, begin);
}

void clear_and_free(std::string& text)
{
    // Emptying a string keeps its storage; the shrink afterwards asks for that to be given back.
    text.resize(0);
    text.shrink_to_fit();
}

void raise_pure_virtual(const char* signature)
{
    exceptions_namespace::raise_BUG_exception("pure virtual `%s' called", signature ? signature : "");
}

// ---- profiling ------------------------------------------------------------------

unsigned char profiling = 0;

bool allocation_statistics_enabled = false;

void cpu_time_probe_t::arm(std::uint64_t* time_counter) noexcept
{
    counter = time_counter;
    start = static_cast<std::uint64_t>(thread_cpu_time());
}

void cpu_time_probe_t::finish() noexcept
{
    armed = false;
    const auto end = static_cast<std::uint64_t>(thread_cpu_time());
    // Unsigned subtraction would wrap if the clock had not moved forward, so such a span adds
    // nothing; neither does a probe without a counter.
    if (end > start && counter)
        atomic_add(*counter, end - start);
}

// ---- allocator hooks --------------------------------------------------------------

namespace mem {

namespace {

using usable_size_fn = std::size_t (*)(void*);
using stats_print_fn = void (*)(write_callback_t, void*, const char*);
using mallctl_fn = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
using set_ptr_fn = void (*)(unsigned char*);
using counter_fn = std::uint64_t (*)();

stats_print_fn stats_print_entry = nullptr;
mallctl_fn mallctl_entry = nullptr;
set_ptr_fn set_ptr_entry = nullptr;
usable_size_fn usable_size_entry = nullptr;

// The values index both counter_entries and counter_names, so a new one needs its name at the same
// place in the table; counter_count has to stay last.
enum counter_index {
    malloc_calls_i,
    malloc_size_i,
    malloc_time_i,
    realloc_calls_i,
    realloc_time_i,
    memalign_calls_i,
    memalign_size_i,
    memalign_time_i,
    free_calls_i,
    free_size_i,
    free_time_i,
    counter_count
};
counter_fn counter_entries[counter_count] = {};
const char* const counter_names[counter_count] = {
    "zelvor_alloc_stat_malloc_calls",  "zelvor_alloc_stat_malloc_size",   "zelvor_alloc_stat_malloc_time",
    "zelvor_alloc_stat_realloc_calls", "zelvor_alloc_stat_realloc_time",  "zelvor_alloc_stat_memalign_calls",
    "zelvor_alloc_stat_memalign_size", "zelvor_alloc_stat_memalign_time", "zelvor_alloc_stat_free_calls",
    "zelvor_alloc_stat_free_size",     "zelvor_alloc_stat_free_time"};

// RTLD_NEXT searches the objects loaded after this one. A symbol that is not there gives null,
// which the callers test.
template <class F> F lookup(const char* name) noexcept { return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name)); }

// A counter the allocator does not offer reads as 0, the same as one that has counted nothing.
std::uint64_t counter(counter_index i) noexcept { return counter_entries[i] ? counter_entries[i]() : 0; }

} // namespace

void find_hooks() noexcept
{
    stats_print_entry = lookup<stats_print_fn>("zelvor_malloc_stats_print");
    mallctl_entry = lookup<mallctl_fn>("zelvor_mallctl");
    set_ptr_entry = lookup<set_ptr_fn>("zelvor_alloc_stat_enabled_ptr_set");
    // The allocator's own function is preferred; the common malloc_usable_size serves when it is
    // absent.
    usable_size_entry = lookup<usable_size_fn>("zelvor_malloc_usable_size");
    if (!usable_size_entry)
        usable_size_entry = lookup<usable_size_fn>("malloc_usable_size");
    for (int i = 0; i < counter_count; ++i)
        counter_entries[i] = lookup<counter_fn>(counter_names[i]);
}

std::size_t usable_size(void* block) noexcept { return usable_size_entry ? usable_size_entry(block) : 0; }

void stats_print(write_callback_t write, void* argument, const char* options) noexcept
{
    if (stats_print_entry)
        stats_print_entry(write, argument, options);
}

int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
            std::size_t new_length) noexcept
{
    // EFAULT is returned as the result, not put in errno.
    return mallctl_entry ? mallctl_entry(name, old_value, old_length, new_value, new_length) : EFAULT;
}

void set_stat_enabled_ptr(unsigned char* flag) noexcept
{
    if (set_ptr_entry)
        set_ptr_entry(flag);
}

std::uint64_t malloc_calls() noexcept { return counter(malloc_calls_i); }
std::uint64_t malloc_size() noexcept { return counter(malloc_size_i); }
std::uint64_t malloc_time() noexcept { return counter(malloc_time_i); }
std::uint64_t realloc_calls() noexcept { return counter(realloc_calls_i); }
std::uint64_t realloc_time() noexcept { return counter(realloc_time_i); }
std::uint64_t memalign_calls() noexcept { return counter(memalign_calls_i); }
std::uint64_t memalign_size() noexcept { return counter(memalign_size_i); }
std::uint64_t memalign_time() noexcept { return counter(memalign_time_i); }
std::uint64_t free_calls() noexcept { return counter(free_calls_i); }
std::uint64_t free_size() noexcept { return counter(free_size_i); }
std::uint64_t free_time() noexcept { return counter(free_time_i); }

bool enable_stats() noexcept
{
    // The address is handed over, not the value, so profiling must be an object that lives as long
    // as the process. The result is true whether or not the hook was found.
    set_stat_enabled_ptr(&profiling);
    return true;
}

} // namespace mem

} // namespace runtime
