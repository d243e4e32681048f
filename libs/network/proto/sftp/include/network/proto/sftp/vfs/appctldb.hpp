#pragma once
// "APPCTLDB": a read-only tree of application-control hash databases. "/" lists the databases;
// each database is a directory of up to two files, "certificates" and "files", each a real file
// elsewhere on the host registered with a label and a size for the listing. Only plain reads
// are served: an open for writing is refused as read-only, and every other change, stat, lstat
// and fstat as not supported.
//
// The databases are guarded by a spin lock, held only while they are changed, looked up or
// copied; listings work on copies.

#include <network/proto/sftp/server.hpp>
#include <network/proto/sftp/vfs/handles.hpp>

#include <runtime/sys/lock.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace network::proto::sftp::vfs {

class appctldb_vfs_t : public server_t, public handles {
public:
    // One file of a database.
    struct file_entry_t {
        std::uint64_t size = 0;
        std::string label;
        std::string name; // "certificates" or "files"
        std::string path; // the real file
    };

    // The listing of "/": the database names at opendir.
    class root : public handle {
    public:
        explicit root(std::vector<std::string> names);
        bool next(name_t& entry) override;

    private:
        std::vector<std::string> names_;
        std::size_t position_ = 0;
    };

    // The listing of one database: its files at opendir, with the listing's columns.
    class database : public handle {
    public:
        explicit database(std::vector<file_entry_t> entries);
        bool next(name_t& entry) override;

    private:
        std::vector<file_entry_t> entries_;
        std::vector<std::string> size_texts_;
        std::uint32_t name_width_ = 0;
        std::uint32_t size_width_ = 0;
        std::size_t position_ = 0;
    };

    appctldb_vfs_t();
    ~appctldb_vfs_t() override;

    // Registers or replaces a database; a file whose label is empty is left out ("certificates"
    // comes first).
    void add_database(const std::string& name, const std::string& files_path, const std::string& files_label,
                      std::uint64_t files_size, const std::string& certificates_path,
                      const std::string& certificates_label, std::uint64_t certificates_size);
    void remove_database(const std::string& name);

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

private:
    std::map<std::string, std::vector<file_entry_t>> databases_;
    mutable runtime::spinlock_t lock_;
};

} // namespace network::proto::sftp::vfs
