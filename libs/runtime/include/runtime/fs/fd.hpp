// File descriptors and names: retried descriptor calls, the runtime's open
// flags, streams through a validated mode text, directories on the way to a
// file, and real, absolute, random and unique path texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <sys/types.h>

#include "runtime/text/lstr.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime {
namespace file {

// The runtime's open flags. Exactly one access bit must be present;
// `exclusive` is valid only with `create`; 0x20 has no meaning.
enum oflags_t : std::uint32_t {
    create = 0x01,
    truncate = 0x02,
    read_write = 0x04,
    read_only = 0x08,
    write_only = 0x10,
    exclusive = 0x40,
};
constexpr oflags_t operator|(oflags_t a, oflags_t b) noexcept
{
    return static_cast<oflags_t>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

// Descriptor helpers: every call is retried while it fails with EINTR
// (close is called once); none raises.
int32_t read_fd(int fd, void* buffer, std::size_t count);
int32_t write_fd(int fd, const void* data, std::size_t count);
int64_t seek_fd(int fd, int64_t offset, int whence);
int64_t fd_size(int fd);
bool truncate_fd(int fd, int64_t size);
int close_fd(int fd);
// Asks the kernel not to update the access time for reads through this
// open descriptor; quietly does nothing where that is refused.
void set_noatime(int fd);

// Opens with the runtime's flags; descriptors are close-on-exec and open
// without access-time updates where the system allows it. False with the
// descriptor -1 and errno of open() on failure; raises on invalid flags.
bool open_fd(int& fd, const char* path, oflags_t flags, mode_t mode);
bool open_fd(int& fd, const char* path, std::uint32_t flags, mode_t mode);
// open_fd with oflags_t::read_only.
bool open_for_read(int& fd, const char* path);
// Opens for reading with sequential-access advice; raises on failure.
void open_for_sequential_read(int& fd, const char* path);

using path_filter_t = std::function<std::string(const char*)>;
using bad_mode_handler_t = std::function<void(const char* mode)>;
// Opens a stream through a validated mode text (the handler is called for a
// bad mode; the stream is null when it returns).
FILE* open_stream(const char* path, const char* mode, const path_filter_t& filter,
                  const bad_mode_handler_t& on_bad_mode);
bool fopen(FILE*& stream, const char* path, const char* mode);

// 0 when every directory before the last component exists or was made,
// -1 with errno of the failing mkdir.
int create_path_to_file(const lstr_t& path, mode_t mode);
int create_path_to_file(const std::string& path, mode_t mode);
// As above, and the path's own last component is made too.
int create_directories(const char* path, mode_t mode);
int create_directories(const std::string& path, mode_t mode);

bool exists(const char* path);
void strip_directory(std::string& text);
void collapse_slashes(std::string& text);
std::string real_path(const std::string& text);
std::string real_directory(const char* path);
std::string absolute_path(const lstr_t& path, const lstr_t& base);
// A free name: the path itself, else the path with a random or numbered
// suffix. The name is reserved by creating it (an empty file, mode 0600)
// with O_CREAT|O_EXCL, so no other process can take it in between.
std::string random_path(const std::string& path, int tries);
std::string unique_path(const std::string& path, int tries);
bool is_delete_later(const lstr_t& text);
bool set_atime(const char* path, timestamp_t time);

// Reads a whole file into a string; raises on failure.
std::string read_all(const char* path);

// Logs on the "FileSys" subsystem when some target takes the level.
void fs_log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace file

// Keeps a descriptor and closes it on every exit path.
class fd_holder_t {
public:
    fd_holder_t() noexcept = default;
    explicit fd_holder_t(int fd) noexcept : fd_(fd) {}
    ~fd_holder_t() { reset(-1); }
    fd_holder_t(const fd_holder_t&) = delete;
    fd_holder_t& operator=(const fd_holder_t&) = delete;
    fd_holder_t(fd_holder_t&& other) noexcept : fd_(other.release()) {}
    fd_holder_t& operator=(fd_holder_t&& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    // When fd differs from the held one, closes the held one (unless -1) and
    // keeps fd. A close failure is logged, never raised.
    void reset(int fd = -1) noexcept;
    int get() const noexcept { return fd_; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int* address() noexcept { return &fd_; }

private:
    int fd_ = -1;
};

} // namespace runtime
