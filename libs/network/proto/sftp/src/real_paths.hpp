#pragma once
// The path work of the REAL back-end: normalising what the server sends, finding the root, and
// opening beneath the root's directory (openat2 with RESOLVE_BENEATH), so that neither ".." nor a
// symbolic link leads out of it.

#include <network/proto/sftp/vfs/real.hpp>

#include <runtime/fs/fd.hpp>

#include <fcntl.h>

#include <string>
#include <vector>

namespace network::proto::sftp::vfs::impl {

// A received path taken apart: its components after ".", ".." and empty ones are resolved.
struct normal_path_t {
    std::vector<std::string> components;
    std::string text; // "/" followed by the components joined by '/'
};

// Converts from UTF-8, reads '\' as '/', resolves "." and "..". file_not_found "\"%s\" invalid
// path" when ".." climbs above the top.
normal_path_t normalize(const std::string& received);

// A mapped path: the root's directory and the path below it.
struct target_t {
    std::string normal;   // the normalised path, for error texts
    std::string root;     // the root's host directory
    std::string relative; // below it, "" for the root itself
    std::string host;     // root and relative joined, for error texts
};

// The root lookup; false for "/" or a name without a root.
bool map(const normal_path_t& path, target_t& target);
// map, raising file_not_found "\"%s\" not found" (the normalised path) for no host path.
target_t map_or_raise(const normal_path_t& path);

// openat2 beneath the root: the descriptor, or -1 with errno. With follow false a final symbolic
// link is not followed (O_NOFOLLOW; with O_PATH the link itself is opened). An escape is raised as
// file_not_found "\"%s\" invalid path".
int open_beneath(const target_t& target, int flags, mode_t mode, bool follow);

// open_beneath for a file the server reads or writes: opened without waiting (a FIFO without a
// peer never blocks), then refused unless it is a regular file or a directory, and put back into
// blocking mode. -1 with errno as open_beneath; sftp_error "\"%s\" is neither a regular file nor
// a directory" (the host path) for anything else.
int open_file_beneath(const target_t& target, int flags, mode_t mode, bool follow);

// The directory that holds the target and the target's name in it; for the root itself the
// directory is the current one and the name the root's path. Failures as open_beneath; a missing
// directory on the way gives -1 with errno.
struct parent_t {
    runtime::fd_holder_t fd;
    std::string name;
    int at() const noexcept { return fd.get() == -1 ? AT_FDCWD : fd.get(); }
};
bool open_parent(const target_t& target, parent_t& parent);

// A target relative to the same root ("a/b" below it).
target_t with_relative(const target_t& target, const std::string& relative);

} // namespace network::proto::sftp::vfs::impl
