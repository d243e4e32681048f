#pragma once
// "REAL": the host's files under named roots. A path the server sends starts with a root's name
// ("/etc/a/b" is "a/b" under the root "etc"); "/" lists the roots. Every path is resolved beneath
// its root's directory: ".." is taken apart before the lookup (above the top it is refused), and
// symbolic links that would lead out of the root are refused the same way ("\"%s\" invalid path").
// Writes, creations, removals and renames act on a final symbolic link itself, never on its target.
//
// The root list is one per process, changed at start-up only (the server connection sets it);
// every operation runs on the event-loop thread.

#include <network/proto/sftp/server.hpp>
#include <network/proto/sftp/server_layer.hpp>
#include <network/proto/sftp/vfs/handles.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace network::proto::sftp::vfs {

namespace impl {

// One named root: the first path component, the host directory, a description for the listing.
struct root_entry_t {
    std::string name;
    std::string path;
    std::string description;
};

// The roots, sorted by name, and the longest name and description.
struct root_list_t {
    std::vector<std::unique_ptr<root_entry_t>> entries;
    std::uint32_t name_width = 0;
    std::uint32_t description_width = 0;
};

// One root as the program hands it over: added only when its directory exists if `when_present`.
struct root_setting_t {
    std::string name;
    std::string path;
    std::string description;
    bool when_present = false;
};

// The listing of "/": a copy of the roots taken at opendir.
class root_handle : public handle {
public:
    explicit root_handle(const root_list_t& roots);
    bool next(name_t& entry) override;

private:
    std::vector<root_entry_t> entries_;
    std::uint32_t name_width_;
    std::uint32_t description_width_;
    std::size_t position_ = 0;
};

class real_t : public server_t, private handles {
public:
    real_t() = default;

    // The process-wide root list (each takes its lock).
    static void add_root(const std::string& name, const std::string& path, const std::string& description);
    static void add_root_to(root_list_t& list, const std::string& name, const std::string& path,
                            const std::string& description);
    // Replaces the list by the given roots, added in their order (a `when_present` root only when
    // its path exists).
    static void set_roots(const std::vector<root_setting_t>& settings);
    static void clear_roots();
    static void remove_root(const std::string& name);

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

// The registration of the back-end: its name "REAL" and the maker of a new instance.
std::pair<std::string, server_layer_t::factory_t> ctor_real();

} // namespace network::proto::sftp::vfs
