// Helpers shared by the tests of the compression wrappers, the gzip layer and
// the archive: whole-file reading and writing, running a command line tool,
// and a fixture that works in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace compress_test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The standard output of a shell command; its exit status through `status`.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// A fresh temporary directory per test, removed afterwards; with `enter`
// the test runs inside it (entry names are then short relative paths).
class temp_dir_test : public ::testing::Test {
protected:
    explicit temp_dir_test(bool enter = false) : enter_(enter) {}
    void SetUp() override {
        char tmpl[] = "/tmp/compress_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        if (enter_) {
            char cwd[4096];
            ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
            old_cwd_ = cwd;
            ASSERT_EQ(::chdir(dir_.c_str()), 0);
        }
    }
    void TearDown() override {
        if (enter_) {
            EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    bool enter_;
    std::string old_cwd_;
};

}  // namespace compress_test
