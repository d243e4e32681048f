#pragma once
// One sealed file at an absolute path.
#include <boost/filesystem/path.hpp>

#include <ov/cache/container.hpp>

namespace ov::cache {

// A name or path for log lines: in double quotes, with '"' and '&' preceded by '&'.
std::string quoted(const std::string& text);

// Moves a damaged file aside under a new name beside it (never replacing a file) and logs it
// at error level; returns the new path.
boost::filesystem::path move_aside(const boost::filesystem::path& path);

// Fsyncs a directory; failures throw boost::system::system_error "fsync".
void sync_directory(const boost::filesystem::path& dir);

class file_t {
public:
    // Takes an absolute path; a relative one throws filesystem_error "status" EC_NOT_ABSOLUTE_PATH.
    void set_path(const boost::filesystem::path& path);
    const boost::filesystem::path& path() const noexcept { return path_; }
    // True when the path names a regular file.
    bool exists() const;
    // Reads the whole file, opens the container and hands the plaintext to the callback;
    // false when the container cannot be opened.
    bool read(const store_key_t& key, const bytes_callback_t& callback) const;
    // Seals the bytes and replaces the file atomically (temporary file, fsync, rename, fsync of
    // the directory); false when sealing fails, file-system failures throw.
    bool write(const store_key_t& key, const void* data, unsigned long size);
    // Deletes the file when it exists.
    void remove();
    // Checks the path and creates its parent directory (one level) when missing.
    void prepare_directory() const;

private:
    boost::filesystem::path path_;
};

}  // namespace ov::cache
