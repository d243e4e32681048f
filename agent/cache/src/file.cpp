/*
 * Reads, replaces and removes cache files through a directory object that is opened first and then
 * used for the entries in it. file_t holds one absolute path: read takes the whole file into
 * memory and lets container_t open it, while write_pieces goes through replace, which fills a
 * temporary file and renames it over the old one. The free functions serve the key file and the
 * deprecated files as well. System errors are thrown as exceptions carrying the errno value.
 */
#include <ov/cache/file.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>
#include <runtime/fs/guarded_dir.hpp>
#include <runtime/sys/eintr.hpp>

#include "cache_log.hpp"

namespace fs = boost::filesystem;

namespace ov::cache {

namespace {

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// An empty path fails as well, so a file_t that has not been given a path is refused before any
// file is touched.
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

// The store's directory is the agent's private state.
constexpr mode_t directory_mode = 0700;

void report(runtime::file::report_level_t level, const std::string& line)
{
    detail::log_line(level == runtime::file::report_level_t::warning ? SX_LOG_WARNING : SX_LOG_ERROR, line);
}

// Until fsync succeeds, the written bytes may still be lost in a power cut. A call interrupted by
// a signal is repeated.
void fsync_or_throw(int fd)
{
    if (runtime::retry_on_eintr([&] { return ::fsync(fd); }) != 0)
        throw boost::system::system_error(errno_code(errno), "fsync");
}

} // namespace

std::string quoted(const std::string& text) { return runtime::file::quoted_path(text); }

// With make set, the directory may be created with mode 0700. The errno value is carried over into
// the new exception, because callers compare it with ENOENT to recognise a missing directory.
runtime::file::guarded_dir_t open_directory(const fs::path& dir, bool make)
{
    try {
        return runtime::file::guarded_dir_t::open_own(dir.string(), make ? directory_mode : 0, "Cache", report);
    } catch (const std::system_error& e) {
        throw fs::filesystem_error("open", dir, errno_code(e.code().value()));
    }
}

// Makes changes to directory entries, such as a rename, durable; syncing the file alone does not
// cover its name.
void sync_directory(const fs::path& dir)
{
    fd_guard guard;
    guard.fd = runtime::retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (guard.fd < 0)
        throw boost::system::system_error(errno_code(errno), "open");
    fsync_or_throw(guard.fd);
}

// Returns the path the file has now, as the directory object picks the new name.
fs::path move_aside(const fs::path& path)
{
    const runtime::file::guarded_dir_t dir = open_directory(path.parent_path(), false);
    const fs::path target = path.parent_path() / dir.move_aside(path.filename().string(), ".damaged-");
    detail::log_line(SX_LOG_ERROR, "Damaged cache file kept as: " + quoted(target.string()));
    // The file has already been renamed, so a failed sync is no reason to fail the caller.
    try {
        dir.sync();
    } catch (const std::exception&) {
    }
    return target;
}

// Returns a descriptor the caller must close, or -1 when the directory is missing. An entry that
// is refused becomes untrusted_file_error, which callers handle apart from other errors.
int open_trusted(const fs::path& path, const std::string& what)
{
    runtime::file::guarded_dir_t dir;
    try {
        dir = open_directory(path.parent_path(), false);
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() == ENOENT)
            return -1;
        throw;
    }
    try {
        return dir.open_trusted(path.filename().string(), what).release();
    } catch (const runtime::file::untrusted_entry_error& e) {
        throw untrusted_file_error(e.what());
    }
}

void file_t::set_path(const fs::path& path)
{
    require_absolute(path);
    path_ = path;
}

bool file_t::exists() const { return fs::is_regular_file(path_); }

// A missing file throws ENOENT, while false comes from container_t when it cannot open the
// content. The callback must not keep its pointer, since the buffer is freed on return.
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
    // Read whole into a buffer that the read overwrites (no need to clear it first), where the
    // payload is then opened.
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::unique_ptr<char[]> buffer(new char[size]);
    sx_read_all(guard.fd, buffer.get(), size);
    return container_t::read_in_place(key, buffer.get(), size, callback);
}

void file_t::prepare_directory() const
{
    require_absolute(path_);
    const fs::path parent = path_.parent_path();
    // The status of the entry itself is taken, so a link counts as present even when its target is
    // missing.
    const fs::file_status status = fs::symlink_status(parent);
    // For /a/b/store, /a must already exist and /a/b is made by open_directory below.
    if (!fs::exists(status)) {
        // One level only: the folder above is the administrator's.
        if (!fs::is_directory(parent.parent_path()))
            throw fs::filesystem_error("create_directory", parent, errno_code(ENOENT));
        detail::log_line(SX_LOG_DEBUG, "Creating cache storage directory: " + quoted(parent.string()));
    } else if (!fs::is_directory(status) && !fs::is_symlink(status))
        throw fs::filesystem_error("status", parent, errno_code(ENOTDIR));
    // A link is followed only where the administrator put it (open_directory judges it).
    open_directory(parent, true);
}

bool file_t::write_pieces(const store_key_t& key, unsigned long size, const container_t::produce_t& produce)
{
    return replace(
        [&](const container_t::write_t& write) { return container_t::write_pieces(key, size, produce, write); });
}

// The content function writes through the function it is given and returns false to give up. On
// false or an exception before the rename, the old file stays as it was and the temporary one is
// removed.
bool file_t::replace(const std::function<bool(const container_t::write_t& write)>& content)
{
    const fs::path parent = path_.parent_path();
    // A new file needs the directory made; every file is made relative to it, never through
    // a link.
    const fs::file_status status = fs::symlink_status(path_);
    if (!fs::exists(status)) {
        prepare_directory();
        detail::log_line(SX_LOG_DEBUG, "Creating cache storage file: " + quoted(path_.string()));
    } else if (!fs::is_regular_file(status))
        throw fs::filesystem_error("status", path_, sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE));
    const runtime::file::guarded_dir_t dir = open_directory(parent, false);

    // The new content goes to a temporary file that replaces the store only once it is on disk.
    // One left by an interrupted save is removed; anything else in its place is moved aside.
    const std::string name = path_.filename().string();
    // For "store" this is ".store.tmp". It lies in the same directory, so the rename replaces the
    // old file in one step and readers see either the old or the new content.
    const std::string temp = "." + name + ".tmp";
    runtime::fd_holder_t file = dir.create(temp, 0600, "Cache file", report);
    try {
        const int fd = file.get();
        if (!content([fd](const void* bytes, unsigned long length) { sx_write_all(fd, bytes, length); })) {
            file.reset();
            dir.remove(temp);
            return false;
        }
        // The order is sync, close, rename: renaming first could leave the name pointing at
        // incomplete content after a crash.
        fsync_or_throw(file.get());
        // close can report a late write error, so its result is checked. release gives up
        // ownership first, so the holder does not close the descriptor a second time.
        if (::close(file.release()) != 0)
            throw boost::system::system_error(errno_code(errno), "close");
        dir.rename(temp, name);
    } catch (...) {
        dir.remove(temp);
        throw;
    }
    // Stands outside the try because the temporary name is gone by now. If this throws, the new
    // content is already in place and only its durability is uncertain.
    dir.sync();
    return true;
}

// A missing directory or file, or something that is not a regular file, is no error: the function
// returns and removing is not called. Otherwise removing runs just before the unlink, so it may
// have run even if the unlink then fails.
void remove_file(const fs::path& path, const std::function<void()>& removing)
{
    runtime::file::guarded_dir_t dir;
    try {
        dir = open_directory(path.parent_path(), false);
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() == ENOENT)
            return;
        throw;
    }
    // Looked at and unlinked in the folder held: a folder put at its path meanwhile is not reached.
    const std::string name = path.filename().string();
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return;
    if (removing)
        removing();
    if (dir.remove(name))
        return;
    // Saved at once, before another call can change errno. ENOENT means the file vanished in
    // between, which is the wanted result anyway.
    const int error = errno;
    if (error != ENOENT)
        throw fs::filesystem_error("remove", path, errno_code(error));
}

void file_t::remove() { remove_file(path_); }

} // namespace ov::cache
