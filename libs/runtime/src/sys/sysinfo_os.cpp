// The operating-system identification record.
#include "runtime/sys/sysinfo_os.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fcntl.h>

#include "runtime/sys/eintr.hpp"
#include <cerrno>
#include <mutex>

namespace runtime::sysinfo {

namespace {

constexpr std::size_t description_size = 511;
constexpr std::size_t field_size = 127;

// Cuts the added text so that the result ends at the limit: 125 characters with a limit of 127
// take two more. The early return also keeps the subtraction from wrapping.
void append_limited(std::string& text, const std::string& more, std::size_t limit)
{
    if (text.size() >= limit)
        return;
    text.append(more, 0, limit - text.size());
}

// An empty file counts as success. A failed open leaves out as it was, while a failed read leaves
// the part read so far.
bool read_whole(const char* path, std::string& out)
{
    int fd = runtime::retry_on_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0)
        return false;
    out.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = runtime::retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

} // namespace

// Defaults are set first, so a failed uname still gives a usable record: platform "lnx",
// architecture "i386". With a machine of x86_64 the platform becomes "lnx-x86_64".
void os_identify(os_record_t& record)
{
    record.platform.clear();
    record.system_name.clear();
    record.architecture = "i386";
    record.description.clear();
    record.code = 0x01010000u;
    record.code_high = 0;
    record.platform = "lnx";
    struct utsname names;
    std::string version;
    if (::uname(&names) == 0) {
        append_limited(record.platform, "-", field_size);
        append_limited(record.description, std::string(names.sysname) + " " + names.release + " ", description_size);
        record.system_name.assign(names.sysname, 0, field_size);
        append_limited(record.platform, names.machine, field_size);
        append_limited(record.description, names.machine, description_size);
        record.architecture.assign(names.machine, 0, field_size);
        version = names.version;
    }
    std::string text;
    if (read_whole("/etc/debian_version", text) && !trimmed(text).empty()) {
        append_limited(record.description, "; Debian GNU/Linux " + trimmed(text), description_size);
    } else {
        bool found = false;
        // The first file that opens and reads settles the search, even if its line turns out
        // blank.
        for (const char* path : {"/etc/issue.net", "/etc/issue"}) {
            if (!read_whole(path, text))
                continue;
            found = true;
            std::string line = text.substr(0, text.find('\n'));
            // Everything from the first backslash escape on is cut. "Foo 7 \n \l" has it at index
            // 6; the space before it goes too, leaving "Foo 7".
            auto cut = line.find('\\');
            if (cut == std::string::npos)
                cut = line.find(" - Kernel");
            if (cut != std::string::npos) {
                if (cut > 0 && line[cut - 1] == ' ')
                    --cut;
                line.resize(cut);
            }
            line = trimmed(line);
            if (!line.empty())
                append_limited(record.description, "; " + line, description_size);
            break;
        }
        // Last resort when neither issue file could be read. The non-empty test makes substr(1)
        // valid; it drops the first character.
        if (!found && !version.empty())
            append_limited(record.description, "; " + version.substr(1), description_size);
    }
    char libc[256];
    const std::size_t n = ::confstr(_CS_GNU_LIBC_VERSION, libc, sizeof libc);
    // confstr counts the terminator and returns 0 on failure, so more than 1 means real text.
    if (n > 1)
        append_limited(record.description, std::string("; ") + libc, description_size);
}

// The record is filled once, and concurrent first callers wait for it. If filling throws, the next
// call tries again.
const os_record_t& os_info()
{
    static os_record_t record;
    static std::once_flag once;
    std::call_once(once, [] { os_identify(record); });
    return record;
}

} // namespace runtime::sysinfo
