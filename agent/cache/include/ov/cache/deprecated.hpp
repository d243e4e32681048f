#pragma once
// The older per-section cache files: one file per component, GOST-enciphered and closed by an
// MD5 digest in hexadecimal.
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include <cache.pb.h>

#include <ov/cache/crypto.hpp>

namespace ov::cache {

class store_t;

class deprecated_t {
public:
    void set_directory(const boost::filesystem::path& dir) { directory_ = dir; }
    const boost::filesystem::path& directory() const noexcept { return directory_; }

    // True when dir / name is a regular file.
    bool exists(const boost::filesystem::path& name) const;
    // Reads the file (load), deciphers it and checks its digest, and hands the plaintext to the
    // callback. Every failure is an exception.
    void read(const boost::filesystem::path& name, const bytes_callback_t& callback) const;
    // The file's raw bytes; failures of opening and reading throw.
    std::vector<char> load(const boost::filesystem::path& name) const;
    // Deletes the file when it exists, with a debug line (remove_file: through the folder held).
    void remove(const boost::filesystem::path& name) const;

private:
    boost::filesystem::path directory_;
};

// Deciphers one old file's bytes and checks its digest; throws std::runtime_error
// "Digest mismatch" on a bad file.
void decipher_deprecated(const void* data, unsigned long size, const bytes_callback_t& callback);

// The connection settings from the plaintext of the old "agent-state" file.
OVConnectionSettings convert_deprecated_connection(const void* data, unsigned long size);

// One owner's conversion of its old file. When the file exists it is read and handed to
// `convert`, which fills the owner's section; the store is then saved, `success_line` logged
// at debug level and the file deleted. When reading the file fails in the file system, the
// failure line is logged and the file stays for a later attempt; when its content cannot be
// used, the failure line is logged and the file deleted; when the save fails, the failure line
// is logged and the file stays. Returns true when the section was converted and saved.
bool convert_deprecated_file(const deprecated_t& reader, store_t& store, const boost::filesystem::path& name,
                             const bytes_callback_t& convert, const std::string& success_line,
                             const std::string& failure_line);

} // namespace ov::cache
