#pragma once
// The programs a test runs as the other side or as a witness (strace, xz, sftp, dig, ...), and
// what they need of the host (a namespace, a capture, a trace). Where one is missing the test is
// skipped; under CI=true, where the set-up script installed every one of them and the tests run
// as root, a missing one is a broken set-up and the test fails instead, so that a bound's test
// never turns into a silent skip there. tests/peers/tools.py is the same rule for Python.

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace test_support {

// True under CI=true: every program a test needs must be there, and work.
inline bool tools_required()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// True when every one of the names is a program found on PATH.
inline bool have_programs(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (std::system((std::string("command -v '") + name + "' >/dev/null 2>&1").c_str()) != 0)
            return false;
    return true;
}

// The options of strace that let it run a test program: a program built with AddressSanitizer
// ends with a fatal error when it is traced, since its leak check cannot run under ptrace, so the
// traced program alone goes without the leak check (the options it had otherwise stay).
inline std::string strace_child_options()
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string kept = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
    return "-E 'ASAN_OPTIONS=" + kept + "detect_leaks=0' ";
}

// What a failure under CI=true adds to the text of what is missing.
inline constexpr const char* tools_required_note =
    " (CI=true: CI installs every program a test runs and runs the tests as root)";

} // namespace test_support

// Skips the test (from its body or its SetUp) when `available` is false, and fails it there under
// CI=true; `what` says which program is missing, or what it could not do here.
#define TEST_SUPPORT_NEEDS_TOOL(available, what)                                                                       \
    do {                                                                                                               \
        if (!(available)) {                                                                                            \
            if (::test_support::tools_required())                                                                      \
                GTEST_FAIL() << (what) << ::test_support::tools_required_note;                                         \
            else                                                                                                       \
                GTEST_SKIP() << (what);                                                                                \
        }                                                                                                              \
    } while (false)
