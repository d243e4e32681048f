// System information: OS names, the kernel text, UUIDs, mounted devices and
// the host report with its probe tool.
#include "runtime/sys/sysinfo.hpp"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <poll.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/crypto/ssl.hpp"
#include "runtime/fs/fd.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/fs/path.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/child_process.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/sys/process_stats.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/text/unicode.hpp"

namespace runtime {

// ---------------------------------------------------------------- kernel

namespace sysinfo {

namespace {
// Null until read_kernel_identification has run; kernel_text hands out a fixed empty string until
// then. A repeated read assigns into the same object, so references handed out earlier stay valid
// but show the new text.
std::string* g_kernel_text = nullptr;
bool g_kernel_microsoft = false;
bool g_kernel_freebsd = false;
} // namespace

bool text_names_microsoft(const std::string& text) noexcept { return lstr_t(text).icontains_text("microsoft"); }
bool text_names_freebsd(const std::string& text) noexcept { return lstr_t(text).icontains_text("FreeBSD"); }

// Failing to read the file is no error for the caller: the text becomes empty and both flags come
// out false. Text and flags are plain globals written without a lock, so the call belongs before
// any threads that use the accessors below.
void read_kernel_identification()
{
    std::string text;
    try {
        text = file::read_all("/proc/version");
    } catch (...) {
        text.clear();
    }
    trim(text);
    if (!g_kernel_text)
        g_kernel_text = new std::string;
    *g_kernel_text = text;
    g_kernel_microsoft = text_names_microsoft(text);
    g_kernel_freebsd = text_names_freebsd(text);
    store_kernel_version();
}

const std::string& kernel_text() noexcept
{
    // Gives the function something with static lifetime to refer to while no text has been stored.
    static const std::string empty;
    return g_kernel_text ? *g_kernel_text : empty;
}
bool kernel_is_microsoft() noexcept { return g_kernel_microsoft; }
bool kernel_is_freebsd() noexcept { return g_kernel_freebsd; }

// Takes the family from bits 24 to 30 and the system from bits 16 to 23, and appends the name
// without clearing the text first. With 0x01010000, the code os_identify stores, both are 1 and
// the result is "Linux". The low 16 bits have no influence.
void os_name(std::string& text, std::uint32_t code)
{
    // The mask drops bit 31, so 0x81010000 gives family 1 just as 0x01010000 does.
    const std::uint32_t family = (code >> 24) & 0x7F;
    const std::uint32_t system = (code >> 16) & 0xFF;
    if (family == 0) {
        text.append("unknown");
    } else if (family == 1) {
        switch (system) {
        case 1:
            text.append("Linux");
            break;
        case 2:
            text.append("FreeBSD");
            break;
        case 3:
            text.append("macOS");
            break;
        default:
            text.append("Posix/unknown");
            break;
        }
    } else if (family == 2) {
        text.append("Windows");
    } else {
        text.append("unknown");
    }
}

} // namespace sysinfo

// ---------------------------------------------------------------- UUIDs

namespace {

constexpr const char* kernel_uuid_path = "/proc/sys/kernel/random/uuid";
// Moves a Unix time, counted in units of 100 ns, to the Gregorian epoch that version 1 UUIDs count
// from.
constexpr std::uint64_t gregorian_offset = 0x01B21DD213814000ULL;

// Shared by every caller of make_uuid_chars. The two atomics are used without the lock; last,
// adjustment and the counting up of clock_sequence belong to the time-based branch, which holds
// the lock for them.
struct uuid_state_t {
    // False until uuid_init has found the file readable, so a UUID made earlier comes from the
    // generator branches.
    std::atomic<bool> kernel_usable{false};
    // Drawn from the random generator by the first time-based UUID: the start-up
    // does not instantiate the generator for it.
    std::once_flag sequence_drawn;
    // Counts up by one for each time-based UUID and wraps from 65535 to 0; just its low 14 bits
    // reach the result.
    std::uint16_t clock_sequence = 0;
    // The raw clock reading of the latest time-based UUID, without the adjustment.
    std::uint64_t last = 0;
    // Number of 100 ns steps added to the clock reading to keep stamps growing when the clock
    // stands still or steps back.
    std::int32_t adjustment = 0;
    // Failed kernel reads since the process started. A later success does not reset it.
    std::atomic<std::uint32_t> failures{0};
    spinlock_t lock;
    uuid_state_t() { lock.init(); }
};

uuid_state_t& uuid_state()
{
    static uuid_state_t* state = new uuid_state_t; // lives for the process
    return *state;
}

// The clock gives microseconds, so results move in steps of 10 units: 1 s and 5 us become 10000050
// plus the offset. The gaps leave room for the adjustment in make_uuid_chars.
std::uint64_t uuid_time_now()
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<std::uint64_t>(tv.tv_sec) * 10000000ULL + static_cast<std::uint64_t>(tv.tv_usec) * 10ULL +
        gregorian_offset;
}

// Fills the field from its last digit backwards, which pads with zeros on the left, then moves the
// caller's pointer past it. The value 0x1a with 4 digits gives "001a". Higher digits that do not
// fit are dropped, and no terminator is written.
void write_hex(char*& out, std::uint64_t value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = "0123456789abcdef"[value & 15];
        value >>= 4;
    }
    out += digits;
}

std::uint64_t uuid_probe_counter = 0;

} // namespace

// Tests that the file may be read without reading it. It sets last and adjustment without taking
// the lock, so it has to run before other threads make UUIDs.
void uuid_init()
{
    auto& s = uuid_state();
    s.kernel_usable.store(::access(kernel_uuid_path, R_OK) == 0);
    s.last = uuid_time_now();
    s.adjustment = 0;
}

// Writes exactly 36 characters and no terminator; the caller supplies the room. The kernel file
// comes first unless the built-in flag is set. A failed read falls through to the generator
// branches, so the caller still gets a UUID in the same call.
void make_uuid_chars(char* buffer)
{
    auto& s = uuid_state();
    if (!uuid_builtin_flag() && s.kernel_usable.load()) {
        try {
            const std::string text = file::read_all(kernel_uuid_path);
            // The text may be longer than the UUID, as the kernel ends it with a newline, so the
            // test is for at least 36 and just the first 36 characters are copied.
            if (text.size() >= 36) {
                std::memcpy(buffer, text.data(), 36);
                return;
            }
            // A short read sets no errno of its own, and the handler below takes its reason from
            // there.
            errno = EIO;
            exceptions_namespace::raise_io_error_exception("short read of \"%s\"", kernel_uuid_path);
        } catch (const exceptions::impl::exception::shell&) {
            // Saved first, because the calls that follow may change errno.
            const int error = errno;
            const std::uint32_t n = s.failures.fetch_add(1) + 1;
            const std::string reason = errno_text(error);
            // The first ten failures warn and leave the kernel source in use, so the next call
            // tries it again. The eleventh clears kernel_usable, and later calls go straight to
            // the generator.
            if (n <= 10) {
                if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::warning))
                    logging::print(key, "Unable to read file \"%s\" because of %s", kernel_uuid_path, reason.c_str());
            } else {
                s.kernel_usable.store(false);
                if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::warning))
                    logging::print(key, "Unuseable device \"%s\" because of %s", kernel_uuid_path, reason.c_str());
            }
        }
    }
    std::uint32_t time_low;
    std::uint16_t time_mid, time_hi;
    unsigned char clock_hi, clock_low, node[6];
    // Version 1 layout: time stamp, clock sequence and node. The node is six fresh random bytes
    // for each UUID, not a network address.
    if (switches().uuid_dce) {
        ssl::random_bytes(node, sizeof node);
        // Drawn before the spin lock is taken, so that the random generator does not run while
        // other threads spin. Concurrent first callers wait here until the value is set.
        std::call_once(s.sequence_drawn,
                       [&s] { s.clock_sequence = static_cast<std::uint16_t>(ssl::random_u32() & 0xFFFF); });
        spinlock_guard_t guard(s.lock);
        const std::uint16_t sequence = s.clock_sequence++;
        // The top two bits are fixed to binary 10 for the variant, which leaves six bits for the
        // sequence. Sequence 0x1234 gives clock_hi 0x92 and clock_low 0x34.
        clock_hi = static_cast<unsigned char>(((sequence >> 8) & 0x3F) | 0x80);
        clock_low = static_cast<unsigned char>(sequence & 0xFF);
        const std::uint64_t t = uuid_time_now();
        // Several UUIDs may fall into one clock reading. With a reading of 1000 and adjustment 0,
        // the next two calls at the same reading get the stamps 1001 and 1002.
        if (t == s.last) {
            ++s.adjustment;
        } else {
            // The clock is behind the latest stamp, so the adjustment lifts the new stamp one past
            // it. With last 1000, adjustment 2 and a reading of 990, it becomes 1000 + 2 - 990 + 1
            // = 13, and the stamp is 1003. A reading of 1010 would set it back to 0.
            if (t < s.last + static_cast<std::uint64_t>(static_cast<std::int64_t>(s.adjustment)))
                s.adjustment = static_cast<std::int32_t>(s.last + s.adjustment - t + 1);
            else
                s.adjustment = 0;
            s.last = t;
        }
        const std::uint64_t stamp = t + static_cast<std::uint64_t>(static_cast<std::int64_t>(s.adjustment));
        // The stamp is stored low part first: 32 low bits, 16 middle bits, then the 12 top bits
        // under the version digit 1.
        time_low = static_cast<std::uint32_t>(stamp);
        time_mid = static_cast<std::uint16_t>(stamp >> 32);
        time_hi = static_cast<std::uint16_t>(((stamp >> 48) & 0x0FFF) | 0x1000);
    } else {
        unsigned char bytes[16];
        ssl::random_bytes(bytes, sizeof bytes);
        // Bytes are joined high byte first, so the text shows them in the order drawn, apart from
        // the version and variant bits.
        time_low = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
            bytes[3];
        time_mid = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
        // Version 4 and the RFC 4122 variant.
        time_hi = static_cast<std::uint16_t>((((bytes[6] << 8) | bytes[7]) & 0x0FFF) | 0x4000);
        // Keeps six random bits under the variant, so 0xFF becomes 0xBF and the fourth group
        // begins with 8, 9, a or b.
        clock_hi = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
        clock_low = bytes[9];
        std::memcpy(node, bytes + 10, 6);
    }
    // Groups of 8, 4, 4, 4 and 12 digits with four dashes make up the 36 characters.
    char* out = buffer;
    write_hex(out, time_low, 8);
    *out++ = '-';
    write_hex(out, time_mid, 4);
    *out++ = '-';
    write_hex(out, time_hi, 4);
    *out++ = '-';
    write_hex(out, clock_hi, 2);
    write_hex(out, clock_low, 2);
    *out++ = '-';
    for (unsigned char b : node)
        write_hex(out, b, 2);
}

std::string make_uuid()
{
    cpu_time_probe_t probe(&uuid_probe_counter);
    // One byte more than make_uuid_chars writes, zeroed, so the text is terminated.
    char buffer[37] = {};
    make_uuid_chars(buffer);
    cpu_time_scope_end(probe);
    return std::string(buffer);
}

// ---------------------------------------------------------------- mounts

device_list_t::~device_list_t() = default;

// The kernel writes blanks and backslashes inside a mount field as a backslash with three octal
// digits. "/mnt/my\040disk" becomes "/mnt/my disk". A backslash not followed by such digits is
// copied unchanged.
std::string decode_mount_field(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // The first digit stops at 3 because \377 is 255, the largest value that fits a byte.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                // For \040 the digits 0, 4 and 0 give 4 << 3 = 32, a space. The skip by 3 and the
                // loop's own step together pass all four characters.
                out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Adds to the list without clearing it. Lines whose device does not start with "/dev/" are passed
// over, which leaves out proc, tmpfs and the like.
void parse_mounts(const std::string& text, device_list_t& list)
{
    lstr_t rest(text);
    while (!rest.empty()) {
        lstr_t line = rest.split_first('\n').trim();
        if (line.empty())
            continue;
        // The line is split while blanks inside names are still escaped. Decoding first would cut
        // a name with a space in two.
        const lstr_t device = line.split_first_any(lstr_t(" \t", 2)).trim();
        line = line.trim();
        const lstr_t mount_point = line.split_first_any(lstr_t(" \t", 2)).trim();
        if (mount_point.empty() || !device.starts_with(lstr_t("/dev/")))
            continue;
        auto entry = std::make_unique<device_entry_t>();
        // The decoded bytes are kept as they are for the fs_space call, since the file system
        // knows the path in that form; the entry stores UTF-8.
        const std::string local_mount = decode_mount_field(mount_point.str());
        const std::string local_device = decode_mount_field(device.str());
        entry->mount_point = unicode::local::to_utf8(local_mount);
        entry->device = unicode::local::to_utf8(local_device);
        std::uint64_t total = 0, available = 0;
        // When the space cannot be found out, the entry is still listed, with its sizes left as
        // constructed.
        if (fs_space(local_mount.c_str(), &available, nullptr, &total, nullptr)) {
            entry->total_kib = total / 1024;
            entry->available_kib = available / 1024;
        }
        list.entries.push_back(std::move(entry));
    }
}

// The two handlers log a failure instead of passing it on. Entries parsed before it stay in the
// list and are still sorted.
void read_mounts(device_list_t& list)
{
    try {
        const std::string text = file::read_all("/proc/self/mounts");
        parse_mounts(text, list);
    } catch (const exceptions::impl::exception::shell& e) {
        exceptions::impl::log_exception(0, logging::subsystems::filesys,
                                        "Unable to enumerate filesystems/volumes because of %s", &e);
    } catch (const std::exception& e) {
        exceptions::impl::log_exception(0, logging::subsystems::filesys,
                                        "Unable to enumerate filesystems/volumes because of %s", &e);
    }
    // Orders the whole list by the bytes of the mount point, including entries that were in it
    // before the call.
    list.entries.sort([](const std::unique_ptr<device_entry_t>& a, const std::unique_ptr<device_entry_t>& b) {
        return a->mount_point < b->mount_point;
    });
}

// ---------------------------------------------------------------- reports

namespace sysinfo {

// Gives HH:MM:SS, with the days in front once there is at least one. 93784 seconds are 1 day and
// 7384 seconds, shown as "01-02:03:04". Negative input counts as 0, and the day field keeps the
// last two digits.
std::string uptime_text(std::int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    char text[32];
    if (days > 0)
        std::snprintf(text, sizeof text, "%02lld-%02lld:%02lld:%02lld", static_cast<long long>(days % 100),
                      static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                      static_cast<long long>(rest % 60));
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(rest / 3600),
                      static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

void report_memory(logging::log_key_t key)
{
    if (!logging::is_enabled_key(key))
        return;
    struct sysinfo info;
    // If the system call fails, the fields stay zero, and the report shows zeros instead of stray
    // stack contents.
    std::memset(&info, 0, sizeof info);
    ::sysinfo(&info);
    logging::print(key, "System uptime is %s", uptime_text(info.uptime).c_str());
    const load_averages_t load = load_averages();
    char averages[96];
    std::snprintf(averages, sizeof averages, "%.02f %.02f %.02f", load.one, load.five, load.fifteen);
    logging::print(key, "Now there are %u processes, load average: %s", static_cast<unsigned>(info.procs), averages);
    // The kernel counts memory in blocks of mem_unit bytes, and 0 is taken as 1. A total of
    // 2097152 blocks of 4096 bytes, shifted right by 20, prints as 8192MB.
    const unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
    logging::print(key, "Memory: %lluMB total, %lluMB available, %lluMB shared, %lluMB buffers",
                   (info.totalram * unit) >> 20, (info.freeram * unit) >> 20, (info.sharedram * unit) >> 20,
                   (info.bufferram * unit) >> 20);
    if (info.totalswap == 0)
        logging::print(key, "Swap: unavailable");
    else
        logging::print(key, "Swap: %lluMB total, %lluMB available", (info.totalswap * unit) >> 20,
                       (info.freeswap * unit) >> 20);
}

// Builds text for reading, not for parsing back: an argument with a space, a control character or
// a byte outside ASCII is put in quotes, but quotes inside it are not escaped. The arguments srv,
// -n and my db give srv -n "my db".
std::string command_line_text(int argc, char** argv)
{
    std::string text;
    for (int i = 0; i < argc; ++i) {
        if (i)
            text.push_back(' ');
        const char* arg = argv[i] ? argv[i] : "";
        bool plain = true;
        for (const char* p = arg; *p; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x21 || c > 0x7E)
                plain = false;
        }
        if (plain) {
            text.append(arg);
        } else {
            text.push_back('"');
            text.append(arg);
            text.push_back('"');
        }
    }
    return text;
}

namespace {

// Both outputs get the same message, so a caller that looks at just one of them still sees the
// reason. Text beyond 1023 characters is cut.
void probe_failure(std::string& first, std::string& second, const std::string& path, const char* step, int error)
{
    char text[1024];
    std::snprintf(text, sizeof text, "unable to execute \"%s\" because of unable to %s because of %s", path.c_str(),
                  step, errno_text(error).c_str());
    first = text;
    second = text;
}

// Splits a cpuinfo value list into (number, MHz, bogomips, vendor, model) lines.
void log_processors(logging::log_key_t key)
{
    std::string text;
    try {
        text = file::read_all("/proc/cpuinfo");
    } catch (...) {
        // Without the file the report simply has no processor lines.
        return;
    }
    lstr_t rest(text);
    lstr_t number, mhz, bogomips, model, vendor;
    // True once a "processor" line has been seen, which keeps print_one silent before the first
    // block.
    bool pending = false;
    auto print_one = [&] {
        if (!pending)
            return;
        std::string squeezed;
        lstr_t m = model.trim();
        for (std::size_t i = 0; i < m.size(); ++i) {
            const char c = m[i];
            const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
            if (space) {
                // Runs of blanks shrink to one space, and blanks before the first character are
                // dropped.
                if (!squeezed.empty() && squeezed.back() != ' ')
                    squeezed.push_back(' ');
            } else {
                squeezed.push_back(c);
            }
        }
        if (squeezed.empty())
            squeezed = "unknown";
        // The pieces are printed by length, and a null pointer from a field that was not found
        // becomes an empty string.
        logging::print(key, "CPU: #%.*s, %.*s MHz (%.*s bogomips), %.*s %s", static_cast<int>(number.size()),
                       number.data() ? number.data() : "", static_cast<int>(mhz.size()), mhz.data() ? mhz.data() : "",
                       static_cast<int>(bogomips.size()), bogomips.data() ? bogomips.data() : "",
                       static_cast<int>(vendor.size()), vendor.data() ? vendor.data() : "", squeezed.c_str());
    };
    while (!rest.empty()) {
        lstr_t line = rest.split_first('\n').trim();
        if (line.empty())
            continue;
        lstr_t name = line.split_first(':').trim();
        const lstr_t value = line.trim();
        // A "processor" line opens a block, so it is also the point where the block before it is
        // complete and can be printed.
        if (name.equals("processor")) {
            print_one();
            number = value;
            pending = true;
        } else if (name.equals("cpu MHz")) {
            mhz = value;
        } else if (name.equals("bogomips")) {
            bogomips = value;
        } else if (name.equals("model name")) {
            model = value;
        } else if (name.equals("vendor_id")) {
            vendor = value;
        }
    }
    // No further "processor" line follows the last block, so it is printed here.
    print_one();
}

} // namespace

// Returns the first two lines of the tool's output, or the failure message in both when the tool
// is missing or cannot be started. The caller is blocked while the tool runs.
void run_probe_tool(std::string& first, std::string& second, const std::string& tool_directory)
{
    first.clear();
    second.clear();
    std::string path = tool_directory;
    if (path.empty()) {
        const std::string exe = executable_path();
        if (!exe.empty()) {
            const auto slash = exe.rfind('/');
            // Keeps the slash: "/opt/x/srv" gives "/opt/x/".
            path = slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
        } else {
            path = "./";
        }
    }
    // The path cannot be empty here, as the branch above has filled it, so back() is valid.
    if (path.back() != '/')
        path.push_back('/');
    path.append("zlvvmx");
    int r = runtime::retry_on_eintr([&] { return ::access(path.c_str(), F_OK); });
    if (r != 0) {
        probe_failure(first, second, path, "find file", errno);
        return;
    }
    // The tool runs directly (no shell), its standard error joined to the pipe.
    int pipe_fds[2];
    // Close-on-exec keeps these descriptors out of other programs the process starts. A stray copy
    // of the write end would hold back the end of file the loop below relies on.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        probe_failure(first, second, path, "create process", errno);
        return;
    }
    child_spec_t spec;
    spec.path = path;
    spec.argv = {path};
    spec.stdio[1] = spec.stdio[2] = pipe_fds[1];
    // A tool that cannot be run says nothing: both lines stay empty.
    spec.on_exec_failure = exec_failure_t::exit_status;
    pid_t child;
    try {
        child = start_child(spec);
    } catch (const exceptions_namespace::child_process_exception::shell& e) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        probe_failure(first, second, path, "create process", e.error());
        return;
    }
    ::close(pipe_fds[1]);
    // The parent's copy of the write end is closed by now; with it open, read would not report the
    // end when the tool exits.
    const int fd = pipe_fds[0];
    int line = 0;
    bool timed_out = false;
    // Ends after two line ends, at end of file, on an error, or after 30 seconds of silence. The
    // time-out applies to each wait, not to the whole run.
    while (line < 2) {
        pollfd p{fd, POLLIN, 0};
        const int ready = runtime::retry_on_eintr([&] { return ::poll(&p, 1, 30000); });
        if (ready == 0)
            timed_out = true;
        if (ready <= 0)
            break;
        char c;
        const ssize_t n = runtime::retry_on_eintr([&] { return ::read(fd, &c, 1); });
        if (n <= 0)
            break;
        // Dropped so that lines ending in CR LF give the same text as lines ending in LF.
        if (c == '\r')
            continue;
        if (c == '\n') {
            ++line;
            continue;
        }
        (line == 0 ? first : second).push_back(c);
    }
    ::close(fd);
    // A tool that went quiet for the whole time-out is not waited for.
    if (timed_out)
        ::kill(child, SIGKILL);
    // The read end is closed before this wait, so a tool still writing gets an error instead of
    // blocking on a full pipe. The wait removes the child's process entry; its status is not used.
    int status;
    (void)runtime::retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
}

// Runs the tool anew on each call. The result is empty when the tool prints fewer than two lines,
// and holds the failure message when it could not be started.
std::string virtual_machine_name(const std::string& tool_directory)
{
    std::string first, second;
    run_probe_tool(first, second, tool_directory);
    return second;
}

// The two parts have separate log switches, and the probe tool runs only when the first is on. The
// kernel lines need read_kernel_identification to have run before.
void report_host(const os_record_t& record, logging::subsystem_id_t command_line_subsystem, int argc, char** argv,
                 const std::string& tool_directory)
{
    if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::notice)) {
        std::string account;
        append_account_text(::geteuid(), ::getegid(), account);
        std::string features, machine;
        run_probe_tool(features, machine, tool_directory);
        const std::string host = uname_text();
        // The quotes come in as arguments, so that one format serves both cases: a machine KVM
        // reads "KVM" guest, an empty one reads computer.
        if (!machine.empty())
            logging::print(key, "Running at \"%s\" %s%s%s under \"%s\" operating system", host.c_str(), "\"",
                           machine.c_str(), "\" guest", record.description.c_str());
        else
            logging::print(key, "Running at \"%s\" %s%s%s under \"%s\" operating system", host.c_str(), "", "",
                           "computer", record.description.c_str());
        if (kernel_is_microsoft())
            logging::print(key, "Warning! This operationg system is not real Linux but %s",
                           "Microsoft WSL, which is very slow and incomplete");
        if (kernel_is_freebsd())
            logging::print(key, "Warning! This operationg system is not real Linux but %s",
                           "FreeBSD. Well, this is sometimes much better.");
        if (!features.empty())
            logging::print(key, "CPU features are \"%s\"", features.c_str());
        logging::print(key, "GNU libc is %s (%s)", ::gnu_get_libc_version(), ::gnu_get_libc_release());
        logging::print(key, "Linux kernel is %s", kernel_text().c_str());
        log_processors(key);
        logging::print(key, "Running under \"%s\" account", account.c_str());
        log_stack_sizes(key);
        report_memory(key);
    }
    if (auto key = logging::is_enabled(command_line_subsystem, logging::levels::notice))
        logging::print(key, "Using command line: %s", command_line_text(argc, argv).c_str());
}

} // namespace sysinfo

} // namespace runtime
