// Directories the agent writes in, and the files it makes there.
#include "runtime/fs/guarded_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/sys/eintr.hpp"
#include "runtime/text/excerpt.hpp"

namespace runtime::file {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void raise_errno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

int open_dir_at(int at, const char* name)
{
    return runtime::retry_on_eintr([&] { return ::openat(at, name, dir_flags); });
}

void fstat_or_raise(int fd, struct stat& st, const std::string& path)
{
    if (::fstat(fd, &st) != 0)
        raise_errno(errno, "fstat " + quoted_path(path));
}

// The path without its last component ("/" for "/a"); empty when there is none.
std::string parent_of(const std::string& path)
{
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return {};
    const auto slash = path.rfind('/', end);
    if (slash == std::string::npos)
        return {};
    const auto parent_end = path.find_last_not_of('/', slash);
    return parent_end == std::string::npos ? std::string("/") : path.substr(0, parent_end + 1);
}

// The last component of path, without trailing slashes ("b" for "/a/b/"); the path itself when it
// has no '/' but at its end.
std::string last_of(const std::string& path)
{
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path;
    const auto slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// Opens name in at as a directory, making it with exactly mode when it is missing (and, when
// make_parents is set, its missing parents too: then name is a path). -1 with errno on failure.
int open_or_make(int at, const std::string& name, mode_t mode, bool make_parents)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open_dir_at(at, name.c_str());
        if (fd >= 0 || errno != ENOENT || mode == 0)
            return fd;
        if (::mkdirat(at, name.c_str(), mode) != 0) {
            if (errno == EEXIST)
                continue;
            const std::string parent = make_parents && errno == ENOENT ? parent_of(name) : std::string();
            if (parent.empty())
                return -1;
            const int parent_fd = open_or_make(at, parent, mode, true);
            if (parent_fd < 0)
                return -1;
            ::close(parent_fd);
            continue;
        }
        fd = open_dir_at(at, name.c_str());
        if (fd < 0)
            return -1;
        // The umask took bits away: the directory gets exactly the mode asked. A directory that
        // another user put in its place is left alone (and reported by the check).
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode &&
            ::fchmod(fd, mode) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Hands the line on once per text in the process.
void report_once(report_level_t level, const std::string& line, const report_t& report)
{
    if (!report)
        return;
    static std::mutex lock;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!reported.insert(line).second)
            return;
    }
    report(level, line);
}

// Reports a directory another user may write in, once per path in the process.
void check_directory(int fd, const std::string& path, const std::string& what, const report_t& report)
{
    struct stat st {};
    fstat_or_raise(fd, st, path);
    if (st.st_uid != ::geteuid())
        report_once(report_level_t::error,
                    what + " directory is owned by another user (" + std::to_string(st.st_uid) +
                        "): " + quoted_path(path),
                    report);
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        report_once(report_level_t::error, what + " directory is writable by group or others: " + quoted_path(path),
                    report);
}

bool trusted_owner(uid_t uid) noexcept { return uid == 0 || uid == ::geteuid(); }

// Whether the sticky bit of folder keeps others from renaming or removing entry, one of the
// agent's user or root, in it.
bool sticky_keeps(const struct stat& folder, const struct stat& entry) noexcept
{
    return (folder.st_mode & S_ISVTX) != 0 && trusted_owner(folder.st_uid) && trusted_owner(entry.st_uid);
}

// Whether another user could rename entry in folder, or put another entry in its place.
bool could_swap(const struct stat& folder, const struct stat& entry) noexcept
{
    return writable_by_others(folder) && !sticky_keeps(folder, entry);
}

// Folders walked without reading them: only the right to pass through them is needed.
constexpr int walk_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool same_entry(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether another user could have swapped the folder held by fd (status st), or one above it up
// to "/", found through "..".
bool ancestors_swappable(int fd, struct stat st)
{
    fd_holder_t held;
    int at = fd;
    for (int depth = 0; depth < 4096; ++depth) {
        fd_holder_t up(runtime::retry_on_eintr([&] { return ::openat(at, "..", walk_flags); }));
        struct stat up_st {};
        if (up.get() < 0 || ::fstat(up.get(), &up_st) != 0)
            return true;
        if (same_entry(up_st, st))
            return false;
        if (could_swap(up_st, st))
            return true;
        held = std::move(up);
        at = held.get();
        st = up_st;
    }
    return true;
}

// The names of a path, in order ("a", "b" for "/a//b/").
std::deque<std::string> names_of(const std::string& path)
{
    std::deque<std::string> names;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// The target of the link name in at; empty when it cannot be read.
std::string link_target(int at, const std::string& name)
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at, name.c_str(), target.data(), target.size());
        if (n <= 0)
            return {};
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        if (target.size() >= 65536)
            return {};
        target.resize(target.size() * 2);
    }
}

// What a walk along a path found: whether another user could have swapped an entry on the way
// to the folder the path leads to (a folder or a link, the folders above the start too), or that
// folder itself in the folder that holds it, and the path as the kernel resolved it.
struct walk_t {
    bool on_the_way = true;
    bool last = true;
    // Absolute, without links, "." or ".."; empty when the walk failed.
    std::string resolved;
    bool swappable() const noexcept { return on_the_way || last; }
};

// Walks path from "/" (or the working folder) as the kernel resolves it: each entry is judged in
// the folder that holds it, links included, and each link followed. Where the walk fails or does
// not end at the folder held (status held), everything counts as swappable.
walk_t walk_path(const std::string& path, const struct stat& held)
{
    constexpr int max_links = 40;
    const auto open_start = [](const char* start, fd_holder_t& at, struct stat& st) {
        at.reset(runtime::retry_on_eintr([&] { return ::open(start, walk_flags); }));
        return at.get() >= 0 && ::fstat(at.get(), &st) == 0;
    };
    const walk_t failed;
    const bool absolute = !path.empty() && path[0] == '/';
    fd_holder_t at;
    struct stat at_st {};
    if (!open_start(absolute ? "/" : ".", at, at_st))
        return failed;
    std::deque<std::string> resolved;
    if (!absolute) {
        std::string cwd(4096, '\0');
        if (::getcwd(cwd.data(), cwd.size()) == nullptr)
            return failed;
        resolved = names_of(cwd.c_str());
    }
    walk_t walk;
    walk.on_the_way = !absolute && ancestors_swappable(at.get(), at_st);
    walk.last = false;
    std::deque<std::string> rest = names_of(path);
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".")
            continue;
        // The folder the walk is in is on the way to what comes next.
        walk.on_the_way = walk.on_the_way || walk.last;
        walk.last = false;
        struct stat st {};
        if (name == "..") {
            fd_holder_t up(runtime::retry_on_eintr([&] { return ::openat(at.get(), "..", walk_flags); }));
            if (up.get() < 0 || ::fstat(up.get(), &st) != 0)
                return failed;
            // Up from where the walk is: the folders above are judged from there.
            walk.on_the_way = walk.on_the_way || ancestors_swappable(up.get(), st);
            if (!resolved.empty())
                resolved.pop_back();
            at = std::move(up);
            at_st = st;
            continue;
        }
        if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failed;
        const bool swap = could_swap(at_st, st);
        if (S_ISLNK(st.st_mode)) {
            walk.on_the_way = walk.on_the_way || swap;
            const std::string target = link_target(at.get(), name);
            if (target.empty() || ++links > max_links)
                return failed;
            const std::deque<std::string> more = names_of(target);
            rest.insert(rest.begin(), more.begin(), more.end());
            if (target[0] == '/') {
                if (!open_start("/", at, at_st))
                    return failed;
                resolved.clear();
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return failed;
        fd_holder_t next(
            runtime::retry_on_eintr([&] { return ::openat(at.get(), name.c_str(), walk_flags | O_NOFOLLOW); }));
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0)
            return failed;
        walk.last = swap;
        resolved.push_back(name);
        at = std::move(next);
        at_st = st;
    }
    if (!same_entry(at_st, held))
        return failed;
    for (const auto& name : resolved)
        walk.resolved += "/" + name;
    if (walk.resolved.empty())
        walk.resolved = "/";
    return walk;
}

// The path of name in the folder at path ("/" + name in "/").
std::string joined(const std::string& path, const std::string& name)
{
    return !path.empty() && path.back() == '/' ? path + name : path + "/" + name;
}

// The line and error of a folder that may not be the one the settings name: another user could
// have swapped an entry on the path to it, and so chosen where the agent would write.
[[noreturn]] void refuse_swappable(const std::string& what, const std::string& path, const report_t& report)
{
    const std::string line =
        what + " directory is reached through a path other users could change: " + quoted_path(path);
    if (report)
        report(report_level_t::error, line);
    raise_errno(EPERM, line);
}

// Refuses to make the folder at path, or the missing ones on the way, where another user could
// have swapped the nearest folder there is on the way (or one on the path to it); the refusal
// names named.
void refuse_if_made_where_swappable(const std::string& path, const std::string& named, const std::string& what,
                                    const report_t& report)
{
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 || errno != ENOENT)
        return; // nothing to make: the open judges what is there
    for (std::string at = parent_of(path); !at.empty(); at = parent_of(at)) {
        const fd_holder_t held(runtime::retry_on_eintr([&] { return ::open(at.c_str(), walk_flags); }));
        if (held.get() < 0) {
            if (errno == ENOENT)
                continue;
            return; // the open that follows tells why
        }
        struct stat st {};
        if (::fstat(held.get(), &st) == 0 && walk_path(at, st).swappable())
            refuse_swappable(what, named, report);
        return;
    }
}

// The path of name beside path (in the same directory).
std::string beside(const std::string& path, const std::string& name)
{
    const std::string parent = parent_of(path);
    if (parent.empty())
        return name;
    return parent.back() == '/' ? parent + name : parent + "/" + name;
}

// A name nobody else can foresee: 64 bits from the kernel's random source, in hex.
std::string unguessable_suffix()
{
    std::uint64_t bits = 0;
    auto* at = reinterpret_cast<unsigned char*>(&bits);
    for (std::size_t got = 0; got < sizeof bits;) {
        const ssize_t n = ::getrandom(at + got, sizeof bits - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            raise_errno(errno, "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// Renames name in at to name + tag + a random suffix, never over an existing entry; another
// user who took the name (a chance of 2^-64 a try) costs a try of a fresh one. Returns the new
// name. path names the entry in errors.
std::string move_aside_at(int at, const std::string& name, const std::string& tag, const std::string& path)
{
    constexpr int tries = 8;
    for (int attempt = 0;; ++attempt) {
        const std::string target = name + tag + unguessable_suffix();
        if (::renameat2(at, name.c_str(), at, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno != EEXIST || attempt + 1 >= tries)
            raise_errno(errno, "rename " + quoted_path(path) + " to " + quoted_path(beside(path, target)));
    }
}

// A folder held open by the caller: the one that holds the name being opened.
struct above_t {
    int fd;
    struct stat st;
    // Whether another user could have swapped it, or a folder on the path to it.
    bool swappable;
    // Its path as the kernel resolved it, where nobody else could have swapped it; else empty.
    std::string resolved;
    // Whether another user could have put an entry in it.
    bool plantable() const noexcept { return swappable || writable_by_others(st); }
};

// A folder opened here, held until it is handed to a guarded_dir_t.
struct held_t {
    fd_holder_t fd;
    struct stat st {};
    bool swappable = true;
    std::string resolved;
    bool plantable() const noexcept { return swappable || writable_by_others(st); }
};

// Opens the agent's own directory name in above (path names it in lines and errors), held to the
// rule of the header. With named_here (a name the agent gives itself in a folder of its own),
// what is at the name is never taken for the administrator's: a link or another user's entry in
// its place is moved aside too. Otherwise the name is the settings', judged by who could have put
// what is there.
held_t open_own_in(const above_t& above, const std::string& name, const std::string& path, mode_t mode,
                   const std::string& what, const report_t& report, bool named_here, own_use_t use)
{
    const auto say = [&report](report_level_t level, const std::string& line) {
        if (report)
            report(level, line);
    };
    const std::string opening = "open directory " + quoted_path(path);
    // Whether what is at the name may be somebody else's doing, and so not ours to use.
    const bool planted = named_here || above.plantable();
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = open_or_make(above.fd, name, mode, false);
        bool followed = false;
        struct stat st {};
        if (fd < 0) {
            const int error = errno;
            if ((error != ENOTDIR && error != ELOOP) ||
                ::fstatat(above.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
                raise_errno(error, opening);
            if (!planted) {
                // The administrator's entry: a link is followed, anything else left as it is.
                if (!S_ISLNK(st.st_mode))
                    raise_errno(ENOTDIR, opening);
                fd = runtime::retry_on_eintr(
                    [&] { return ::openat(above.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
                if (fd < 0)
                    raise_errno(errno, opening);
                followed = true;
            } else {
                // A link where our own directory should be: whoever planted it chose where we
                // would write. Another user's file or FIFO there is in the way as well; one of our
                // own is not moved, nor anything at a name the settings give.
                const bool link = S_ISLNK(st.st_mode);
                if (!named_here || (!link && st.st_uid == ::geteuid()))
                    raise_errno(error, opening);
                say(report_level_t::error,
                    what +
                        (link ? " directory is a symbolic link: "
                              : " directory is another user's entry (" + std::to_string(st.st_uid) + "): ") +
                        quoted_path(path));
                const std::string kept = move_aside_at(above.fd, name, ".untrusted-", path);
                say(report_level_t::error,
                    what + (link ? " directory link kept as: " : " directory entry kept as: ") +
                        quoted_path(beside(path, kept)));
                continue;
            }
        }
        held_t held;
        held.fd.reset(fd);
        fstat_or_raise(fd, held.st, path);
        walk_t walk;
        if (followed) {
            // Where the administrator's link leads is judged before anything there is used or
            // changed: another user who could swap an entry on the way chose the folder.
            walk = walk_path(path, held.st);
            if (walk.swappable())
                refuse_swappable(what, path, report);
        }
        if (held.st.st_uid != ::geteuid()) {
            // Its owner may put anything in it at any time: it is not ours to use. Only what
            // another user may have put at our name is moved aside.
            say(report_level_t::error,
                what + " directory is owned by another user (" + std::to_string(held.st.st_uid) +
                    "): " + quoted_path(path));
            if (!planted || followed)
                raise_errno(EPERM, opening);
            held.fd.reset();
            const std::string kept = move_aside_at(above.fd, name, ".untrusted-", path);
            say(report_level_t::error, what + " directory kept as: " + quoted_path(beside(path, kept)));
            mode = 0700;
            continue;
        }
        if ((held.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            if ((held.st.st_mode & S_ISVTX) != 0) {
                // Shared with other users on purpose: never re-moded. Others may add names beside
                // ours but not rename or remove ours, which folders of our own are kept by; the
                // files the agent keeps by name, and that other programs open by path, are not.
                if (use == own_use_t::files) {
                    say(report_level_t::error, what + " directory is shared with other users: " + quoted_path(path));
                    raise_errno(EPERM, opening);
                }
            } else {
                // Others could rename and replace anything in it, our folders too.
                if (::fchmod(fd, held.st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH)) != 0)
                    raise_errno(errno, "fchmod " + quoted_path(path));
                say(report_level_t::warning, what + " directory is writable by group or others: " + quoted_path(path));
                fstat_or_raise(fd, held.st, path);
            }
        }
        held.swappable = followed ? walk.swappable() : above.swappable || could_swap(above.st, held.st);
        if (!held.swappable)
            held.resolved = followed     ? walk.resolved
                : above.resolved.empty() ? std::string()
                                         : joined(above.resolved, name);
        return held;
    }
    raise_errno(EAGAIN, opening);
}

// Why an entry is not this user's own plain file with one link; empty when it is. A second link
// is how a victim would be reached by a write, or a file of somebody else's choosing read.
std::string distrust(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != ::geteuid())
        return "owned by another user (" + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by group or others";
    if (st.st_nlink > 1)
        return "a file with other hard links";
    return {};
}

} // namespace

std::string quoted_path(const std::string& path)
{
    std::string out = "\"";
    for (char c : excerpt(path, quoted_path_limit)) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    out += '"';
    return out;
}

bool writable_by_others(const struct stat& st) noexcept
{
    return !trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

guarded_dir_t guarded_dir_t::open(const std::string& path, mode_t mode, const std::string& what, const report_t& report)
{
    if (mode != 0)
        refuse_if_made_where_swappable(path, path, what, report);
    const int fd = open_or_make(AT_FDCWD, path, mode, true);
    if (fd < 0)
        raise_errno(errno, "open directory " + quoted_path(path));
    guarded_dir_t dir(fd, path, true, true);
    struct stat st {};
    fstat_or_raise(fd, st, path);
    const walk_t walk = walk_path(path, st);
    if (walk.on_the_way)
        refuse_swappable(what, path, report);
    check_directory(fd, path, what, report);
    dir.swappable_ = walk.swappable();
    dir.others_may_plant_ = dir.swappable_ || writable_by_others(st);
    if (!dir.swappable_)
        dir.resolved_ = walk.resolved;
    return dir;
}

guarded_dir_t guarded_dir_t::open_own(const std::string& path, mode_t mode, const std::string& what,
                                      const report_t& report, own_use_t use)
{
    const std::string parent = parent_of(path);
    // The folders on the way are the administrator's and may be links; missing ones are made.
    int parent_fd = runtime::retry_on_eintr(
        [&] { return ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (parent_fd < 0 && errno == ENOENT && mode != 0 && !parent.empty()) {
        refuse_if_made_where_swappable(parent, path, what, report);
        parent_fd = open_or_make(AT_FDCWD, parent, mode, true);
    }
    if (parent_fd < 0)
        raise_errno(errno, "open directory " + quoted_path(path));
    const fd_holder_t held_parent(parent_fd);
    above_t above{parent_fd, {}, true, {}};
    fstat_or_raise(parent_fd, above.st, parent.empty() ? std::string(".") : parent);
    // The folder above is the way to ours: where another user could have swapped it, or anything
    // on the path to it, it may be any folder of their choosing, and nothing is made or changed.
    const walk_t walk = walk_path(parent.empty() ? std::string(".") : parent, above.st);
    if (walk.swappable())
        refuse_swappable(what, path, report);
    above.swappable = false;
    above.resolved = walk.resolved;
    held_t held = open_own_in(above, parent.empty() ? path : last_of(path), path, mode, what, report, false, use);
    guarded_dir_t dir(held.fd.release(), path, held.swappable, held.plantable());
    dir.resolved_ = std::move(held.resolved);
    return dir;
}

guarded_dir_t guarded_dir_t::open_subdir(const std::string& name, mode_t mode, const std::string& what,
                                         const report_t& report, own_use_t use) const
{
    const std::string path = path_of(name);
    above_t above{fd_.get(), {}, swappable_, resolved_};
    fstat_or_raise(fd_.get(), above.st, path_);
    held_t held = open_own_in(above, name, path, mode, what, report, true, use);
    guarded_dir_t dir(held.fd.release(), path, held.swappable, held.plantable());
    dir.resolved_ = std::move(held.resolved);
    return dir;
}

std::string guarded_dir_t::path_of(const std::string& name) const
{
    if (!path_.empty() && path_.back() == '/')
        return path_ + name;
    return path_ + "/" + name;
}

fd_holder_t guarded_dir_t::create(const std::string& name, mode_t mode, const std::string& what,
                                  const report_t& report) const
{
    for (int attempt = 0;; ++attempt) {
        fd_holder_t holder = create_exclusive(name, mode);
        if (holder.get() >= 0)
            return holder;
        // Whatever is in the way goes: our own file is removed, anything else kept aside.
        if (errno != EEXIST || attempt >= 3)
            raise_errno(errno, "create " + quoted_path(path_of(name)));
        struct stat st {};
        if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            raise_errno(errno, "stat " + quoted_path(path_of(name)));
        }
        if (S_ISDIR(st.st_mode))
            raise_errno(EISDIR, "create " + quoted_path(path_of(name)));
        const std::string reason = distrust(st);
        if (reason.empty()) {
            if (!remove(name) && errno != ENOENT)
                raise_errno(errno, "unlink " + quoted_path(path_of(name)));
            continue;
        }
        if (report)
            report(report_level_t::error, what + " is " + reason + ": " + quoted_path(path_of(name)));
        const std::string kept = move_aside(name, ".untrusted-");
        if (report)
            report(report_level_t::error, what + " kept as: " + quoted_path(path_of(kept)));
    }
}

fd_holder_t guarded_dir_t::create_exclusive(const std::string& name, mode_t mode) const
{
    fd_holder_t holder(runtime::retry_on_eintr(
        [&] { return ::openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); }));
    if (holder.get() < 0) {
        if (errno == EEXIST)
            return holder;
        raise_errno(errno, "create " + quoted_path(path_of(name)));
    }
    // The umask may have taken bits away.
    if (::fchmod(holder.get(), mode) != 0)
        raise_errno(errno, "fchmod " + quoted_path(path_of(name)));
    return holder;
}

found_file_t open_found_file(int at, const std::string& name) noexcept
{
    found_file_t found;
    found.fd.reset(runtime::retry_on_eintr(
        [&] { return ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (found.fd.get() < 0) {
        found.error = errno;
        found.kind = found.error == ENOENT ? found_file_t::kind_t::missing
            : found.error == ELOOP         ? found_file_t::kind_t::link
                                           : found_file_t::kind_t::failed;
        return found;
    }
    if (::fstat(found.fd.get(), &found.status) != 0) {
        found.error = errno;
        found.fd.reset();
        found.kind = found_file_t::kind_t::failed;
        return found;
    }
    if (!S_ISREG(found.status.st_mode)) {
        found.fd.reset();
        found.kind = found_file_t::kind_t::other;
        return found;
    }
    found.kind = found_file_t::kind_t::regular;
    return found;
}

fd_holder_t guarded_dir_t::open_trusted(const std::string& name, const std::string& what) const
{
    found_file_t found = open_found_file(fd_.get(), name);
    switch (found.kind) {
    case found_file_t::kind_t::missing:
        return {};
    case found_file_t::kind_t::link:
        throw untrusted_entry_error(what + " is a symbolic link: " + quoted_path(path_of(name)));
    case found_file_t::kind_t::failed:
        raise_errno(found.error, "open " + quoted_path(path_of(name)));
    case found_file_t::kind_t::regular:
    case found_file_t::kind_t::other:
        break;
    }
    const std::string reason = distrust(found.status);
    if (!reason.empty())
        throw untrusted_entry_error(what + " is " + reason + ": " + quoted_path(path_of(name)));
    return std::move(found.fd);
}

bool guarded_dir_t::vet_file(const std::string& name, const std::string& what, const report_t& report) const
{
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        raise_errno(errno, "stat " + quoted_path(path_of(name)));
    }
    if (S_ISDIR(st.st_mode))
        raise_errno(EISDIR, "open " + quoted_path(path_of(name)));
    const std::string reason = distrust(st);
    if (reason.empty())
        return true;
    if (report)
        report(report_level_t::error, what + " is " + reason + ": " + quoted_path(path_of(name)));
    const std::string kept = move_aside(name, ".untrusted-");
    if (report)
        report(report_level_t::error, what + " kept as: " + quoted_path(path_of(kept)));
    return false;
}

std::string guarded_dir_t::move_aside(const std::string& name, const std::string& tag) const
{
    return move_aside_at(fd_.get(), name, tag, path_of(name));
}

void guarded_dir_t::rename(const std::string& from, const std::string& to) const
{
    if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0)
        raise_errno(errno, "rename " + quoted_path(path_of(from)) + " to " + quoted_path(path_of(to)));
}

bool guarded_dir_t::remove(const std::string& name) const noexcept
{
    return ::unlinkat(fd_.get(), name.c_str(), 0) == 0;
}

void guarded_dir_t::sync() const
{
    if (runtime::retry_on_eintr([&] { return ::fsync(fd_.get()); }) != 0)
        raise_errno(errno, "fsync " + quoted_path(path_));
}

} // namespace runtime::file
