// What the runtime tells about its host: the OS identification record (see
// sysinfo_os.hpp), OS names, the kernel text read at start-up, UUID texts,
// the mounted devices with their sizes, and the host report with its probe
// tool.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "runtime/log/logging.hpp"
#include "runtime/sys/sysinfo_os.hpp"

namespace runtime {

// ---------------------------------------------------------------- kernel

namespace sysinfo {
// Reads "/proc/version" (trimmed; empty when unreadable) and computes the
// kernel flags; the start-up calls it once.
void read_kernel_identification();
const std::string& kernel_text() noexcept;
// The kernel text names Microsoft (the Linux subsystem of Windows).
bool kernel_is_microsoft() noexcept;
// The kernel text contains "FreeBSD" (ignoring case).
bool kernel_is_freebsd() noexcept;
// The flags of a kernel text, as the start-up computes them.
bool text_names_microsoft(const std::string& text) noexcept;
bool text_names_freebsd(const std::string& text) noexcept;

// Appends the name of an OS code ("Linux" for 0x01010000).
void os_name(std::string& text, std::uint32_t code);
} // namespace sysinfo

// ---------------------------------------------------------------- UUIDs

// Sets up the UUID generator: whether the kernel's random UUID file is
// readable, the current time.  Start-up.  The random clock sequence is drawn
// by the first time-based UUID.
void uuid_init();
// A new UUID: the kernel's random UUID, else generated (random form with the
// version-4 and variant bits, or time-based with ZLVSRD_UUID_DCE).
std::string make_uuid();
// The same 36 characters into a buffer, no terminating NUL.
void make_uuid_chars(char* buffer);

// ---------------------------------------------------------------- mounts

struct device_entry_t {
    std::string mount_point; // UTF-8
    std::string device;      // UTF-8
    std::uint64_t total_kib = 0;
    std::uint64_t available_kib = 0; // available to unprivileged users
};

// A list of owned entries.
class device_list_t {
public:
    device_list_t() = default;
    ~device_list_t();
    device_list_t(const device_list_t&) = delete;
    device_list_t& operator=(const device_list_t&) = delete;

    std::list<std::unique_ptr<device_entry_t>> entries;
};

// Appends the mounted devices ("/dev/..." sources of /proc/self/mounts) to the
// list and sorts it by mount point.  Failures are logged, never raised.
void read_mounts(device_list_t& list);
// The same over a mounts text (the reader behind read_mounts).
void parse_mounts(const std::string& text, device_list_t& list);
// Decodes the octal escapes (\040 for a blank and the like) of a mounts field.
std::string decode_mount_field(const std::string& field);

// ---------------------------------------------------------------- reports

namespace sysinfo {
// Logs the host report at notice level ("Runtime"), then the command line
// under the given subsystem.
void report_host(const os_record_t& record, logging::subsystem_id_t command_line_subsystem, int argc, char** argv,
                 const std::string& tool_directory);
// Logs uptime, processes and load, memory and swap through the key.
void report_memory(logging::log_key_t key);
// The uptime as a duration text: [dd-]hh:mm:ss (the day count's last two digits).
std::string uptime_text(std::int64_t seconds);
// The command line as the report shows it.
std::string command_line_text(int argc, char** argv);

// Runs the probe tool "zlvvmx" of the directory (else the executable's
// directory, else "./") and keeps its first two output lines; its failure
// text takes the place of both.
void run_probe_tool(std::string& first, std::string& second, const std::string& tool_directory);
std::string virtual_machine_name(const std::string& tool_directory);
} // namespace sysinfo

} // namespace runtime
