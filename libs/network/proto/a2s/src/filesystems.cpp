// The file-system sender's list, hash and line.
#include <network/proto/a2s/filesystems.hpp>

#include <network/proto/cmd/builder.hpp>

#include <runtime/crypto/hash.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/sys/sysinfo.hpp>
#include <runtime/text/unicode.hpp>

#include <sys/statvfs.h>

#include <algorithm>

namespace network::proto::a2s {

namespace {

// Sizes as df gives them: blocks are counted in fragments (f_frsize), not in the preferred I/O
// size (f_bsize), which differs on some file systems. False when the path cannot be queried.
bool space_of(const std::string& utf8_path, std::uint64_t& total, std::uint64_t& available)
{
    // The volume list holds UTF-8, while the system call needs the path in the local encoding.
    const std::string path = unicode::local::from_utf8(utf8_path);
    struct statvfs st {};
    if (runtime::retry_on_eintr([&] { return ::statvfs(path.c_str(), &st); }) != 0)
        return false;
    // Falls back to f_bsize where the file system leaves f_frsize at zero.
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    // Widened before multiplying so that the product is formed in 64 bits, then shifted to KiB:
    // 1000 blocks of 4096 bytes give 4000.
    total = static_cast<std::uint64_t>(st.f_blocks) * unit >> 10;
    // f_bavail counts what unprivileged users may take, without the blocks reserved for root.
    available = static_cast<std::uint64_t>(st.f_bavail) * unit >> 10;
    return true;
}

} // namespace

volume_list_t read_volumes()
{
    runtime::device_list_t mounts;
    runtime::read_mounts(mounts);
    volume_list_t volumes;
    volumes.reserve(mounts.entries.size());
    for (const auto& entry : mounts.entries) {
        // Keeps only mounts whose device starts with "/dev/", which leaves out the likes of proc
        // and tmpfs.
        if (entry->mount_point.empty() || entry->device.rfind("/dev/", 0) != 0)
            continue;
        volume_t v{entry->mount_point, entry->device, 0, 0};
        // A volume that cannot be queried stays in the list, with both sizes zero.
        if (!space_of(v.mount_point, v.total, v.available))
            v.total = v.available = 0;
        volumes.push_back(std::move(v));
    }
    // Sorting keeps the hash and the line independent of the mount table's order; entries with the
    // same mount point keep their relative order.
    std::stable_sort(volumes.begin(), volumes.end(),
                     [](const volume_t& a, const volume_t& b) { return a.mount_point < b.mount_point; });
    return volumes;
}

// Depends on the order of the list, so it expects the one read_volumes sorted. A change of one KiB
// in the available space already changes the result.
std::string volumes_hash(const volume_list_t& volumes)
{
    std::string text;
    for (const auto& v : volumes) {
        text += v.mount_point;
        text += v.device;
        text += std::to_string(v.total);
        text += std::to_string(v.available);
    }
    runtime::hash::md5_t md5;
    md5.update(text);
    md5.finalize();
    return md5.hex_digest();
}

request_queue filesystems_line(const volume_list_t& volumes)
{
    text_proto_cmd_builder_t builder("FILESYSTEMS", false);
    for (const auto& v : volumes) {
        // Room for two separators and the quoted texts, then 42 for two more separators and two
        // numbers of up to 20 digits each.
        builder.reserve(text_proto_cmd_builder_t::quoted_size(v.mount_point) +
                        text_proto_cmd_builder_t::quoted_size(v.device) + 2 + 42);
        builder.append_separator();
        builder.append_param(v.mount_point, true);
        builder.append_separator();
        builder.append_param(v.device, true);
        const std::string total = std::to_string(v.total), available = std::to_string(v.available);
        builder.append_separator();
        // Digits need no quoting, so the numbers are appended raw.
        builder.append_raw(total.data(), total.size());
        builder.append_separator();
        builder.append_raw(available.data(), available.size());
    }
    return builder.finish();
}

} // namespace network::proto::a2s
