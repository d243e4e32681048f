// Helpers of the cryptography tests: the shared helpers for the command-line
// tools, scratch directories and whole files, and failure texts.
#pragma once

#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>

#include <exception>
#include <string>

namespace crypto_test {

using test_support::read_file;
using test_support::run_shell;
using test_support::write_file;

// The names the protocol tests use for the same helpers.
inline std::string read_all(const std::string& path) { return read_file(path); }
inline void write_all(const std::string& path, const std::string& data) { write_file(path, data); }
inline std::string run(const std::string& command, int* status = nullptr) { return run_shell(command, status); }
class scratch_dir : public test_support::temp_dir_t {
public:
    scratch_dir() : test_support::temp_dir_t("scratch") {}
};

// The text of what `fn` throws, "no exception" when it returns.
template <typename Fn> std::string reason_of(Fn fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace crypto_test
