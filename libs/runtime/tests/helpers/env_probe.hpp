#pragma once
// The helper program of the runtime tests that prints what the start-up read
// (runtime_env_probe.cpp, built beside the test program).

#include <test_support/child_process.hpp>

#include <string>

namespace runtime_test {

inline std::string probe_path() { return test_support::own_directory() + "/runtime_env_probe"; }

} // namespace runtime_test
