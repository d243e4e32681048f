/*
 * Serves SFTP file operations from directories of the host that are published as named roots. A
 * path is normalised and mapped to a target, a root plus a relative path, and the system calls
 * then work on the last name within its opened parent directory. The list of roots is shared by
 * the whole process and guarded by a spinlock. Opened files and directories are registered with
 * handles, and later reads, writes and closes find them by the returned string. Failures are
 * raised as exceptions, with errno saved first where building the message could change it.
 */
#include "real_paths.hpp"

#include <network/proto/errors/errors.hpp>
#include <network/proto/sftp/vfs/real.hpp>

#include <runtime/fs/file.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/sys/lock.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/format.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace network::proto::sftp::vfs::impl {

namespace {

// The lock must be held for every use of the list; the functions here that reach it through
// roots() take it themselves.
struct roots_t {
    roots_t() { lock.init(); }
    runtime::spinlock_t lock;
    root_list_t list;
};

roots_t& roots()
{
    static roots_t* r = new roots_t; // lives for the process
    return *r;
}

// Computed afresh each time, since removing the longest entry has to shrink the column. For the
// shared list the caller holds the lock.
void recompute_widths(root_list_t& list)
{
    list.name_width = 0;
    list.description_width = 0;
    for (const auto& e : list.entries) {
        list.name_width = std::max<std::uint32_t>(list.name_width, static_cast<std::uint32_t>(e->name.size()));
        list.description_width =
            std::max<std::uint32_t>(list.description_width, static_cast<std::uint32_t>(e->description.size()));
    }
}

std::string errno_text(int error) { return runtime::errno_text(error); }

[[noreturn]] void raise_not_found(const std::string& host)
{
    sftp::exceptions_namespace::raise_file_not_found("\"%s\" not found", host.c_str());
}

// The common first step of the path operations: normalise, trace, map.
target_t prepare(const std::string& path, const char* operation)
{
    const normal_path_t normal = normalize(path);
    trace("VFS: %s \"%s\"", operation, runtime::excerpt(normal.text).c_str());
    return map_or_raise(normal);
}

// The status of the entry itself (a link is not followed); false with errno when it is missing.
bool entry_status(const target_t& target, struct stat& status)
{
    parent_t parent;
    if (!open_parent(target, parent))
        return false;
    // The last name is looked up in the directory just opened, not through a full path that would
    // be resolved again.
    return ::fstatat(parent.at(), parent.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// ENOTDIR counts as missing too: for "a/b" where "a" is a plain file, there is no such entry.
bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// A root is the server's way in: the directory itself is never removed, renamed or replaced, only
// what is inside it. Refused as the kernel refuses to remove or move a mount point.
void refuse_root(const target_t& target, const char* operation)
{
    // An empty relative path means the target is the root directory itself.
    if (target.relative.empty())
        network::proto::exceptions_namespace::raise_sftp_error("unable to %s \"%s\" because of %s", operation,
                                                               target.host.c_str(), errno_text(EBUSY).c_str());
}

// Creates every missing directory of the first `count` components of the target's relative path,
// each with the mode. For the last one an existing entry is EEXIST. 0, or -1 with errno.
int create_directories(const target_t& target, std::size_t count, mode_t mode, bool last_must_be_new)
{
    // Splits the relative path at the slashes: "a/b/c" becomes "a", "b" and "c".
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < target.relative.size()) {
        std::size_t end = target.relative.find('/', at);
        if (end == std::string::npos)
            end = target.relative.size();
        parts.push_back(target.relative.substr(at, end - at));
        at = end + 1;
    }
    // Callers may pass the largest size_t to mean all components.
    count = std::min(count, parts.size());
    std::string prefix;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string next = prefix.empty() ? parts[i] : prefix + "/" + parts[i];
        parent_t parent;
        // The parent is opened anew at each level, because the step before may only just have
        // created it.
        if (!open_parent(with_relative(target, next), parent))
            return -1;
        if (::mkdirat(parent.at(), parent.name.c_str(), mode) != 0) {
            // An existing entry on the way is fine, so a path that is partly there gets completed.
            // With "a/b/c" and last_must_be_new, only an existing "c" is an error.
            if (errno != EEXIST || (last_must_be_new && i + 1 == count))
                return -1;
        }
        prefix = next;
    }
    return 0;
}

// Copies a regular file from one directory to another (the names not followed) and removes the
// source: the move across file systems.
bool copy_and_remove(parent_t& from, parent_t& to)
{
    runtime::fd_holder_t in(::openat(from.at(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // Only regular files are copied, so a directory cannot be moved across file systems this way.
    if (in.get() == -1 || ::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        if (in.get() != -1 && errno == 0)
            errno = EXDEV;
        return false;
    }
    // O_EXCL keeps the promise of a rename not to replace anything. The mask passes on the
    // permission bits but not set-user-id, set-group-id or sticky, and the process umask still
    // applies.
    runtime::fd_holder_t out(::openat(to.at(), to.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      status.st_mode & 0777));
    if (out.get() == -1)
        return false;
    std::vector<char> block(1 << 16);
    for (;;) {
        const std::int32_t n = runtime::file::read_fd(in.get(), block.data(), block.size());
        // A short write counts as a failure, just like a read error.
        if (n < 0 || (n > 0 && runtime::file::write_fd(out.get(), block.data(), static_cast<std::size_t>(n)) != n)) {
            // Saved because removing the partial copy may overwrite errno, and the caller reports
            // the first error.
            const int error = errno;
            ::unlinkat(to.at(), to.name.c_str(), 0);
            errno = error;
            return false;
        }
        if (n == 0)
            break;
    }
    // The source goes last, after its whole content was written to the new file.
    return ::unlinkat(from.at(), from.name.c_str(), 0) == 0;
}

} // namespace

// The path is copied out under the lock, so the caller's string stays valid when the root is
// removed later. Without a match, path is left as it was.
bool find_root(const std::string& name, std::string& path)
{
    roots_t& r = roots();
    runtime::spinlock_guard_t guard(r.lock);
    for (const auto& e : r.list.entries)
        if (e->name == name) {
            path = e->path;
            return true;
        }
    return false;
}

// Copies the entries, so a listing in progress keeps its content while roots are added or removed.
root_handle::root_handle(const root_list_t& roots)
    : name_width_(roots.name_width), description_width_(roots.description_width)
{
    for (const auto& e : roots.entries)
        entries_.push_back(*e);
}

// Yields one root per call and false after the last one. Only the file name and the long name are
// filled in.
bool root_handle::next(name_t& entry)
{
    if (position_ >= entries_.size())
        return false;
    const root_entry_t& root = entries_[position_++];
    entry.filename = root.name;
    // Roots are shown as absolute paths; a name that is empty or already starts with a slash gets
    // none added.
    const char* slash = root.name.empty() || root.name.front() == '/' ? "" : "/";
    // The first call only measures. With widths 5 and 3, "pub" and "x" give 1 + 5 + 4 + 3 = 13
    // characters, the padding included.
    const int n = std::snprintf(nullptr, 0, "%s%-*s -> %-*s", slash, static_cast<int>(name_width_), root.name.c_str(),
                                static_cast<int>(description_width_), root.description.c_str());
    entry.longname.assign(static_cast<std::size_t>(n), '\0');
    // The extra byte is for the terminating null, which lands on the one the string already keeps
    // behind its content.
    std::snprintf(entry.longname.data(), entry.longname.size() + 1, "%s%-*s -> %-*s", slash,
                  static_cast<int>(name_width_), root.name.c_str(), static_cast<int>(description_width_),
                  root.description.c_str());
    return true;
}

void real_t::add_root(const std::string& name, const std::string& path, const std::string& description)
{
    roots_t& r = roots();
    runtime::spinlock_guard_t guard(r.lock);
    add_root_to(r.list, name, path, description);
}

// Works on any list and takes no lock; for the shared list add_root() already holds it.
void real_t::add_root_to(root_list_t& list, const std::string& name, const std::string& path,
                         const std::string& description)
{
    list.entries.push_back(std::make_unique<root_entry_t>(root_entry_t{name, path, description}));
    // Stable, so entries of the same name keep the order in which they were added and find_root()
    // returns the earliest.
    std::stable_sort(list.entries.begin(), list.entries.end(),
                     [](const auto& a, const auto& b) { return a->name < b->name; });
    recompute_widths(list);
}

void real_t::set_roots(const std::vector<root_setting_t>& settings)
{
    clear_roots();
    // Whether a path exists is checked with no lock held, so a slow disk does not keep other
    // threads spinning. An entry marked when_present is skipped if its path does not exist.
    for (const root_setting_t& root : settings)
        if (!root.when_present || runtime::file::exists(root.path.c_str()))
            add_root(root.name, root.path, root.description);
}

void real_t::clear_roots()
{
    roots_t& r = roots();
    runtime::spinlock_guard_t guard(r.lock);
    r.list.entries.clear();
    recompute_widths(r.list);
}

void real_t::remove_root(const std::string& name)
{
    roots_t& r = roots();
    runtime::spinlock_guard_t guard(r.lock);
    auto& entries = r.list.entries;
    // Removes the first entry of that name only; an unknown name changes nothing.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e->name == name; });
    if (it != entries.end())
        entries.erase(it);
    recompute_widths(r.list);
}

void real_t::close(const std::string& handle) { handles::close(handle); }

std::string real_t::open(const std::string& path, runtime::file::oflags_t mode, attributes_t&& attributes)
{
    trace("VFS: open \"%s\"", runtime::excerpt(path).c_str());
    const normal_path_t normal = normalize(path);
    trace("VFS: open normalized \"%s\"", runtime::excerpt(normal.text).c_str());
    // Mapped by hand rather than with map_or_raise(), so the message quotes the normalised path.
    target_t target;
    if (!map(normal, target))
        sftp::exceptions_namespace::raise_file_not_found("\"%.*s\" not found", static_cast<int>(normal.text.size()),
                                                         normal.text.c_str());
    // Read-write is tested first, then write-only; with neither set the file is opened for
    // reading.
    int flags = (mode & runtime::file::read_write) ? O_RDWR : (mode & runtime::file::write_only) ? O_WRONLY : O_RDONLY;
    if (mode & runtime::file::create)
        flags |= O_CREAT;
    if (mode & runtime::file::truncate)
        flags |= O_TRUNC;
    if (mode & runtime::file::exclusive)
        flags |= O_EXCL;
    // Only a plain read follows a final link (beneath the root); anything that may change or create
    // the entry acts on the name itself.
    const bool follow = flags == O_RDONLY;
    const int fd = open_file_beneath(target, flags, file_handle::create_mode(attributes), follow);
    if (fd == -1) {
        // Taken at once, since building the message may change errno.
        const int error = errno;
        network::proto::exceptions_namespace::raise_sftp_error("%s: %s", target.host.c_str(),
                                                               errno_text(error).c_str());
    }
    runtime::file::set_noatime(fd);
    // The descriptor now belongs to the file_handle, and the returned string is what read(),
    // write() and close() are given later.
    return handles::open(std::make_unique<file_handle>(fd, path), path, false);
}

request_queue real_t::read(const std::string& handle, std::uint64_t offset, std::uint32_t length)
{
    return handles::read(handle, offset, length);
}

void real_t::write(const std::string& handle, std::uint64_t offset, const runtime::lstr_t& data)
{
    write_handle(handle, offset, data);
}

bool real_t::readdir(const std::string& handle, name_t& entry) { return next(handle, entry); }

void real_t::fstat(const std::string& handle, attributes_t& attributes) { fstat_handle(handle, attributes); }

std::string real_t::opendir(const std::string& path)
{
    const normal_path_t normal = normalize(path);
    trace("VFS: opendir \"%s\"", runtime::excerpt(normal.text).c_str());
    // A path without components is the top level, which is no host directory: its listing consists
    // of the roots.
    if (normal.components.empty()) {
        std::unique_ptr<root_handle> listing;
        {
            // The inner scope ends the lock right after the entries are copied, before the handle
            // is registered.
            roots_t& r = roots();
            runtime::spinlock_guard_t guard(r.lock);
            listing = std::make_unique<root_handle>(r.list);
        }
        return handles::open(std::move(listing), normal.text, true);
    }
    const target_t target = map_or_raise(normal);
    runtime::fd_holder_t fd(open_beneath(target, O_RDONLY | O_DIRECTORY, 0, true));
    std::unique_ptr<dir_handle> listing;
    // A failed open does not raise here. The error goes into the dir_handle, and the client still
    // receives a handle.
    if (fd.get() == -1) {
        listing = std::make_unique<dir_handle>(path, errno);
    } else {
        // Read the directory that was opened beneath the root; its entries' status by its resolved name.
        char link[64];
        // On Linux this link leads to the path of the directory that is open now, with symbolic
        // links already resolved.
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
        std::string resolved(4096, '\0');
        // readlink() adds no terminating null and cuts off silently. A result that fills all 4096
        // bytes may be incomplete and is treated as ENAMETOOLONG.
        const ssize_t n = ::readlink(link, resolved.data(), resolved.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= resolved.size())
            listing = std::make_unique<dir_handle>(path, n <= 0 ? errno : ENAMETOOLONG);
        else
            listing = std::make_unique<dir_handle>(fd.release(), resolved.substr(0, static_cast<std::size_t>(n)), path);
    }
    return handles::open(std::move(listing), path, true);
}

void real_t::remove(const std::string& path)
{
    const target_t target = prepare(path, "remove");
    refuse_root(target, "remove");
    parent_t parent;
    struct stat status {};
    // Any failure to reach the entry is reported as not found, whatever errno says.
    if (!open_parent(target, parent) || ::fstatat(parent.at(), parent.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        raise_not_found(target.host);
    // Directories have to go through rmdir(). A symbolic link to a directory is no directory here,
    // as the status is that of the link.
    if (S_ISDIR(status.st_mode))
        sftp::exceptions_namespace::raise_file_not_found("\"%s\" is a directory", target.host.c_str());
    if (::unlinkat(parent.at(), parent.name.c_str(), 0) != 0) {
        const int error = errno;
        network::proto::exceptions_namespace::raise_sftp_error("unable to remove \"%s\" because of %s",
                                                               target.host.c_str(), errno_text(error).c_str());
    }
}

void real_t::rename(const std::string& old_path, const std::string& new_path)
{
    const target_t from = prepare(old_path, "rename");
    const target_t to = prepare(new_path, "rename");
    // Same rule as refuse_root(), but the message names both paths.
    if (from.relative.empty() || to.relative.empty())
        network::proto::exceptions_namespace::raise_sftp_error("unable to rename \"%s\" to \"%s\" because of %s",
                                                               from.host.c_str(), to.host.c_str(),
                                                               errno_text(EBUSY).c_str());
    struct stat status {};
    if (!entry_status(from, status))
        raise_not_found(from.host);
    // Checked early for a clear message. An entry that appears after this point is still refused,
    // by RENAME_NOREPLACE below.
    if (entry_status(to, status))
        network::proto::exceptions_namespace::raise_sftp_error("\"%s\" already exist", to.host.c_str());
    auto fail = [&](int error) {
        network::proto::exceptions_namespace::raise_sftp_error("unable to rename \"%s\" to \"%s\" because of %s",
                                                               from.host.c_str(), to.host.c_str(),
                                                               errno_text(error).c_str());
    };
    // The directories on the way to the new name are made first.
    const std::size_t depth = static_cast<std::size_t>(std::count(to.relative.begin(), to.relative.end(), '/'));
    // The slashes give the number of parent directories: "a/b/c" has two, so "a" and "a/b" are
    // made if missing, while "c" is left to the rename.
    if (!to.relative.empty() && depth > 0 && create_directories(to, depth, 0755, false) != 0)
        fail(errno);
    // Opened only now, since the parent of the new name may not have existed before the step
    // above.
    parent_t old_parent;
    parent_t new_parent;
    if (!open_parent(from, old_parent) || !open_parent(to, new_parent))
        fail(errno);
    if (::renameat2(old_parent.at(), old_parent.name.c_str(), new_parent.at(), new_parent.name.c_str(),
                    RENAME_NOREPLACE) == 0)
        return;
    // EXDEV means the two names lie on different file systems, where the kernel cannot rename and
    // the content has to be copied. Any other error is reported as it is; if the copy fails, errno
    // comes from there.
    if (errno != EXDEV || !copy_and_remove(old_parent, new_parent))
        fail(errno);
}

void real_t::mkdir(const std::string& path, attributes_t&& attributes)
{
    const target_t target = prepare(path, "mkdir");
    struct stat status {};
    if (entry_status(target, status))
        network::proto::exceptions_namespace::raise_sftp_error("\"%s\" already exist", target.host.c_str());
    // Only the permission bits of the client's value are used, and 0755 stands in when none was
    // sent. The umask applies on top.
    const mode_t mode = attributes.permissions.present ? (attributes.permissions.value & 0777) : 0755;
    int result = 0;
    // The root's own directory has no name beneath itself, so it is created by its host path.
    if (target.relative.empty())
        result = ::mkdir(target.root.c_str(), mode);
    else
        result = create_directories(target, static_cast<std::size_t>(-1), mode, true);
    if (result != 0) {
        const int error = errno;
        // The entry can appear between the check above and the creation, so the same message is
        // given here too.
        if (error == EEXIST)
            network::proto::exceptions_namespace::raise_sftp_error("\"%s\" already exist", target.host.c_str());
        network::proto::exceptions_namespace::raise_sftp_error("unable to mkdir \"%s\" because of %s",
                                                               target.host.c_str(), errno_text(error).c_str());
    }
}

void real_t::rmdir(const std::string& path)
{
    const target_t target = prepare(path, "rmdir");
    refuse_root(target, "rmdir");
    parent_t parent;
    struct stat status {};
    if (!open_parent(target, parent) || ::fstatat(parent.at(), parent.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        raise_not_found(target.host);
    // A symbolic link to a directory is refused as well, since the link itself was examined.
    if (!S_ISDIR(status.st_mode))
        sftp::exceptions_namespace::raise_file_not_found("\"%s\" is not a directory", target.host.c_str());
    const int fd = ::openat(parent.at(), parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // After a successful fdopendir() the descriptor belongs to the stream and closedir() closes
    // it; only when that call fails is it closed directly.
    if (DIR* dir = fd == -1 ? nullptr : ::fdopendir(fd)) {
        bool empty = true;
        // Every directory lists "." and "..", so these two do not count as content. The loop stops
        // at the first real entry.
        while (const dirent* e = ::readdir(dir))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
                empty = false;
                break;
            }
        ::closedir(dir);
        if (!empty)
            network::proto::exceptions_namespace::raise_sftp_error("unable to rmdir \"%s\" because of not empty",
                                                                   target.host.c_str());
    } else if (fd != -1) {
        ::close(fd);
    }
    // The kernel has the final say: it refuses a directory that was filled after the check, and it
    // decides alone when the directory could not be opened for listing.
    if (::unlinkat(parent.at(), parent.name.c_str(), AT_REMOVEDIR) != 0) {
        const int error = errno;
        network::proto::exceptions_namespace::raise_sftp_error("unable to rmdir \"%s\" because of %s",
                                                               target.host.c_str(), errno_text(error).c_str());
    }
}

void real_t::stat(const std::string& path, attributes_t& attributes)
{
    const target_t target = prepare(path, "stat");
    // O_PATH needs no read permission on the file itself, so the status of an unreadable file can
    // be had too. A final link is followed, unlike in lstat().
    runtime::fd_holder_t fd(open_beneath(target, O_PATH, 0, true));
    struct stat status {};
    if (fd.get() == -1) {
        const int error = errno;
        if (missing(error))
            raise_not_found(target.host);
        if (error == ELOOP)
            ::exceptions_namespace::raise_BUG_exception("too many levels of symbolic links on \"%s\"",
                                                        target.host.c_str());
        network::proto::exceptions_namespace::raise_sftp_error("%s: %s", target.host.c_str(),
                                                               errno_text(error).c_str());
    }
    // The leading colons reach the system call; without them the member function of the same name
    // would be found.
    if (::fstat(fd.get(), &status) != 0) {
        const int error = errno;
        network::proto::exceptions_namespace::raise_sftp_error("%s: %s", target.host.c_str(),
                                                               errno_text(error).c_str());
    }
    fill_attributes(status, attributes);
}

void real_t::lstat(const std::string& path, attributes_t& attributes)
{
    const target_t target = prepare(path, "lstat");
    struct stat status {};
    // A link is reported as the link itself, so a dangling one has a status here while stat()
    // fails on it.
    if (!entry_status(target, status)) {
        const int error = errno;
        if (missing(error))
            raise_not_found(target.host);
        network::proto::exceptions_namespace::raise_sftp_error("%s: %s", target.host.c_str(),
                                                               errno_text(error).c_str());
    }
    fill_attributes(status, attributes);
}

} // namespace network::proto::sftp::vfs::impl

namespace network::proto::sftp::vfs {

std::pair<std::string, server_layer_t::factory_t> ctor_real()
{
    // The factory makes a new object on each call, but all of them serve the same process-wide
    // roots.
    return {"REAL", [] { return std::make_shared<impl::real_t>(); }};
}

} // namespace network::proto::sftp::vfs
