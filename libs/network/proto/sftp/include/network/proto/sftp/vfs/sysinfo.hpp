#pragma once
// "SYSINFO": the system information reports. It serves one directory, the reports directory that
// the system information collector sets as its root; the server may list it (only "/"), read,
// query and remove its files, and nothing else: every open that is not read-only, write, rename,
// mkdir and rmdir are refused as not supported (status 8), so nothing is ever created or
// truncated here. Paths are normalised as by "REAL" and resolved beneath the root.
//
// The root is one per process, guarded by its own lock; every operation runs on the event-loop
// thread.

#include <network/proto/sftp/server.hpp>
#include <network/proto/sftp/server_layer.hpp>
#include <network/proto/sftp/vfs/handles.hpp>

#include <string>
#include <utility>

namespace network::proto::sftp::vfs {

namespace impl {

class sysinfo_t : public server_t, public handles {
public:
    sysinfo_t() = default;

    // Replaces the served directory (the collector, each time it has made sure it exists).
    static void set_root(const std::string& root);
    // The served directory; file_not_found "sysinfo root not set" while it is empty.
    static std::string get_root();

    void close(const std::string& handle) override;
    std::string open(const std::string& path, runtime::file::oflags_t mode, attributes_t&& attributes) override;
    request_queue read(const std::string& handle, std::uint64_t offset, std::uint32_t length) override;
    void write(const std::string& handle, std::uint64_t offset, const runtime::lstr_t& data) override;
    void remove(const std::string& path) override;
    void rename(const std::string& old_path, const std::string& new_path) override;
    std::string opendir(const std::string& path) override;
    bool readdir(const std::string& handle, name_t& entry) override;
    void mkdir(const std::string& path, attributes_t&& attributes) override;
    void rmdir(const std::string& path) override;
    void stat(const std::string& path, attributes_t& attributes) override;
    void lstat(const std::string& path, attributes_t& attributes) override;
    void fstat(const std::string& handle, attributes_t& attributes) override;
};

} // namespace impl

// The registration of the back-end: its name "SYSINFO" and the maker of a new instance.
std::pair<std::string, server_layer_t::factory_t> ctor_sysinfo();

} // namespace network::proto::sftp::vfs
