// File descriptors and names.
#include "runtime/fs/fd.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "runtime/fs/path.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/time/clock.hpp"
#include "runtime/time/time.hpp"

namespace runtime {
namespace file {

namespace {

// The last component that create_directories appends; never created.
constexpr const char* kPlaceholder = "placeholder";

int open_retry(const char* path, int flags, mode_t mode)
{
    return runtime::retry_on_eintr([&] { return ::open(path, flags, mode); });
}

// Opens without access-time updates where the system allows it (the
// caller must own the file or be privileged), else plainly.
int open_noatime(const char* path, int flags, mode_t mode)
{
    // O_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    int fd = open_retry(path, flags | O_NOATIME | O_CLOEXEC, mode);
    // The kernel refuses O_NOATIME with EPERM to callers who do not own the file; other errors go
    // back unchanged, with errno set for the caller.
    if (fd == -1 && errno == EPERM)
        fd = open_retry(path, flags | O_CLOEXEC, mode);
    return fd;
}

bool stat_exists(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0;
}

// Reserves a name by creating it exclusively: 1 created, 0 taken, -1 error.
int reserve_name(const std::string& path)
{
    // O_CREAT with O_EXCL makes the check and the creation one atomic step, so two processes
    // cannot both get 1 for the same name. The empty file stays behind as the reservation.
    int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 1;
    }
    return errno == EEXIST ? 0 : -1;
}

// Tries the bare path first, then up to tries names of the form path, a dot and a suffix from
// next. The first name that can be created is returned, and its empty file already exists.
template <class NextName> std::string reserved_path(const std::string& path, int tries, const char* what, NextName next)
{
    int r = reserve_name(path);
    if (r == 1)
        return path;
    if (r < 0) {
        // Nothing can be made there (a missing directory, for one): the bare
        // name is free, as far as anyone can tell.
        if (errno == ENOENT && !stat_exists(path.c_str()))
            return path;
        exceptions_namespace::raise_read_io_error_exception("unable to create %s path \"%s\"", what, path.c_str());
    }
    for (int i = 0; i < tries; ++i) {
        std::string candidate = path;
        candidate += '.';
        next(candidate, i);
        r = reserve_name(candidate);
        if (r == 1)
            return candidate;
        // An error other than a taken name would most likely repeat for the next suffix, so the
        // loop stops and raises below.
        if (r < 0)
            break;
    }
    exceptions_namespace::raise_read_io_error_exception("unable to create %s path \"%s\"", what, path.c_str());
}

} // namespace

int32_t read_fd(int fd, void* buffer, std::size_t count)
{
    // Linux moves at most 2,147,479,552 bytes in one call, so the result fits 32 bits. It may be
    // less than count, 0 at end of file, or -1 with errno set.
    return static_cast<int32_t>(runtime::retry_on_eintr([&] { return ::read(fd, buffer, count); }));
}

int32_t write_fd(int fd, const void* data, std::size_t count)
{
    // A short write is returned as it is; callers that need all bytes written must loop.
    return static_cast<int32_t>(runtime::retry_on_eintr([&] { return ::write(fd, data, count); }));
}

int64_t seek_fd(int fd, int64_t offset, int whence)
{
    return static_cast<int64_t>(
        runtime::retry_on_eintr([&] { return ::lseek(fd, static_cast<off_t>(offset), whence); }));
}

int64_t fd_size(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool truncate_fd(int fd, int64_t size)
{
    return runtime::retry_on_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) == 0;
}

// Not retried on EINTR: Linux has already freed the descriptor by then, and a second close could
// hit one that another thread just opened.
int close_fd(int fd) { return ::close(fd); }

void set_noatime(int fd)
{
    // Keeps errno as it was, because this is an optional step after a successful open and its
    // failure is ignored.
    errno_saver_t saved;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_NOATIME))
        return;
    (void)::fcntl(fd, F_SETFL, flags | O_NOATIME);
}

bool open_fd(int& fd, const char* path, std::uint32_t flags, mode_t mode)
{
    // Exactly one access flag must be set, and exclusive needs create. Bad flags raise, while a
    // failed open just returns false with fd at -1.
    int access_bits = ((flags & read_write) ? 1 : 0) + ((flags & read_only) ? 1 : 0) + ((flags & write_only) ? 1 : 0);
    if (access_bits != 1 || ((flags & exclusive) && !(flags & create)))
        exceptions_namespace::raise_open_io_error_exception("invalid open flags 0x%04x", flags);
    int sys = 0;
    if (flags & create)
        sys |= O_CREAT;
    if (flags & truncate)
        sys |= O_TRUNC;
    if (flags & read_write)
        sys |= O_RDWR;
    if (flags & read_only)
        sys |= O_RDONLY;
    if (flags & write_only)
        sys |= O_WRONLY;
    if (flags & exclusive)
        sys |= O_EXCL;
    fd = open_noatime(path, sys, mode);
    return fd != -1;
}

bool open_fd(int& fd, const char* path, oflags_t flags, mode_t mode)
{
    return open_fd(fd, path, static_cast<std::uint32_t>(flags), mode);
}

bool open_for_read(int& fd, const char* path) { return open_fd(fd, path, read_only, 0); }

void open_for_sequential_read(int& fd, const char* path)
{
    // Unlike open_for_read, a failure here raises instead of returning false.
    fd = open_noatime(path, O_RDONLY, 0);
    if (fd == -1) {
        std::string reason = errno_text(errno);
        exceptions_namespace::raise_open_io_error_exception("unable to open file \"%s\" because of %s", path,
                                                            reason.c_str());
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FILE* open_stream(const char* path, const char* mode, const path_filter_t& filter,
                  const bad_mode_handler_t& on_bad_mode)
{
    // Parses the mode and rebuilds it in a fixed order, so "rb+" reaches fopen as "r+be". Letters
    // not handled here are dropped, and an 'e' given by the caller does not appear twice.
    char access = 0;
    int access_count = 0, kind_count = 0;
    bool update = false, binary = false, text = false;
    for (const char* p = mode; p && *p; ++p) {
        switch (*p) {
        case 'r':
        case 'w':
        case 'a':
            access = *p;
            ++access_count;
            break;
        case 'b':
            binary = true;
            ++kind_count;
            break;
        case 't':
            text = true;
            ++kind_count;
            break;
        case '+':
            update = true;
            break;
        default:
            break;
        }
    }
    // Rejects modes such as "rw", "rbt" or a null mode. The handler may raise; if it returns or is
    // not set, the result is null.
    if (access_count != 1 || kind_count > 1) {
        if (on_bad_mode)
            on_bad_mode(mode ? mode : "");
        return nullptr;
    }
    std::string rebuilt(1, access);
    if (update)
        rebuilt += '+';
    if (binary)
        rebuilt += 'b';
    else if (text)
        rebuilt += 't';
    rebuilt += 'e'; // close-on-exec
    std::string filtered = filter ? filter(path) : std::string(path);
    FILE* stream = ::fopen(filtered.c_str(), rebuilt.c_str());
    if (stream)
        set_noatime(::fileno(stream));
    return stream;
}

bool fopen(FILE*& stream, const char* path, const char* mode)
{
    // The handler raises, so a bad mode ends in an exception and a null stream means that the file
    // could not be opened.
    stream = open_stream(path, mode, path_filter_t(), [](const char* bad) {
        exceptions_namespace::raise_open_io_error_exception("invalid open mode \"%s\"", bad);
    });
    return stream != nullptr;
}

// Creates the missing directories above the last component, which is taken as the file's name and
// left alone. "/a//b/c.txt" creates "/a" and "/a/b". Returns 0 on success, or -1 with errno set.
int create_path_to_file(const lstr_t& path, mode_t mode)
{
    if (path.empty()) {
        file::fs_log(logging::levels::warning, "Unable to create path to file when path is empty");
        errno = EINVAL;
        return -1;
    }
    if (!path.contains('/') && !path.contains('\\'))
        return 0;
    lstr_t work = path;
    std::string dir;
    if (work[0] == '/') {
        if (work.size() == 1)
            return 0;
        work.pop_front();
        dir = "/";
    }
    std::vector<std::string> parts;
    std::size_t i = 0, n = work.size();
    while (i < n) {
        std::size_t j = i;
        while (j < n && work[j] != '/')
            ++j;
        // Empty pieces from doubled or trailing slashes are skipped, so "/a/b/" has the parts "a"
        // and "b", and "b" counts as the last component.
        if (j > i)
            parts.emplace_back(work.data() + i, j - i);
        i = j + 1;
    }
    if (parts.empty())
        return 0;
    parts.pop_back();
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // The first part needs no separator: dir is either "/" already or empty for a relative
        // path.
        if (k > 0)
            dir += '/';
        dir += parts[k];
        int r = runtime::retry_on_eintr([&] { return ::access(dir.c_str(), F_OK); });
        if (r == 0)
            continue;
        r = runtime::retry_on_eintr([&] { return ::mkdir(dir.c_str(), mode); });
        if (r == 0) {
            file::fs_log(logging::levels::debug3, "Directory \"%s\" has been created successfully", dir.c_str());
        } else if (errno != EEXIST) {
            // EEXIST is accepted because another process may create the directory between the
            // access and mkdir calls.
            return -1;
        }
    }
    return 0;
}

int create_path_to_file(const std::string& path, mode_t mode) { return create_path_to_file(lstr_t(path), mode); }

int create_directories(const char* path, mode_t mode)
{
    // The added component takes the place of the file name, so for "/a/b" both "/a" and "/a/b" are
    // created.
    path_t joined{lstr_t(path), lstr_t(kPlaceholder)};
    return create_path_to_file(lstr_t(joined.full()), mode);
}

int create_directories(const std::string& path, mode_t mode) { return create_directories(path.c_str(), mode); }

bool exists(const char* path)
{
    return runtime::retry_on_eintr([&] { return ::access(path, F_OK); }) == 0;
}

void strip_directory(std::string& text)
{
    std::size_t slash = text.rfind('/');
    if (slash == std::string::npos)
        return;
    // "/a/b.txt" becomes "b.txt", and text ending in a slash becomes empty.
    text.erase(0, slash + 1);
}

void collapse_slashes(std::string& text) { text.resize(squeeze_slashes(text.data(), text.size())); }

std::string real_path(const std::string& text)
{
    std::string out;
    // With a null second argument realpath allocates the result, which has to be freed here. It
    // fails for a path that does not exist; the text is then just made absolute, with symbolic
    // links left unresolved.
    if (char* resolved = ::realpath(text.c_str(), nullptr)) {
        out = resolved;
        std::free(resolved);
    } else {
        out = text;
        make_absolute(out);
    }
    collapse_slashes(out);
    return out;
}

std::string real_directory(const char* path)
{
    // Links are resolved before the name is cut, so the result is the directory of the link's
    // target, not of the link.
    std::string real = real_path(path ? path : "");
    std::size_t slash = real.rfind('/');
    if (slash == std::string::npos)
        real = "./";
    else
        real.erase(slash + 1);
    return real_path(real);
}

std::string absolute_path(const lstr_t& path, const lstr_t& base)
{
    std::string full;
    if (is_relative(path)) {
        path_t joined(base, path);
        full = path_t::utf8_of(joined.full());
    } else {
        path_t parsed(path);
        full = path_t::utf8_of(parsed.full());
    }
    if (!full.empty() && full.back() == '/')
        full.pop_back();
    return full;
}

std::string random_path(const std::string& path, int tries)
{
    return reserved_path(path, tries, "random",
                         [](std::string& candidate, int) { runtime::random_string(candidate, 8, 8, false); });
}

std::string unique_path(const std::string& path, int tries)
{
    // Candidates are numbered from 0: with tries at 3, "x" is followed by "x.0", "x.1" and "x.2".
    return reserved_path(path, tries, "unique",
                         [](std::string& candidate, int i) { runtime::append_int(candidate, i); });
}

// The marker may stand anywhere in the text, directory part included; 14 is its length.
bool is_delete_later(const lstr_t& text) { return text.find(lstr_t(".delete-later-", 14)) >= 0; }

bool set_atime(const char* path, timestamp_t time)
{
    struct stat st;
    if (::stat(path, &st) != 0)
        return false;
    int64_t ticks = time.ticks();
    // A zero time stands for the current time.
    if (ticks == 0) {
        ticks = runtime::now();
        if (ticks < 0)
            ticks = 0;
    }
    int64_t seconds = runtime::to_unix_time(ticks);
    if (seconds < 0)
        seconds = 0;
    // Seconds are held within 0 to 2147483647 so that they also fit a signed 32-bit time.
    if (seconds > 2147483647)
        seconds = 2147483647;
    struct utimbuf times;
    times.actime = static_cast<time_t>(seconds);
    // utime sets both times at once, so the modification time read above is handed back to keep
    // it.
    times.modtime = st.st_mtime;
    return ::utime(path, &times) == 0;
}

std::string read_all(const char* path)
{
    int fd = -1;
    if (!open_for_read(fd, path)) {
        std::string reason = errno_text(errno);
        exceptions_namespace::raise_io_error_exception("unable to open file \"%s\" for read because of %s", path,
                                                       reason.c_str());
    }
    // Closes the descriptor on return and also when a read error raises.
    fd_holder_t holder(fd);
    std::string out;
    char buffer[4096];
    for (;;) {
        int32_t n = read_fd(fd, buffer, sizeof(buffer));
        if (n == 0)
            break;
        if (n < 0) {
            std::string reason = errno_text(errno);
            exceptions_namespace::raise_io_error_exception("unable to read file \"%s\" because of %s", path,
                                                           reason.c_str());
        }
        // Appended by length, so zero bytes in the file are kept.
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

void fs_log(std::uint32_t level, const char* format, ...)
{
    const auto key = runtime::logging::is_enabled(runtime::logging::subsystems::filesys, level);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    runtime::logging::vprint(key, format, args);
    va_end(args);
}

} // namespace file

void fd_holder_t::reset(int fd) noexcept
{
    // Without this test, resetting to the descriptor already held would close it and keep its dead
    // number.
    if (fd == fd_)
        return;
    int old = fd_;
    // The new descriptor is stored before the old one is closed, so the holder is consistent
    // whatever close reports.
    fd_ = fd;
    if (old != -1 && ::close(old) != 0) {
        errno_saver_t saved;
        try {
            std::string reason = errno_text(saved.value());
            file::fs_log(logging::levels::error, "unable to close descriptor %d because of %s", old, reason.c_str());
        } catch (...) {
        }
    }
}

} // namespace runtime
