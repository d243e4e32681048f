#pragma once
// Temporary directories for tests.

#include <string>

namespace test_support {

// A fresh directory under the temporary directory ($TMPDIR, else /tmp) named after what it
// holds ("<what>-XXXXXX"), removed with everything in it at destruction.
class temp_dir_t {
public:
    explicit temp_dir_t(const std::string& what);
    ~temp_dir_t();
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    const std::string& path() const { return path_; }
    // The path of an entry in the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces a file's content.
void write_file(const std::string& path, const std::string& data);

} // namespace test_support
