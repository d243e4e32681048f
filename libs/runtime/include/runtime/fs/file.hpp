// File entries: one file-system entry named by a path, with a status read
// once and kept until refreshed; whole-file reading into memory, whole-file
// writing, renaming, and user and group names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "runtime/fs/path.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/text/unicode.hpp"

namespace runtime {

class file_t {
public:
    using block_function_t = std::function<void(const char* data, std::size_t count)>;

    file_t();
    explicit file_t(const file::path_t& path);
    file_t(const file_t& other);
    file_t(file_t&& other) noexcept;
    file_t& operator=(const file_t& other);
    file_t& operator=(file_t&& other) noexcept;
    ~file_t();
    void swap(file_t& other) noexcept;

    // Texts (UTF-8 forms of the path's parts, taken when the entry was made).
    const std::string& file_name() const;
    const std::string& extension() const;
    const std::string& directory() const;
    const std::string& native_path() const;
    const file::path_t& path() const;
    unicode::ustring_t full_ustring() const;
    unicode::ustring_t name_ustring() const;
    unicode::ustring_t directory_ustring() const;
    const std::string& tag() const;
    void set_tag(const std::string& tag);

    // Queries: the status is loaded when needed; none raises.
    bool exists() const;
    bool is_regular() const;
    bool is_dir() const;
    bool is_char_device() const;
    bool is_block_device() const;
    bool is_fifo() const;
    bool is_socket() const;
    bool is_symlink(struct stat* link_status = nullptr) const;
    time_t atime() const;
    time_t mtime() const;
    time_t ctime() const;
    nlink_t nlink() const;
    mode_t mode() const;
    int64_t size() const;
    int64_t inode() const;
    int64_t device() const;
    bool is_executable() const;
    bool is_readable() const;
    bool is_writable() const;
    const std::string& link_target() const;
    const std::string& owner() const;
    // Hex MD5 of the content (may raise while reading the file).
    const std::string& md5() const;

    // Actions.
    void refresh() const;
    bool remove();
    file_t resolve_links() const;
    bool move_to(const char* target);
    void read_block(const block_function_t& function) const;
    void read_to_string(std::string& out, int64_t offset = 0, int64_t count = -1) const;
    bool write_content(const lstr_t& data);
    void set_stat(const struct stat& status);
    bool apply_times();
    bool hard_link(const std::string& target) const;
    bool chmod(mode_t mode);
    int create_path_to_file(mode_t mode) const;
    int create_directories(mode_t mode) const;
    std::string random_path(int tries) const;

private:
    struct impl;
    void load_status() const;
    void load_link_status() const;
    std::unique_ptr<impl> impl_;
};

// Reads a whole file, or a range of it, into room that the reader provides.
class if_memreader_t {
public:
    virtual ~if_memreader_t();
    // Room for n more bytes.
    virtual char* extend(std::size_t n) const;
    // count -1 means the whole file.
    void read_file(const char* path, int64_t offset = 0, int64_t count = -1) const;
};

// Appends what is read to a caller's string.
class str_memreader_t : public if_memreader_t {
public:
    explicit str_memreader_t(std::string* out) : out_(out) {}
    char* extend(std::size_t n) const override;

private:
    std::string* out_;
};

void read_file_to_string(std::string& out, const char* path, int64_t offset = 0, int64_t count = -1);

void append_user_name(uid_t uid, std::string& out);
void append_group_name(gid_t gid, std::string& out);
void append_account_text(uid_t uid, gid_t gid, std::string& out);
bool uid_of_name(const char* name, uid_t& uid);
bool gid_of_name(const char* name, gid_t& gid);

namespace file {

// Flags of write_file.
enum write_flags_t : unsigned {
    write_sync = 0x01,        // O_SYNC and fsync before closing
    write_create_path = 0x02, // create the missing directories first (0755)
    write_private = 0x04,     // mode 0600 (otherwise 0644)
    write_append = 0x08,      // append to the file
};

// Writes a whole buffer to a file. Without the append flag the content goes
// to a new file in the same directory that is synced and then replaces the
// target, and the directory is synced after that, so a failure or a crash
// leaves the old file or the new one, whole.
void write_file(const lstr_t& path, const lstr_t& data, unsigned flags);
void rename(const std::string& from, const std::string& to);

// A file entry of a path text, normalised; nothing on disk is touched.
void normalized_path(file_t& out, const lstr_t& path);
file_t normalized_path(const lstr_t& path);
// A file entry of a directory and a name; nothing on disk is touched.
void join_path(file_t& out, const lstr_t& name, const lstr_t& directory);
file_t join_path(const lstr_t& name, const lstr_t& directory);

int create_directories(const file_t& entry, mode_t mode);
std::string random_path(const file_t& entry, int tries);

} // namespace file
} // namespace runtime
