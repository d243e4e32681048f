#include <ov/cache/file.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>
#include <runtime/sys/eintr.hpp>

#include "cache_log.hpp"

namespace fs = boost::filesystem;

namespace ov::cache {

namespace {

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

void require_absolute(const fs::path& path)
{
    if (!path.has_root_directory())
        throw fs::filesystem_error("status", path, sx_make_error_code(zl::EC_NOT_ABSOLUTE_PATH));
}

// Closes the descriptor on every path.
struct fd_guard {
    int fd = -1;
    ~fd_guard() { close_descriptor(&fd); }
};

void fsync_or_throw(int fd)
{
    if (runtime::retry_on_eintr([&] { return ::fsync(fd); }) != 0)
        throw boost::system::system_error(errno_code(errno), "fsync");
}

} // namespace

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    out += '"';
    return out;
}

void sync_directory(const fs::path& dir)
{
    fd_guard guard;
    guard.fd = runtime::retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (guard.fd < 0)
        throw boost::system::system_error(errno_code(errno), "open");
    fsync_or_throw(guard.fd);
}

fs::path move_aside(const fs::path& path)
{
    const std::string base = path.string() + ".damaged-" + std::to_string(std::time(nullptr));
    for (unsigned n = 0;; ++n) {
        fs::path target = n == 0 ? fs::path(base) : fs::path(base + "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            detail::log_line(SX_LOG_ERROR, "Damaged cache file kept as: " + quoted(target.string()));
            try {
                sync_directory(path.parent_path());
            } catch (const std::exception&) {
            }
            return target;
        }
        if (errno != EEXIST || n > 1000)
            throw fs::filesystem_error("rename", path, target, errno_code(errno));
    }
}

int open_trusted(const fs::path& path, const std::string& what)
{
    fd_guard guard;
    guard.fd =
        runtime::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
    if (guard.fd < 0) {
        if (errno == ENOENT)
            return -1;
        if (errno == ELOOP)
            throw untrusted_file_error(what + " is a symbolic link: " + quoted(path.string()));
        throw fs::filesystem_error("open", path, errno_code(errno));
    }
    struct stat st {};
    int rc;
    rc = runtime::retry_on_eintr([&] { return ::fstat(guard.fd, &st); });
    if (rc != 0)
        throw boost::system::system_error(errno_code(errno), "fstat");
    if (!S_ISREG(st.st_mode))
        throw untrusted_file_error(what + " is not a regular file: " + quoted(path.string()));
    if (st.st_uid != ::geteuid())
        throw untrusted_file_error(what + " is owned by another user (" + std::to_string(st.st_uid) +
                                   "): " + quoted(path.string()));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw untrusted_file_error(what + " is writable by group or others: " + quoted(path.string()));
    const int fd = guard.fd;
    guard.fd = -1;
    return fd;
}

void file_t::set_path(const fs::path& path)
{
    require_absolute(path);
    path_ = path;
}

bool file_t::exists() const { return fs::is_regular_file(path_); }

bool file_t::read(const store_key_t& key, const bytes_callback_t& callback) const
{
    require_absolute(path_);
    fd_guard guard;
    guard.fd = open_trusted(path_, "Cache file");
    if (guard.fd < 0)
        throw boost::system::system_error(errno_code(ENOENT), "open");
    struct stat st {};
    int rc;
    rc = runtime::retry_on_eintr([&] { return ::fstat(guard.fd, &st); });
    if (rc != 0)
        throw boost::system::system_error(errno_code(errno), "fstat");
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size));
    sx_read_all(guard.fd, buffer.data(), buffer.size());
    return container_t::read(key, buffer.data(), buffer.size(), callback);
}

void file_t::prepare_directory() const
{
    require_absolute(path_);
    const fs::path parent = path_.parent_path();
    const fs::file_status status = fs::status(parent);
    if (!fs::exists(status)) {
        detail::log_line(SX_LOG_DEBUG, "Creating cache storage directory: " + quoted(parent.string()));
        fs::create_directory(parent);
    } else if (!fs::is_directory(status)) {
        throw fs::filesystem_error("status", parent, errno_code(ENOTDIR));
    }
}

bool file_t::write(const store_key_t& key, const void* data, unsigned long size)
{
    return write_in_place(key, size, [&](void* plain) {
        if (size > 0)
            std::memcpy(plain, data, size);
        return true;
    });
}

bool file_t::write_in_place(const store_key_t& key, unsigned long size, const container_t::fill_t& fill)
{
    return container_t::write_in_place(key, size, fill, [&](const void* bytes, unsigned long length) {
        const fs::path parent = path_.parent_path();
        // A store file already there vouches for its directory: only a new
        // file needs the directory checked (and made).
        const fs::file_status status = fs::symlink_status(path_);
        if (!fs::exists(status)) {
            prepare_directory();
            detail::log_line(SX_LOG_DEBUG, "Creating cache storage file: " + quoted(path_.string()));
        } else if (!fs::is_regular_file(status))
            throw fs::filesystem_error("status", path_, sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE));

        // The new content goes to a temporary file that replaces the store only once it is on disk.
        const fs::path temp = parent / ("." + path_.filename().string() + ".tmp");
        fd_guard guard;
        for (int attempt = 0;; ++attempt) {
            guard.fd = runtime::retry_on_eintr(
                [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
            if (guard.fd >= 0)
                break;
            // A temporary file left by an interrupted save is removed once.
            if (errno != EEXIST || attempt > 0 || ::unlink(temp.c_str()) != 0)
                throw fs::filesystem_error("open", temp, errno_code(errno));
        }
        try {
            sx_write_all(guard.fd, bytes, length);
            fsync_or_throw(guard.fd);
            const int fd = guard.fd;
            guard.fd = -1;
            if (::close(fd) != 0)
                throw boost::system::system_error(errno_code(errno), "close");
            if (::rename(temp.c_str(), path_.c_str()) != 0)
                throw fs::filesystem_error("rename", temp, path_, errno_code(errno));
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
        sync_directory(parent);
    });
}

void file_t::remove()
{
    if (exists())
        fs::remove(path_);
}

} // namespace ov::cache
