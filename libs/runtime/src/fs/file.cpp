// File entries, whole-file reading and writing, user and group names.
#include "runtime/fs/file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/crypto/hash.hpp"
#include "runtime/fs/fd.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime {

namespace {

// Buffer size for read_block and for the copy loop in move_to. It is also the readahead length, so
// the two stay in step when this value changes.
constexpr std::size_t kBlockSize = 32768;
// resolve_links follows at most this many links before it raises, which ends the walk when links
// form a cycle.
constexpr int kMaxLinks = 15;

// Writes all bytes, looping over partial writes; false with errno on failure
// (errno 0 when the system wrote nothing without an error).
bool write_all(int fd, const char* data, std::size_t count)
{
    while (count > 0) {
        // Each call is capped at 1 GiB so that the count written fits the int32_t result. A 2.5
        // GiB buffer takes at least three calls: 1 GiB, 1 GiB, then 0.5 GiB.
        int32_t n = file::write_fd(fd, data, count > 0x40000000 ? 0x40000000 : count);
        if (n < 0)
            return false;
        if (n == 0) {
            // Zero bytes without an error leaves errno stale, so it is cleared here.
            // file::write_file tests for errno 0 to report short data instead of a misleading
            // system error.
            errno = 0;
            return false;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Creates a new file beside the target, exclusively; -1 with errno on failure.
int create_temporary_beside(const std::string& target, mode_t mode, std::string& temp_path, int extra = 0)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The name is rebuilt from the target on each attempt, otherwise suffixes would pile up.
        // Keeping the target as prefix puts the new file in the same folder, so the later rename
        // does not have to cross file systems.
        temp_path = target;
        temp_path += ".tmp-";
        runtime::random_string(temp_path, 8, 8, false);
        int fd = runtime::retry_on_eintr(
            [&] { return ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | extra, mode); });
        if (fd >= 0)
            return fd;
        // Only a name collision is worth another random suffix. Any other error, such as a missing
        // folder or no permission, would repeat, so it goes back to the caller at once with errno
        // intact.
        if (errno != EEXIST)
            return -1;
    }
    // After 16 collisions errno is set explicitly, because building the paths in between may have
    // changed it and callers turn it into their message.
    errno = EEXIST;
    return -1;
}

// Makes an entry just renamed into the folder that holds path durable: fsync of that folder.
// Returns -1 with errno on failure.
int sync_folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".". The root case needs its own
    // branch, since substr(0, 0) would give an empty path that open rejects.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = runtime::retry_on_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return -1;
    fd_holder_t holder(fd);
    const int result = runtime::retry_on_eintr([&] { return ::fsync(fd); });
    // Closing the folder can overwrite errno, so the value left by fsync is kept across the reset
    // and put back for the caller.
    const int error = errno;
    holder.reset();
    errno = error;
    return result;
}

// Used for cleanup after a failure. The errno_saver_t spans the unlink because the caller still
// has to report the errno of the original failure, not one from the cleanup.
void unlink_quietly(const std::string& path)
{
    errno_saver_t saved;
    (void)runtime::retry_on_eintr([&] { return ::unlink(path.c_str()); });
}

// Name caches: the last id looked up and its text.
struct name_cache_t {
    spinlock_t lock;
    // The field is wider than uid_t and gid_t, so -1 marks an empty cache without clashing with a
    // real id: even uid 4294967295 is stored as a positive number and never equals -1.
    int64_t id = -1;
    std::string text;
    name_cache_t() { lock.init(); }
};

// A function-local static is built on first use, and the language makes that initialization
// thread-safe. Users and groups have separate caches because the same number can name a different
// account in each.
name_cache_t& user_cache()
{
    static name_cache_t cache;
    return cache;
}
name_cache_t& group_cache()
{
    static name_cache_t cache;
    return cache;
}

// Appends the name for id to out, keeping what out already holds. The lock is taken twice, once to
// check and once to store, and is free during lookup(), which may read account databases and would
// keep other threads spinning.
template <class Lookup> void append_cached_name(name_cache_t& cache, int64_t id, std::string& out, Lookup lookup)
{
    {
        spinlock_guard_t guard(cache.lock);
        if (cache.id == id) {
            out += cache.text;
            return;
        }
    }
    std::string text = lookup();
    // An id without a name is shown as its number, so uid 1234 with no account gives "1234". That
    // text is cached too, which spares a repeated search for the same unknown id.
    if (text.empty())
        runtime::append_u64(text, static_cast<unsigned long>(id));
    out += text;
    // Two threads may have looked up different ids at the same time; the last to store wins. Id
    // and text change under one lock, so a reader never sees the id of one account with the name
    // of another.
    spinlock_guard_t guard(cache.lock);
    cache.id = id;
    cache.text = text;
}

// getpw*_r / getgr*_r with a 2048-byte buffer doubled on ERANGE, at most
// 10 calls; take() reads the entry while its buffer lives.
template <class Entry, class Call, class Take> bool lookup_entry(Call call, Take take)
{
    // The size doubles after each ERANGE, so the tenth and last call gets 2048 * 512 = 1048576
    // bytes. An entry that does not fit even that is reported as not found.
    std::size_t size = 2048;
    for (int calls = 0; calls < 10; ++calls) {
        std::vector<char> buffer(size);
        Entry entry;
        Entry* result = nullptr;
        int r = call(&entry, buffer.data(), buffer.size(), &result);
        if (r == ERANGE) {
            size *= 2;
            continue;
        }
        // The getpw*_r and getgr*_r calls return 0 with a null result when no entry matches, so
        // the return code alone does not prove a hit.
        if (r != 0 || result == nullptr)
            return false;
        // The strings in the entry point into buffer, which is destroyed when this iteration ends.
        // take() must therefore copy what it needs and keep no pointers.
        take(*result);
        return true;
    }
    return false;
}

// Returns true when name is a number and leaves id untouched otherwise. Null and empty names are
// refused before parsing. uid_of_name and gid_of_name call this first, so numeric text is taken as
// an id without consulting the account database.
bool parse_id(const char* name, uint32_t& id)
{
    if (!name || !*name)
        return false;
    try {
        id = static_cast<uint32_t>(runtime::parse_number(lstr_t(name), 0, typeid(unsigned int)));
        return true;
    } catch (const exceptions::impl::exception::shell&) {
        // Text that is not a number is an expected case here, so the parser's exception becomes
        // false and the caller goes on to a search by name.
        return false;
    }
}

} // namespace

// Holds the path split into UTF-8 strings once at construction, plus results fetched lazily from
// the file system. The const query methods of file_t fill these caches through the pointer, so
// even const calls modify shared state without a lock. Sharing one object between threads needs
// outside synchronization.
struct file_t::impl {
    file::path_t path;
    std::string file_name;
    std::string extension;
    std::string directory;
    std::string full_path;
    std::string tag;
    // Result of stat, which follows links. It describes the entry only while status_ok is true.
    struct stat status {};
    // Digest, owner and link_target use the empty string for "not computed yet". load_status
    // clears them whenever it calls stat again, so they do not outlive the status they belong to.
    std::string digest;
    std::string owner;
    std::string link_target;
    // Result of lstat, which describes the link itself. is_symlink hands it out only when is_link
    // is true.
    struct stat link_status {};
    bool is_link = false;
    bool link_status_needed = true;
    // Set while stat still has to run. It is separate from status_ok because a failed stat leaves
    // it set, so that the next query tries again.
    bool status_needed = true;
    bool status_ok = false;

    impl() = default;
    explicit impl(const file::path_t& p)
        : path(p),
          file_name(file::path_t::utf8_of(p.name())),
          extension(file::path_t::utf8_of(p.ext())),
          directory(file::path_t::utf8_of(p.directory())),
          full_path(file::path_t::utf8_of(p.full()))
    {
    }

    // Only marks the caches as outdated; no system call is made until the next query. The old
    // status stays in memory, so readers must go through load_status first. The path strings and
    // the tag are kept.
    void forget()
    {
        status_needed = true;
        link_status_needed = true;
        digest.clear();
        owner.clear();
        link_target.clear();
    }
};

file_t::file_t() : impl_(std::make_unique<impl>()) {}
file_t::file_t(const file::path_t& path) : impl_(std::make_unique<impl>(path)) {}
// The copy takes the cached status, digest and flags along with the path. It can therefore answer
// queries from the state the source had seen, until refresh() is called on it.
file_t::file_t(const file_t& other) : impl_(std::make_unique<impl>(*other.impl_)) {}
file_t::file_t(file_t&& other) noexcept : impl_(std::move(other.impl_))
{
    try {
        // Other methods dereference impl_ without a null check, so the moved-from object is given
        // a new, empty impl to remain usable. The allocation may throw, and the catch keeps that
        // from leaving a noexcept function.
        other.impl_ = std::make_unique<impl>();
    } catch (...) {
    }
}
file_t& file_t::operator=(const file_t& other)
{
    if (this != &other)
        impl_ = std::make_unique<impl>(*other.impl_);
    return *this;
}
file_t& file_t::operator=(file_t&& other) noexcept
{
    // Without this test a self-move would replace the object's own impl with an empty one and lose
    // its path.
    if (this != &other) {
        impl_ = std::move(other.impl_);
        try {
            other.impl_ = std::make_unique<impl>();
        } catch (...) {
        }
    }
    return *this;
}
file_t::~file_t() = default;
void file_t::swap(file_t& other) noexcept { impl_.swap(other.impl_); }

const std::string& file_t::file_name() const { return impl_->file_name; }
const std::string& file_t::extension() const { return impl_->extension; }
const std::string& file_t::directory() const { return impl_->directory; }
const std::string& file_t::native_path() const { return impl_->full_path; }
const file::path_t& file_t::path() const { return impl_->path; }
unicode::ustring_t file_t::full_ustring() const { return impl_->path.full_text(); }
unicode::ustring_t file_t::name_ustring() const { return impl_->path.name_text(); }
unicode::ustring_t file_t::directory_ustring() const { return impl_->path.directory_text(); }
const std::string& file_t::tag() const { return impl_->tag; }
void file_t::set_tag(const std::string& tag) { impl_->tag = tag; }

// Runs stat at most once per refresh when it succeeds. When it fails status_needed stays set, so
// each later query calls stat again and a file created in the meantime is noticed without
// refresh().
void file_t::load_status() const
{
    impl& d = *impl_;
    if (!d.status_needed)
        return;
    // These results were derived from the previous status, so they are dropped before the new
    // stat. Accessors such as owner() and link_target() return references to these strings, whose
    // contents change with such a reload.
    d.digest.clear();
    d.owner.clear();
    d.link_target.clear();
    d.link_status_needed = true;
    int r = runtime::retry_on_eintr([&] { return ::stat(d.full_path.c_str(), &d.status); });
    d.status_ok = r == 0;
    d.status_needed = r != 0;
}

// Cached apart from load_status, because a dangling link has a valid lstat while its stat fails.
// An lstat failure is remembered as "not a link" until refresh() or the next actual stat resets
// the flag.
void file_t::load_link_status() const
{
    impl& d = *impl_;
    if (!d.link_status_needed)
        return;
    d.is_link = ::lstat(d.full_path.c_str(), &d.link_status) == 0 && S_ISLNK(d.link_status.st_mode);
    d.link_status_needed = false;
}

bool file_t::exists() const
{
    load_status();
    return impl_->status_ok;
}

// Stat follows links, so a link to a folder answers true to is_dir, and a missing entry answers
// false to all of these. The whole type field must be compared, because the values share bits:
// S_IFBLK (0060000) contains those of S_IFDIR (0040000).
#define FILE_TYPE_QUERY(NAME, BITS)                                                                                    \
    bool file_t::NAME() const { return exists() && (impl_->status.st_mode & S_IFMT) == (BITS); }
FILE_TYPE_QUERY(is_regular, S_IFREG)
FILE_TYPE_QUERY(is_dir, S_IFDIR)
FILE_TYPE_QUERY(is_char_device, S_IFCHR)
FILE_TYPE_QUERY(is_block_device, S_IFBLK)
FILE_TYPE_QUERY(is_fifo, S_IFIFO)
FILE_TYPE_QUERY(is_socket, S_IFSOCK)
#undef FILE_TYPE_QUERY

bool file_t::is_symlink(struct stat* link_status) const
{
    load_link_status();
    // The caller's structure is written only for a real link; otherwise it keeps its previous
    // contents.
    if (impl_->is_link && link_status)
        *link_status = impl_->link_status;
    return impl_->is_link;
}

time_t file_t::atime() const { return exists() ? impl_->status.st_atime : 0; }
time_t file_t::mtime() const { return exists() ? impl_->status.st_mtime : 0; }
time_t file_t::ctime() const { return exists() ? impl_->status.st_ctime : 0; }
nlink_t file_t::nlink() const { return exists() ? impl_->status.st_nlink : 0; }
mode_t file_t::mode() const { return exists() ? impl_->status.st_mode : 0; }
// Failure is -1 here because 0 is the valid size of an empty file. The time, link count and mode
// getters above return 0 instead, so call exists() where that difference matters.
int64_t file_t::size() const { return exists() ? static_cast<int64_t>(impl_->status.st_size) : -1; }
int64_t file_t::inode() const { return exists() ? static_cast<int64_t>(impl_->status.st_ino) : -1; }
int64_t file_t::device() const { return exists() ? static_cast<int64_t>(impl_->status.st_dev) : -1; }

// This and the next two ask the kernel on each call and cache nothing. access() checks with the
// real user and group ids, not the effective ones, and follows links.
bool file_t::is_executable() const
{
    return runtime::retry_on_eintr([&] { return ::access(impl_->full_path.c_str(), X_OK); }) == 0;
}
bool file_t::is_readable() const
{
    return runtime::retry_on_eintr([&] { return ::access(impl_->full_path.c_str(), R_OK); }) == 0;
}
bool file_t::is_writable() const
{
    return runtime::retry_on_eintr([&] { return ::access(impl_->full_path.c_str(), W_OK); }) == 0;
}

const std::string& file_t::link_target() const
{
    // Called for its side effect: if a new stat is due, it clears an outdated link_target and
    // makes is_symlink run lstat again.
    load_status();
    impl& d = *impl_;
    if (d.link_target.empty() && is_symlink()) {
        std::vector<char> buffer(65536, 0);
        ssize_t n =
            runtime::retry_on_eintr([&] { return ::readlink(d.full_path.c_str(), buffer.data(), buffer.size()); });
        // readlink does not append a terminating null, so the string is built from the returned
        // length. On failure the cached text stays empty and the next call tries again.
        if (n > 0)
            d.link_target.assign(buffer.data(), static_cast<std::size_t>(n));
    }
    return d.link_target;
}

const std::string& file_t::owner() const
{
    load_status();
    impl& d = *impl_;
    if (d.owner.empty()) {
        // append_account_text adds at least the ":" separator, so the text remains empty, and
        // becomes "Unknown", only when stat failed. A typical result is "root:root".
        if (d.status_ok)
            append_account_text(d.status.st_uid, d.status.st_gid, d.owner);
        if (d.owner.empty())
            d.owner = "Unknown";
    }
    return d.owner;
}

// The digest is computed on first request and kept while the cached status stays valid. After a
// change on disk, call refresh() first, otherwise the earlier digest is returned.
const std::string& file_t::md5() const
{
    load_status();
    impl& d = *impl_;
    if (d.digest.empty()) {
        hash::md5_t digest;
        digest.from_file(*this);
        digest.finalize();
        d.digest = digest.hex_digest();
    }
    return d.digest;
}

void file_t::refresh() const { impl_->forget(); }

bool file_t::remove()
{
    // Caches are dropped before and after, so that queries made after the removal look at the disk
    // again.
    refresh();
    impl& d = *impl_;
    // The entry itself, not what a link points to: a link is removed as a
    // link and nothing is changed through it.
    struct stat own;
    // An entry that is already gone makes lstat fail and counts as success, so removing the same
    // path twice returns true both times.
    if (::lstat(d.full_path.c_str(), &own) != 0)
        return true;
    // A regular file without the owner write bit gets it before the unlink. The result is ignored,
    // since the unlink below decides the outcome, and errno is saved around the attempt.
    if (S_ISREG(own.st_mode) && !(own.st_mode & S_IWUSR)) {
        errno_saver_t saved;
        (void)runtime::retry_on_eintr([&] { return ::chmod(d.full_path.c_str(), (own.st_mode & 07777) | S_IWUSR); });
    }
    // Folders go through rmdir, which succeeds only on empty ones; nothing is removed recursively.
    int r = S_ISDIR(own.st_mode) ? runtime::retry_on_eintr([&] { return ::rmdir(d.full_path.c_str()); })
                                 : runtime::retry_on_eintr([&] { return ::unlink(d.full_path.c_str()); });
    refresh();
    return r == 0;
}

file_t file_t::resolve_links() const
{
    if (!is_symlink())
        return *this;
    file_t work(*this);
    // Each round replaces work by the target of the link it names and returns as soon as that is
    // not a link. Fifteen links in a row still resolve; a sixteenth raises. A dangling target is
    // returned as it is, because is_symlink is false for a missing entry.
    for (int i = 0; i < kMaxLinks; ++i) {
        const std::string& target = work.link_target();
        file_t next;
        // A relative target counts from the folder holding the link, not from the working
        // directory: a link /a/b/l with target "c" leads to c in /a/b.
        if (file::is_relative(lstr_t(target)))
            file::join_path(next, lstr_t(target), lstr_t(work.impl_->path.directory()));
        else
            file::normalized_path(next, lstr_t(target));
        // target refers to a string inside work, so it must not be used after this assignment.
        work = std::move(next);
        if (!work.is_symlink())
            return work;
    }
    exceptions_namespace::raise_BUG_exception("too many levels of symbolic links on \"%s\"", impl_->full_path.c_str());
}

// Tries a plain rename and falls back to copying only for EXDEV. On success this object still
// names the old path; it does not follow the file to its new place.
bool file_t::move_to(const char* target)
{
    refresh();
    impl& d = *impl_;
    if (runtime::file::create_path_to_file(lstr_t(target), 0755) == -1)
        return false;
    if (runtime::retry_on_eintr([&] { return ::rename(d.full_path.c_str(), target); }) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    if (is_dir()) {
        // The fallback copies a single byte stream and cannot carry over a folder, so this reports
        // EISDIR through errno and leaves the source alone.
        errno = EISDIR;
        return false;
    }
    // Across file systems: copy into a new file beside the target, keeping
    // the source's mode, make it durable, put it in place, and only then
    // remove the source.
    int source = -1;
    try {
        runtime::file::open_for_sequential_read(source, d.full_path.c_str());
    } catch (const exceptions::impl::exception::shell&) {
        return false;
    }
    fd_holder_t source_holder(source);
    struct stat source_status;
    // The mode is read from the open descriptor rather than from the cached status, so it belongs
    // to the very file whose bytes are copied.
    if (::fstat(source, &source_status) != 0)
        return false;
    std::string temp;
    int out = create_temporary_beside(target, source_status.st_mode & 07777, temp);
    if (out < 0)
        return false;
    bool ok = true;
    {
        fd_holder_t out_holder(out);
        std::vector<char> buffer(kBlockSize);
        for (;;) {
            int32_t n = runtime::file::read_fd(source, buffer.data(), buffer.size());
            if (n == 0)
                break;
            if (n < 0 || !write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
                ok = false;
                break;
            }
        }
        // The mode passed to open was reduced by the umask, so 0666 under umask 022 would have
        // become 0644. fchmod restores the source's bits; its failure does not stop the move.
        if (ok)
            (void)::fchmod(out, source_status.st_mode & 07777);
        if (ok)
            ok = runtime::retry_on_eintr([&] { return ::fsync(out); }) == 0;
        // The descriptor is taken out of the holder so that the result of close can be checked, as
        // some file systems report write errors only there. Releasing it first also prevents a
        // second close by the holder.
        int closing = out_holder.release();
        if (::close(closing) != 0)
            ok = false;
    }
    // The target keeps its old content until this rename swaps in the finished copy in one step. A
    // failure before it costs only the temporary file.
    if (ok)
        ok = runtime::retry_on_eintr([&] { return ::rename(temp.c_str(), target); }) == 0;
    if (!ok) {
        unlink_quietly(temp);
        return false;
    }
    source_holder.reset();
    // Reached only with the copy in place. If removing the source fails the result is false
    // although the target already has the new content.
    return remove();
}

// Passes the file to function in pieces of up to 32768 bytes; with full reads a 70000-byte file
// arrives as 32768, 32768 and 4464. The buffer is reused, so the callback must copy what it wants
// to keep. An empty file causes no calls.
void file_t::read_block(const block_function_t& function) const
{
    const std::string& path = impl_->full_path;
    int fd = -1;
    runtime::file::open_for_sequential_read(fd, path.c_str());
    fd_holder_t holder(fd);
    std::unique_ptr<char[]> buffer(new char[kBlockSize]);
    uint64_t offset = 0;
    for (;;) {
        int32_t n = runtime::file::read_fd(fd, buffer.get(), kBlockSize);
        if (n < 0) {
            // The reason is taken from errno first, before the string building below can change
            // it. The message gives the position as offset:size, for example 65536:32768.
            std::string reason = errno_text(errno);
            std::string at, size;
            runtime::append_u64(at, static_cast<unsigned long>(offset));
            runtime::append_uint(size, static_cast<uint32_t>(kBlockSize));
            exceptions_namespace::raise_read_io_error_exception(
                "unable to read block %s:%s of file \"%s\" because of %s", at.c_str(), size.c_str(), path.c_str(),
                reason.c_str());
        }
        if (n == 0)
            break;
        // The offset now points past the block just read. The readahead below asks the kernel to
        // load the next block while the callback works on this one; its result is ignored because
        // it is only a hint.
        offset += static_cast<uint64_t>(n);
        (void)runtime::retry_on_eintr([&] { return ::readahead(fd, static_cast<off64_t>(offset), kBlockSize); });
        function(buffer.get(), static_cast<std::size_t>(n));
    }
}

void file_t::read_to_string(std::string& out, int64_t offset, int64_t count) const
{
    read_file_to_string(out, impl_->full_path.c_str(), offset, count);
}

bool file_t::write_content(const lstr_t& data)
{
    impl& d = *impl_;
    if (runtime::file::create_path_to_file(lstr_t(d.full_path), 0755) == -1)
        return false;
    FILE* stream = nullptr;
    bool result = false;
    // Mode "w" truncates the existing file and writes in place, so readers can see partial
    // content. file::write_file without write_append replaces the file in one step instead.
    if (runtime::file::fopen(stream, d.full_path.c_str(), "w")) {
        result = data.empty() || std::fwrite(data.data(), 1, data.size(), stream) == data.size();
        errno_saver_t saved;
        std::fclose(stream);
    }
    refresh();
    return result;
}

// Installs a status obtained elsewhere and marks it as loaded, so queries use it without calling
// stat until refresh(). The refresh must come first, since it would set status_needed again.
void file_t::set_stat(const struct stat& status)
{
    refresh();
    impl_->status = status;
    impl_->status_ok = true;
    impl_->status_needed = false;
}

// Writes the access and modification times of the cached status to disk in whole seconds. After
// set_stat, load_status returns early and the times given there are the ones applied. The refresh
// then drops that status.
bool file_t::apply_times()
{
    load_status();
    impl& d = *impl_;
    struct timeval times[2];
    times[0].tv_sec = d.status.st_atime;
    times[0].tv_usec = 0;
    times[1].tv_sec = d.status.st_mtime;
    times[1].tv_usec = 0;
    bool ok = ::utimes(d.full_path.c_str(), times) == 0;
    refresh();
    return ok;
}

bool file_t::hard_link(const std::string& target) const
{
    return ::link(impl_->full_path.c_str(), target.c_str()) == 0;
}

bool file_t::chmod(mode_t mode)
{
    return runtime::retry_on_eintr([&] { return ::chmod(impl_->full_path.c_str(), mode); }) == 0;
}

int file_t::create_path_to_file(mode_t mode) const
{
    return runtime::file::create_path_to_file(lstr_t(impl_->full_path), mode);
}

int file_t::create_directories(mode_t mode) const { return runtime::file::create_directories(impl_->full_path, mode); }

std::string file_t::random_path(int tries) const { return runtime::file::random_path(impl_->full_path, tries); }

if_memreader_t::~if_memreader_t() = default;

char* if_memreader_t::extend(std::size_t) const
{
    runtime::raise_pure_virtual("virtual char* runtime::if_memreader_t::extend(size_t) const");
}

// Grows the string by n bytes and returns the start of the new part, so read_file appends to what
// out already holds. The pointer is valid only until the string is next resized.
char* str_memreader_t::extend(std::size_t n) const
{
    std::size_t old = out_->size();
    out_->resize(old + n);
    return out_->data() + old;
}

void if_memreader_t::read_file(const char* path, int64_t offset, int64_t count) const
{
    try {
        int fd = -1;
        if (!runtime::file::open_fd(fd, path, runtime::file::read_only, 0)) {
            // errno is copied before errno_text builds its string, because the ENOENT test that
            // follows needs the original value.
            int error = errno;
            std::string reason = errno_text(error);
            if (error == ENOENT)
                exceptions_namespace::raise_noent_exception("unable to open file \"%s\" because of %s", path,
                                                            reason.c_str());
            exceptions_namespace::raise_io_error_exception("unable to open file \"%s\" because of %s", path,
                                                           reason.c_str());
        }
        fd_holder_t holder(fd);
        int64_t size = runtime::file::fd_size(fd);
        if (size == -1) {
            std::string reason = errno_text(errno);
            exceptions_namespace::raise_io_error_exception("unable to get information about file \"%s\" because of %s",
                                                           path, reason.c_str());
        }
        bool checks = true;
        // A count of -1 asks for the size found just above. Only this form has the 4294967295-byte
        // limit; an explicit count is checked against the file size instead.
        if (count == -1) {
            if (size > 4294967295LL)
                exceptions_namespace::raise_io_error_exception("file \"%s\" is too big to read", path);
            count = size;
            if (offset == 0)
                checks = false;
        }
        if (checks) {
            if (offset != 0 && offset >= size)
                exceptions_namespace::raise_invalid_io_range_exception("read start point is out of file \"%s\"", path);
            // The comparison is written as size - offset because offset + count could overflow.
            // With size 25, offset 10 and count 20, 20 > 15 raises. The earlier tests on offset
            // keep the difference from going negative.
            if (offset < 0 || count < 0 || offset > size || count > size - offset)
                exceptions_namespace::raise_invalid_io_range_exception("unable to read after end of file \"%s\"", path);
            if (runtime::file::seek_fd(fd, offset, SEEK_SET) == -1) {
                std::string reason = errno_text(errno);
                exceptions_namespace::raise_io_error_exception("unable to set file \"%s\" read pointer because of %s",
                                                               path, reason.c_str());
            }
        }
        char* room = extend(static_cast<std::size_t>(count));
        std::size_t done = 0, want = static_cast<std::size_t>(count);
        while (done < want) {
            int32_t n = runtime::file::read_fd(fd, room + done, want - done > 0x40000000 ? 0x40000000 : want - done);
            if (n < 0) {
                std::string reason = errno_text(errno);
                exceptions_namespace::raise_io_error_exception("unable to read file \"%s\" because of %s", path,
                                                               reason.c_str());
            }
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        // The file may shrink between the size query and the reads. That is raised as an error, so
        // a caller never takes the unread tail for file content.
        if (done < want)
            exceptions_namespace::raise_invalid_io_range_exception("short data has been readed from file \"%s\"", path);
    } catch (const exceptions::impl::exception::shell&) {
        // Errors raised inside the block already carry their exact message and type, so they pass
        // through before the handlers below can reword them.
        throw;
    } catch (const std::bad_alloc&) {
        exceptions_namespace::raise_io_error_exception("unable to open file \"%s\" because of %s", path,
                                                       "no enough memory to store entire file");
    } catch (const std::exception& e) {
        exceptions_namespace::raise_io_error_exception("unable to open file \"%s\" because of %s", path, e.what());
    }
}

void read_file_to_string(std::string& out, const char* path, int64_t offset, int64_t count)
{
    str_memreader_t reader(&out);
    reader.read_file(path, offset, count);
}

// The text is appended, so callers can build "user:group" in one string, as append_account_text
// does. An unknown uid appears as its number.
void append_user_name(uid_t uid, std::string& out)
{
    append_cached_name(user_cache(), uid, out, [uid] {
        std::string name;
        lookup_entry<struct passwd>([uid](struct passwd* e, char* b, std::size_t n,
                                          struct passwd** r) { return ::getpwuid_r(uid, e, b, n, r); },
                                    [&name](const struct passwd& e) { name = e.pw_name ? e.pw_name : ""; });
        return name;
    });
}

void append_group_name(gid_t gid, std::string& out)
{
    append_cached_name(group_cache(), gid, out, [gid] {
        std::string name;
        lookup_entry<struct group>(
            [gid](struct group* e, char* b, std::size_t n, struct group** r) { return ::getgrgid_r(gid, e, b, n, r); },
            [&name](const struct group& e) { name = e.gr_name ? e.gr_name : ""; });
        return name;
    });
}

void append_account_text(uid_t uid, gid_t gid, std::string& out)
{
    append_user_name(uid, out);
    out += ':';
    append_group_name(gid, out);
}

// "1000" yields uid 1000 even if no such account exists, while "root" is looked up by name. uid is
// left unchanged when the result is false.
bool uid_of_name(const char* name, uid_t& uid)
{
    uint32_t id = 0;
    if (parse_id(name, id)) {
        uid = id;
        return true;
    }
    if (!name)
        return false;
    return lookup_entry<struct passwd>(
        [name](struct passwd* e, char* b, std::size_t n, struct passwd** r) { return ::getpwnam_r(name, e, b, n, r); },
        [&uid](const struct passwd& e) { uid = e.pw_uid; });
}

bool gid_of_name(const char* name, gid_t& gid)
{
    uint32_t id = 0;
    if (parse_id(name, id)) {
        gid = id;
        return true;
    }
    if (!name)
        return false;
    return lookup_entry<struct group>(
        [name](struct group* e, char* b, std::size_t n, struct group** r) { return ::getgrnam_r(name, e, b, n, r); },
        [&gid](const struct group& e) { gid = e.gr_gid; });
}

namespace file {

// Without write_append the data goes to a temporary file that is synced and renamed over path, so
// other processes see either the old or the new content. The new file takes its mode from the
// flags, not from the file it replaces.
void write_file(const lstr_t& path_ref, const lstr_t& data, unsigned flags)
{
    const std::string path = path_ref.str();
    if (flags & write_create_path) {
        if (create_path_to_file(lstr_t(path), 0755) < 0) {
            std::string reason = errno_text(errno);
            exceptions_namespace::raise_dir_create_exception("Unable to create directory for <%s> because of %s",
                                                             path.c_str(), reason.c_str());
        }
    }
    const mode_t mode = (flags & write_private) ? 0600 : 0644;
    const int sync = (flags & write_sync) ? O_SYNC : 0;
    // Stays empty in append mode. Below, a non-empty temp means both that a rename is due and that
    // a leftover file must be deleted on failure.
    std::string temp;
    int fd;
    if (flags & write_append) {
        fd = runtime::retry_on_eintr(
            [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | sync, mode); });
    } else {
        fd = create_temporary_beside(path, mode, temp, sync);
    }
    if (fd < 0) {
        std::string reason = errno_text(errno);
        exceptions_namespace::raise_io_error_exception("unable to open file \"%s\" because of %s", path.c_str(),
                                                       reason.c_str());
    }
    fd_holder_t holder(fd);
    try {
        // The fchmod that follows sets the mode regardless of the umask. In append mode it also
        // applies to a file that already existed. Its result is ignored.
        set_noatime(fd);
        (void)runtime::retry_on_eintr([&] { return ::fchmod(fd, mode); });
        if (!write_all(fd, data.data(), data.size())) {
            // write_all reports errno 0 when the system accepted no bytes without an error, and
            // there is no system reason to quote then.
            if (errno == 0)
                exceptions_namespace::raise_io_error_exception("short data has been written into file \"%s\"",
                                                               path.c_str());
            std::string reason = errno_text(errno);
            exceptions_namespace::raise_io_error_exception("unable to write into file \"%s\" because of %s",
                                                           path.c_str(), reason.c_str());
        }
        // A replaced file is always made durable before it takes the place of
        // the old one; an appended one only when asked.
        if ((!temp.empty() || sync) && runtime::retry_on_eintr([&] { return ::fsync(fd); }) == -1) {
            std::string reason = errno_text(errno);
            exceptions_namespace::raise_io_error_exception("unable to synchronize file \"%s\" because of %s",
                                                           path.c_str(), reason.c_str());
        }
        if (!temp.empty()) {
            // Closing by hand makes a late write error visible before the old file is replaced.
            // The holder has given up the descriptor, so it is not closed twice when the exception
            // unwinds.
            int closing = holder.release();
            if (::close(closing) != 0) {
                std::string reason = errno_text(errno);
                exceptions_namespace::raise_io_error_exception("unable to write into file \"%s\" because of %s",
                                                               path.c_str(), reason.c_str());
            }
            if (runtime::retry_on_eintr([&] { return ::rename(temp.c_str(), path.c_str()); }) != 0) {
                std::string reason = errno_text(errno);
                exceptions_namespace::raise_io_error_exception("unable to replace file \"%s\" because of %s",
                                                               path.c_str(), reason.c_str());
            }
            // The temporary name no longer exists after the rename, so the handler below has
            // nothing to delete. A folder sync failure after this point still raises, although the
            // new content is already in place.
            temp.clear();
            // The new entry survives a crash only once its folder is synced too.
            if (sync_folder_of(path) != 0) {
                std::string reason = errno_text(errno);
                exceptions_namespace::raise_io_error_exception("unable to synchronize file \"%s\" because of %s",
                                                               path.c_str(), reason.c_str());
            }
        }
    } catch (...) {
        if (!temp.empty())
            unlink_quietly(temp);
        throw;
    }
}

void rename(const std::string& from, const std::string& to)
{
    file_t entry;
    normalized_path(entry, lstr_t(from));
    // move_to also creates missing target folders and copies across file systems, so this accepts
    // more than the system's rename does.
    if (!entry.move_to(to.c_str())) {
        std::string reason = errno_text(errno);
        exceptions_namespace::raise_read_io_error_exception("unable to rename \"%s\" to \"%s\" because of %s",
                                                            from.c_str(), to.c_str(), reason.c_str());
    }
}

void normalized_path(file_t& out, const lstr_t& path)
{
    path_ptr_t owner;
    path_ptr_assign(owner, path);
    out = file_t(*owner);
}

file_t normalized_path(const lstr_t& path)
{
    file_t out;
    normalized_path(out, path);
    return out;
}

// The name comes before the directory here, while path_ptr_join takes the directory first. Both
// are text references, so swapped arguments would compile without a warning.
void join_path(file_t& out, const lstr_t& name, const lstr_t& directory)
{
    path_ptr_t owner;
    path_ptr_join(owner, directory, name);
    out = file_t(*owner);
}

file_t join_path(const lstr_t& name, const lstr_t& directory)
{
    file_t out;
    join_path(out, name, directory);
    return out;
}

int create_directories(const file_t& entry, mode_t mode) { return entry.create_directories(mode); }

std::string random_path(const file_t& entry, int tries) { return entry.random_path(tries); }

} // namespace file
} // namespace runtime
