/*
 * Serves a directory of reports over SFTP: its top level can be listed, and its entries read,
 * examined and removed, while writing, renaming and making or removing directories are refused.
 * The directory is one process-wide text behind a spinlock, and set_root must have stored a
 * non-empty path before a path is used, because get_root raises otherwise. File paths go through
 * locate, which normalises them and puts them below that directory, and then through the helpers
 * that open beneath a root. Calls on an open handle are passed on to the shared handle functions.
 */
#include "real_paths.hpp"

#include <network/proto/errors/errors.hpp>
#include <network/proto/sftp/vfs/sysinfo.hpp>

#include <runtime/fs/file.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/sys/lock.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/format.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace network::proto::sftp::vfs::impl {

namespace {

struct root_t {
    // The spinlock needs init before its first use, and building the object inside a function's
    // static makes that happen once, even with several threads arriving together.
    root_t() { lock.init(); }
    runtime::spinlock_t lock;
    std::string text;
};

root_t& root()
{
    // It is not deleted, so threads and static destructors still running at exit can use it.
    static root_t* r = new root_t; // lives for the process
    return *r;
}

[[noreturn]] void refuse(const char* operation)
{
    sftp::exceptions_namespace::raise_not_supported("%.*s operation is not supported",
                                                    static_cast<int>(std::strlen(operation)), operation);
}

[[noreturn]] void raise_errno(const std::string& host, int error)
{
    network::proto::exceptions_namespace::raise_sftp_error("%s: %s", host.c_str(), runtime::errno_text(error).c_str());
}

// ENOTDIR means that a component on the way is not a directory, so the entry cannot exist and gets
// the same answer as an absent one.
bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// A received path beneath the root: the host path is the root followed by the normalised path.
target_t locate(const std::string& path)
{
    // Unlike map, the first component does not choose a root. With the root "/var/reports", "/a/b"
    // gives relative "a/b" and host "/var/reports/a/b", while "/" gives an empty relative, which
    // the open helpers take as the root itself. An unset root is raised before the path is parsed.
    target_t target;
    target.root = sysinfo_t::get_root();
    const normal_path_t normal = normalize(path);
    target.normal = normal.text;
    for (const auto& component : normal.components) {
        if (!target.relative.empty())
            target.relative += '/';
        target.relative += component;
    }
    target.host = target.root + normal.text;
    return target;
}

} // namespace

void sysinfo_t::set_root(const std::string& text)
{
    root_t& r = root();
    runtime::spinlock_guard_t guard(r.lock);
    r.text = text;
}

std::string sysinfo_t::get_root()
{
    std::string text;
    {
        // The text is copied under the lock and checked after it, so the lock is held no longer
        // than the copy takes.
        root_t& r = root();
        runtime::spinlock_guard_t guard(r.lock);
        text = r.text;
    }
    if (text.empty())
        sftp::exceptions_namespace::raise_file_not_found("sysinfo root not set");
    return text;
}

void sysinfo_t::close(const std::string& handle) { handles::close(handle); }

std::string sysinfo_t::open(const std::string& path, runtime::file::oflags_t mode, attributes_t&&)
{
    trace("VFS: open sysinfo \"%s\"", runtime::excerpt(path).c_str());
    const target_t target = locate(path);
    trace("VFS: open normalized in FS \"%s\"", runtime::excerpt(target.host).c_str());
    // The reports are the collector's: an open that could create, truncate or write is refused
    // before anything is touched.
    constexpr auto changing = runtime::file::create | runtime::file::truncate | runtime::file::read_write |
        runtime::file::write_only | runtime::file::exclusive;
    // One of these bits is enough for a refusal, whatever else the mode holds.
    if (mode & changing)
        refuse("write");
    // The peer's mode is not passed on: the descriptor is read-only in each case. A final symbolic
    // link is followed, but only beneath the root.
    const int fd = open_file_beneath(target, O_RDONLY, 0, true);
    if (fd == -1)
        raise_errno(target.host, errno);
    runtime::file::set_noatime(fd);
    // The file_handle takes over the descriptor and closes it in its destructor.
    return handles::open(std::make_unique<file_handle>(fd, path), path, false);
}

request_queue sysinfo_t::read(const std::string& handle, std::uint64_t offset, std::uint32_t length)
{
    return handles::read(handle, offset, length);
}

void sysinfo_t::write(const std::string&, std::uint64_t, const runtime::lstr_t&) { refuse("write"); }

bool sysinfo_t::readdir(const std::string& handle, name_t& entry) { return next(handle, entry); }

void sysinfo_t::fstat(const std::string& handle, attributes_t& attributes) { fstat_handle(handle, attributes); }

std::string sysinfo_t::opendir(const std::string& path)
{
    const normal_path_t normal = normalize(path);
    trace("VFS: opendir sysinfo \"%s\"", runtime::excerpt(normal.text).c_str());
    // The test is on the normalised text, so "", "/." and "/a/.." all count as the root.
    // Directories below it are not listed.
    if (normal.text != "/")
        sftp::exceptions_namespace::raise_file_not_found("sysinfo opendir: only root is allowed, but \"%s\" requested",
                                                         path.c_str());
    // A directory that cannot be opened does not fail here: dir_handle keeps the error text and
    // raises it at the first readdir.
    return handles::open(std::make_unique<dir_handle>(get_root(), path), path, true);
}

void sysinfo_t::remove(const std::string& path)
{
    const target_t target = locate(path);
    parent_t parent;
    struct stat status {};
    // The final component is not followed, so a symbolic link is judged, and later removed, as
    // itself. A failure of either call is answered as not found, whatever its errno.
    if (!open_parent(target, parent) || ::fstatat(parent.at(), parent.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        sftp::exceptions_namespace::raise_file_not_found("\"%s\" not found", target.host.c_str());
    if (S_ISDIR(status.st_mode))
        sftp::exceptions_namespace::raise_file_not_found("\"%s\" is a directory", target.host.c_str());
    // Without AT_REMOVEDIR the call refuses directories, so an entry replaced by one since the
    // check above gives an error instead of being removed.
    if (::unlinkat(parent.at(), parent.name.c_str(), 0) != 0) {
        // Taken at once, because building the message may change errno.
        const int error = errno;
        network::proto::exceptions_namespace::raise_sftp_error("unable to remove sysinfo \"%s\" because of %s",
                                                               target.host.c_str(), runtime::errno_text(error).c_str());
    }
}

void sysinfo_t::rename(const std::string&, const std::string&) { refuse("rename"); }

void sysinfo_t::mkdir(const std::string&, attributes_t&&) { refuse("mkdir"); }

void sysinfo_t::rmdir(const std::string&) { refuse("rmdir"); }

// As with "REAL", a missing entry is answered "not found" rather than with made-up attributes.
void sysinfo_t::stat(const std::string& path, attributes_t& attributes)
{
    trace("VFS: stat sysinfo \"%s\"", runtime::excerpt(path).c_str());
    const target_t target = locate(path);
    // O_PATH gives a descriptor good enough for fstat without read permission on the entry and
    // without really opening a FIFO or device. Links are followed, so the status is that of the
    // target.
    runtime::fd_holder_t fd(open_beneath(target, O_PATH, 0, true));
    struct stat status {};
    if (fd.get() == -1 || ::fstat(fd.get(), &status) != 0) {
        const int error = errno;
        if (missing(error))
            sftp::exceptions_namespace::raise_file_not_found("\"%s\" not found", target.host.c_str());
        // A loop of symbolic links gets its own kind of exception instead of the general errno
        // text.
        if (error == ELOOP)
            ::exceptions_namespace::raise_BUG_exception("too many levels of symbolic links on \"%s\"",
                                                        target.host.c_str());
        raise_errno(target.host, error);
    }
    fill_attributes(status, attributes);
}

void sysinfo_t::lstat(const std::string& path, attributes_t& attributes)
{
    trace("VFS: lstat sysinfo \"%s\"", runtime::excerpt(path).c_str());
    const target_t target = locate(path);
    parent_t parent;
    struct stat status {};
    // Only the directory part is resolved through links; the last component is examined as it
    // stands, so a link yields its own size and times. The || stops at the first failure, which
    // keeps errno that of the failing call.
    if (!open_parent(target, parent) ||
        ::fstatat(parent.at(), parent.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (missing(error))
            sftp::exceptions_namespace::raise_file_not_found("\"%s\" not found", target.host.c_str());
        raise_errno(target.host, error);
    }
    fill_attributes(status, attributes);
}

} // namespace network::proto::sftp::vfs::impl

namespace network::proto::sftp::vfs {

std::pair<std::string, server_layer_t::factory_t> ctor_sysinfo()
{
    // Each call of the factory makes a new sysinfo_t, yet they all share the one process-wide
    // root.
    return {"SYSINFO", [] { return std::make_shared<impl::sysinfo_t>(); }};
}

} // namespace network::proto::sftp::vfs
