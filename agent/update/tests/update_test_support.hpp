#pragma once
// Helpers of the update tests: a scratch directory, files, and offers described by the system's
// own md5sum and stat programs.

#include <ov/update/types.hpp>

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace update_test {

namespace fs = boost::filesystem;

// A fresh directory under the test temporary directory, removed at the end.
struct scratch_t {
    scratch_t() : path(fs::path(::testing::TempDir()) / fs::unique_path("update-test-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(path);
    }
    ~scratch_t()
    {
        boost::system::error_code ec;
        fs::remove_all(path, ec);
    }
    scratch_t(const scratch_t&) = delete;
    scratch_t& operator=(const scratch_t&) = delete;

    fs::path operator/(const std::string& name) const { return path / name; }

    fs::path path;
};

inline void write_file(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The standard output of a shell command line; "" when it cannot run.
inline std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The offered record of a file, as the repository would describe it: size from stat -c %s,
// MD5 from md5sum, under the given name.
inline ov::update::file_info_t offer_of(const fs::path& path, const std::string& name)
{
    const std::string size = run("stat -c %s " + shell_quoted(path));
    const std::string md5 = run("md5sum " + shell_quoted(path)).substr(0, 32);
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

inline bool have_program(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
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
