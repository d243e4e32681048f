// Base helpers of the runtime: identifiers, kernel version, statistics
// counters, allocator hooks, CPU-time probes and small text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace runtime {

// ---- identifiers and system ----------------------------------------------

namespace utilities::sysids {
// The process id cached at start-up.
std::uint64_t pid() noexcept;
// Calls getpid, caches and returns the result.
std::uint64_t refresh_pid() noexcept;
// The kernel thread id of the calling thread (one system call per thread).
std::uint64_t tid() noexcept;
} // namespace utilities::sysids

// The node name of uname() with every white-space character replaced by '_'.
std::string uname_text();

// The index-th dot-separated part of the kernel release (leading decimal
// digits; 0 when there are none).
std::uint32_t kernel_version_part(unsigned int index);
// Stores kernel_version_part 0, 1 and 2 as the kernel version (start-up).
void store_kernel_version() noexcept;
std::uint32_t kernel_version_major() noexcept;
std::uint32_t kernel_version_minor() noexcept;
std::uint32_t kernel_version_patch() noexcept;
// True when the stored version is equal to or later than (major, minor, patch).
bool kernel_version_at_least(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) noexcept;

// Classifies a 32-bit word: 0..6.
int word_kind(const std::uint32_t* word) noexcept;

// The current working directory with a trailing '/' ("./" when unreadable).
void current_dir(std::string& out);

// Closes every descriptor from 3 up to the soft limit of open files.
void close_inherited_fds() noexcept;

// ---- random strings -------------------------------------------------------

// Appends random characters of "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM1234567890";
// the length lies in [min(a,b), max(a,b) - 1] (exactly a when a == b); with
// letter_first the first character is a letter.
void random_string(std::string& out, std::uint32_t bound_a, std::uint32_t bound_b, bool letter_first);

// ---- small helpers --------------------------------------------------------

// Bounded copy, always NUL-terminated when size is not 0.
char* strlcpy(char* destination, const char* source, std::size_t size) noexcept;

// Blank, TAB, LF, VT, FF and CR, whatever the locale.
constexpr bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes leading and trailing is_space characters in place.
void trim(std::string& text);

// Empties the string and releases its storage.
void clear_and_free(std::string& text);

// Raises exceptions_namespace::BUG_exception "pure virtual `<signature>' called".
[[noreturn]] void raise_pure_virtual(const char* signature);

// Length of a C text, 0 for a null pointer.
inline std::size_t safe_strlen(const char* text) noexcept { return text ? std::strlen(text) : 0; }

// Copies count bytes to the cursor and moves the cursor past them.
inline void memcpy_advance(char*& cursor, const void* bytes, std::size_t count) noexcept
{
    if (count != 0)
        std::memcpy(cursor, bytes, count);
    cursor += count;
}

namespace shared_array {
// Frees a character array held by shared owners.
inline void deleter(char* array) noexcept { delete[] array; }
} // namespace shared_array

// A character array owned by shared pointers (freed by shared_array::deleter).
using shared_char_array = std::shared_ptr<char>;
// A new array of size characters (not initialised), held this way.
inline shared_char_array make_shared_char_array(std::size_t size)
{
    return shared_char_array(new char[size], shared_array::deleter);
}

// A text shared by reference-counted owners.
using sh_string_t = std::shared_ptr<std::string>;

// ---- statistics counters --------------------------------------------------

// Sequentially consistent atomic increments of plain 64-bit counters; both
// return the new value.
inline std::uint64_t atomic_inc(std::uint64_t& counter) noexcept
{
    return __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST);
}
inline std::uint64_t atomic_add(std::uint64_t& counter, std::uint64_t n) noexcept
{
    return __atomic_add_fetch(&counter, n, __ATOMIC_SEQ_CST);
}
inline std::int64_t atomic_inc(std::int64_t& counter) noexcept
{
    return __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST);
}
inline std::int64_t atomic_add(std::int64_t& counter, std::int64_t n) noexcept
{
    return __atomic_add_fetch(&counter, n, __ATOMIC_SEQ_CST);
}

// ---- profiling ------------------------------------------------------------

// The runtime profiling switch: CPU-time probes time their sections only
// while it is non-zero.  Nothing in the program sets it.
extern unsigned char profiling;

// A timed section: armed when `force` is set or profiling is on; then it
// keeps the counter and the thread CPU time at its start.  When armed, the
// caller also counts its calls and bytes.
// The check is inline: an unarmed probe costs a load and a branch.
struct cpu_time_probe_t {
    std::uint64_t start = 0;
    std::uint64_t* counter = nullptr;
    bool armed = false;

    cpu_time_probe_t(std::uint64_t* time_counter, bool force = false) noexcept : armed(force || profiling != 0)
    {
        if (armed)
            arm(time_counter);
    }

    // Keeps the counter and takes the start time.
    void arm(std::uint64_t* time_counter) noexcept;
    // Adds the time since the start to the counter.
    void finish() noexcept;
};

// When the probe is armed, adds the thread CPU time spent since its start
// (when positive) to its counter, and disarms it.
inline void cpu_time_scope_end(cpu_time_probe_t& probe) noexcept
{
    if (probe.armed)
        probe.finish();
}

// ---- allocator hooks ------------------------------------------------------
//
// Forward to an optional statistics-keeping allocator found at start-up by
// dynamic symbol lookup; without it each hook has a neutral result.
namespace mem {

using write_callback_t = void (*)(void* argument, const char* text);

std::size_t usable_size(void* block) noexcept;                                          // 0
void stats_print(write_callback_t write, void* argument, const char* options) noexcept; // nothing
int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
            std::size_t new_length) noexcept;            // 14 (EFAULT)
void set_stat_enabled_ptr(unsigned char* flag) noexcept; // nothing
std::uint64_t malloc_calls() noexcept;                   // 0 ...
std::uint64_t malloc_size() noexcept;
std::uint64_t malloc_time() noexcept;
std::uint64_t realloc_calls() noexcept;
std::uint64_t realloc_time() noexcept;
std::uint64_t memalign_calls() noexcept;
std::uint64_t memalign_size() noexcept;
std::uint64_t memalign_time() noexcept;
std::uint64_t free_calls() noexcept;
std::uint64_t free_size() noexcept;
std::uint64_t free_time() noexcept;

// Hands the address of the profiling switch to the allocator; true.
bool enable_stats() noexcept;

// Looks the fifteen entry points up (start-up).
void find_hooks() noexcept;

} // namespace mem

// True when the runtime's allocation statistics are on: objects that count
// themselves copy it when they are made.  Nothing in this program turns the
// statistics on, so it stays false.
extern bool allocation_statistics_enabled;

} // namespace runtime
