#pragma once
// One sealed file at an absolute path.
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

#include <ov/cache/container.hpp>

#include <runtime/fs/guarded_dir.hpp>

namespace ov::cache {

// A name or path for log lines: in double quotes, with '"' and '&' preceded by '&'.
std::string quoted(const std::string& text);

// Moves a damaged file aside under a new name beside it (never replacing a file) and logs it
// at error level; returns the new path.
boost::filesystem::path move_aside(const boost::filesystem::path& path);

// The store's directory held open as the agent's own (runtime/fs/guarded_dir.hpp): with make, a
// missing one is made with mode 0700 whatever the umask. Group and other write is taken away
// (logged at warning level), another user's directory is moved aside and made afresh ("Cache
// directory is ...", error level). Failures throw filesystem_error "open" (ENOENT when missing and not made,
// ENOTDIR for a link or another kind of entry).
runtime::file::guarded_dir_t open_directory(const boost::filesystem::path& dir, bool make);

// Fsyncs a directory; failures throw boost::system::system_error "fsync".
void sync_directory(const boost::filesystem::path& dir);

// Removes the file at path when it is a regular file (or a link to one: the link is removed),
// looked at and unlinked in its folder held open as the agent's own (open_directory): whatever is
// put at the folder's path meanwhile, only the folder held is reached. `removing` is called
// between the two. A missing folder holds nothing to remove; other failures throw
// filesystem_error ("open" as open_directory, "remove").
void remove_file(const boost::filesystem::path& path, const std::function<void()>& removing = {});

// A file of the store that is there but must not be used: a symbolic link, not a regular file,
// owned by another user or writable by group or others. The text says which and names the path.
class untrusted_file_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens a file of the store for reading without following a symbolic link and checks that it
// may be trusted. Returns the descriptor, or -1 when there is no such file; throws
// untrusted_file_error (what: the given name, the reason and the path) and, on other failures,
// boost::system::system_error.
int open_trusted(const boost::filesystem::path& path, const std::string& what);

class file_t {
public:
    // Takes an absolute path; a relative one throws filesystem_error "status" EC_NOT_ABSOLUTE_PATH.
    void set_path(const boost::filesystem::path& path);
    const boost::filesystem::path& path() const noexcept { return path_; }
    // True when the path names a regular file.
    bool exists() const;
    // Reads the whole file, opens the container and hands the plaintext to the callback;
    // false when the container cannot be opened; untrusted_file_error as open_trusted.
    bool read(const store_key_t& key, const bytes_callback_t& callback) const;
    // Seals the `size` bytes of plaintext that `produce` makes in pieces, piece by piece
    // (container_t::write_pieces), and replaces the file atomically (temporary file, fsync,
    // rename, fsync of the directory); false when sealing fails, and then no file is left
    // changed; file-system failures throw.
    bool write_pieces(const store_key_t& key, unsigned long size, const container_t::produce_t& produce);
    // Deletes the file when it exists (remove_file).
    void remove();
    // Checks the path and creates its parent directory (one level) when missing.
    void prepare_directory() const;

private:
    // Replaces the file with what `content` writes through the writer it is given, or leaves
    // it as it was when `content` returns false or throws.
    bool replace(const std::function<bool(const container_t::write_t& write)>& content);

    boost::filesystem::path path_;
};

} // namespace ov::cache
