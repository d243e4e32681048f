/*
 * Turns a path received from the peer into a descriptor that lies beneath a root directory.
 * normalize takes the text apart, map pairs its first component with a root's host directory and
 * keeps the rest as a relative path, and the open functions hand that relative path to openat2
 * with the root's descriptor as the starting point. Textual ".." parts are settled before the file
 * system is touched, while the kernel's resolution check covers the symbolic links met on the way.
 * A target_t carries everything from one step to the next.
 */
#include "real_paths.hpp"

#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/text/unicode.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace network::proto::sftp::vfs::impl {

namespace {

[[noreturn]] void raise_invalid(const std::string& text)
{
    sftp::exceptions_namespace::raise_file_not_found("\"%s\" invalid path", text.c_str());
}

int openat2_beneath(int dir, const char* path, int flags, mode_t mode)
{
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 answers EINVAL to a non-zero mode on an open that creates nothing, where open would
    // ignore it, so a plain read or write open gets 0.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // RESOLVE_BENEATH also refuses absolute symbolic links, even one that points back inside the
    // root. The links of /proc that jump straight to an object are refused separately.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return runtime::retry_on_eintr(
        [&] { return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof(how))); });
}

} // namespace

// The root list lives in real.cpp; the lookup is there too.
bool find_root(const std::string& name, std::string& path);

normal_path_t normalize(const std::string& received)
{
    std::string text = unicode::local::from_utf8(received);
    for (char& c : text)
        if (c == '\\')
            c = '/';
    normal_path_t out;
    std::size_t at = 0;
    // The bound is inclusive because at ends as size + 1 after the last part. For "/a//b/../c" the
    // parts are "", "a", "", "b", ".." and "c", which leaves a and c and the text "/a/c".
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." with nothing left to remove is an error here, although a file system would
            // stay at its top: "/a/.." is "/", but "/a/../.." raises.
            if (out.components.empty())
                raise_invalid(text);
            out.components.pop_back();
            continue;
        }
        out.components.push_back(part);
    }
    for (const auto& c : out.components) {
        out.text += '/';
        out.text += c;
    }
    if (out.text.empty())
        out.text.push_back('/');
    return out;
}

bool map(const normal_path_t& path, target_t& target)
{
    // A false return leaves target untouched. With a root NAME at "/srv/data", "/NAME/x/y" gives
    // relative "x/y" and host "/srv/data/x/y".
    if (path.components.empty())
        return false;
    std::string root;
    if (!find_root(path.components.front(), root) || root.empty())
        return false;
    target.normal = path.text;
    target.root = root;
    target.relative.clear();
    for (std::size_t i = 1; i < path.components.size(); ++i) {
        if (i > 1)
            target.relative += '/';
        target.relative += path.components[i];
    }
    target.host = root;
    if (!target.relative.empty())
        target.host += "/" + target.relative;
    // A root that ends in a slash would leave a double one after the join. The text is squeezed in
    // place and the returned length becomes its new size.
    target.host.resize(runtime::squeeze_slashes(target.host.data(), target.host.size()));
    return true;
}

target_t map_or_raise(const normal_path_t& path)
{
    target_t target;
    if (!map(path, target))
        sftp::exceptions_namespace::raise_file_not_found("\"%s\" not found", path.text.c_str());
    return target;
}

target_t with_relative(const target_t& target, const std::string& relative)
{
    target_t out = target;
    out.relative = relative;
    // Only relative and host change. normal still names the path first asked for, so an escape
    // found while opening a parent directory is reported under that path.
    out.host = target.root;
    if (!relative.empty())
        out.host += "/" + relative;
    out.host.resize(runtime::squeeze_slashes(out.host.data(), out.host.size()));
    return out;
}

int open_beneath(const target_t& target, int flags, mode_t mode, bool follow)
{
    if (!follow)
        flags |= O_NOFOLLOW;
    // openat2 fails on an empty path, so the root itself cannot take the way below.
    if (target.relative.empty())
        // The root's own directory: a path of the agent's settings, opened as it stands.
        return runtime::retry_on_eintr([&] { return ::open(target.root.c_str(), flags | O_CLOEXEC, mode); });
    // O_PATH is enough for a starting point and needs no read permission on the root. The holder
    // closes it on return; the descriptor opened from it does not depend on it.
    runtime::fd_holder_t root(
        runtime::retry_on_eintr([&] { return ::open(target.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (root.get() == -1)
        return -1;
    const int fd = openat2_beneath(root.get(), target.relative.c_str(), flags, mode);
    // EXDEV is how openat2 reports a resolution that would leave the root. It becomes an
    // exception, so callers that test for -1 do not mistake it for an ordinary open error.
    if (fd == -1 && errno == EXDEV)
        raise_invalid(target.normal);
    return fd;
}

int open_file_beneath(const target_t& target, int flags, mode_t mode, bool follow)
{
    runtime::fd_holder_t fd(open_beneath(target, flags | O_NONBLOCK, mode, follow));
    if (fd.get() == -1)
        return -1;
    // Closing the descriptor may change errno, which the caller reads after the -1, so the value
    // is carried across the reset.
    auto failed = [&fd] {
        const int error = errno;
        fd.reset();
        errno = error;
        return -1;
    };
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return failed();
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        network::proto::exceptions_namespace::raise_sftp_error("\"%s\" is neither a regular file nor a directory",
                                                               target.host.c_str());
    // The flags are read back first, so that clearing O_NONBLOCK keeps the others, such as
    // O_APPEND.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return failed();
    return fd.release();
}

bool open_parent(const target_t& target, parent_t& parent)
{
    if (target.relative.empty()) {
        parent.fd.reset(-1);
        parent.name = target.root;
        // With a trailing slash the system would follow a symbolic link even under
        // AT_SYMLINK_NOFOLLOW. A root of "/" keeps its one character.
        while (parent.name.size() > 1 && parent.name.back() == '/')
            parent.name.pop_back();
        return true;
    }
    const std::size_t slash = target.relative.rfind('/');
    // "a/b/c" splits into name "c" and directory "a/b". A lone "c" gets the directory ".", which
    // still goes through openat2.
    parent.name = slash == std::string::npos ? target.relative : target.relative.substr(slash + 1);
    const target_t directory =
        with_relative(target, slash == std::string::npos ? "." : target.relative.substr(0, slash));
    // Links in the directory part are followed as long as they stay beneath the root. The last
    // component is not resolved here; the caller decides how to treat it.
    const int fd = open_beneath(directory, O_PATH | O_DIRECTORY, 0, true);
    if (fd == -1)
        return false;
    parent.fd.reset(fd);
    return true;
}

} // namespace network::proto::sftp::vfs::impl
