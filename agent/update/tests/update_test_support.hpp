#pragma once
// Helpers of the update tests: a scratch directory, files, and offers described by the system's
// own md5sum and stat programs.

#include <ov/update/types.hpp>

#include <test_support/run_command.hpp>
#include <test_support/temp_dir.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace update_test {

namespace fs = boost::filesystem;

// A fresh directory, removed at the end.
struct scratch_t {
    fs::path operator/(const std::string& name) const { return path / name; }

    test_support::temp_dir_t dir{"update-test"};
    fs::path path{dir.path()};
};

// Writes a file, making the directories on the way.
inline void write_file(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    test_support::write_file(path.string(), content);
}

inline std::string read_file(const fs::path& path) { return test_support::read_file(path.string()); }

inline std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The offered record of a file, as the repository would describe it: size from stat -c %s,
// MD5 from md5sum, under the given name.
inline ov::update::file_info_t offer_of(const fs::path& path, const std::string& name)
{
    const std::string size = test_support::run_command("stat -c %s " + shell_quoted(path)).out;
    const std::string md5 = test_support::run_command("md5sum " + shell_quoted(path)).out.substr(0, 32);
    return {name, std::stoull(size), md5};
}

// Packs a file with the LZMA SDK's lzmp (known content size in the header) into target.
inline bool lzmp_pack(const fs::path& source, const fs::path& target)
{
    return std::system(("lzmp -k -c " + shell_quoted(source) + " > " + shell_quoted(target)).c_str()) == 0 &&
        fs::file_size(target) > 13;
}

// Packs a file with xz in the LZMA-alone form with an unknown content size.
inline bool xz_pack(const fs::path& source, const fs::path& target)
{
    return std::system(("xz --format=lzma -c " + shell_quoted(source) + " > " + shell_quoted(target)).c_str()) == 0;
}

// Packs what the shell command prints with xz in the LZMA-alone form and writes the content size
// into the header, as the agent's packed files carry it (xz leaves it unknown and ends the stream
// with a marker, which the unpacking takes).
inline bool xz_pack_sized(const std::string& command, const fs::path& target, const std::string& options = "")
{
    if (std::system(("(" + command + ") | xz --format=lzma " + options + " -c > " + shell_quoted(target)).c_str()) != 0)
        return false;
    const std::string size = test_support::run_command("(" + command + ") | wc -c").out;
    std::string packed = test_support::read_file(target.string());
    if (packed.size() <= 13)
        return false;
    std::uint64_t n = std::stoull(size);
    for (int i = 0; i < 8; ++i, n >>= 8)
        packed[5 + i] = static_cast<char>(n & 0xff);
    test_support::write_file(target.string(), packed);
    return true;
}

// Names of the regular files in a directory, sorted.
inline std::vector<std::string> listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace update_test
