// Helpers shared by the tests of the compression wrappers, the gzip layer and
// the archive: the shared whole-file and command-line helpers, and a fixture
// that works in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace compress_test {

using test_support::read_file;
using test_support::run_shell;
using test_support::write_file;

inline std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// A fresh temporary directory per test, removed afterwards; with `enter`
// the test runs inside it (entry names are then short relative paths).
class temp_dir_test : public ::testing::Test {
protected:
    explicit temp_dir_test(bool enter = false) : enter_(enter) {}
    void SetUp() override
    {
        if (enter_) {
            char cwd[4096];
            ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
            old_cwd_ = cwd;
            ASSERT_EQ(::chdir(dir_.c_str()), 0);
        }
    }
    void TearDown() override
    {
        if (enter_) {
            EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        }
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    test_support::temp_dir_t tmp_{"compressed-files"};
    std::string dir_ = tmp_.path();

private:
    bool enter_;
    std::string old_cwd_;
};

} // namespace compress_test
