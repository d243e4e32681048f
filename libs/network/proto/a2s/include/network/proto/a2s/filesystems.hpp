#pragma once
// What the file-system sender reports: the mounted block-device file systems with their sizes, the
// hash that tells whether the list changed, and the FILESYSTEMS line.

#include <network/queue/request.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace network::proto::a2s {

// One mounted file system.
struct volume_t {
    std::string mount_point;     // UTF-8, the mount table's escapes decoded
    std::string device;          // UTF-8, a path under "/dev/"
    std::uint64_t total = 0;     // KiB; 0 when the size cannot be queried
    std::uint64_t available = 0; // KiB available to unprivileged users; 0 likewise
};

using volume_list_t = std::vector<volume_t>;

// The mounts of /proc/self/mounts whose device is under "/dev/" and whose mount point is not
// empty, sorted by mount point (byte-wise, stable), sizes in fragment-size units shifted to KiB as
// df counts them. An unreadable mount table is logged by the mount reader, which gives what it
// has.
volume_list_t read_volumes();

// 32 lower-case hex characters: MD5 over mount point, device and the decimal texts of total and
// available of every volume in order, nothing between them.
std::string volumes_hash(const volume_list_t& volumes);

// "FILESYSTEMS" and, for each volume, the mount point and device as quoted texts and total and
// available as numbers, each after one blank; CR LF. No body.
request_queue filesystems_line(const volume_list_t& volumes);

} // namespace network::proto::a2s
