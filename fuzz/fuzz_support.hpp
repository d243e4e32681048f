#pragma once
// What every fuzz target shares: the input as text, the check that a failure is one of the
// library's own errors, and a check that aborts with a message (libFuzzer records the input).
#include <runtime/log/exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace fuzz {

inline std::string text_of(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Aborts with the message when the condition does not hold.
inline void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Runs the action; true when it finished, false when it raised one of the library's own errors.
// Any other exception escapes and ends the run as a finding.
template <class F> bool own_errors_only(F&& action)
{
    try {
        std::forward<F>(action)();
        return true;
    } catch (const ::exceptions::impl::exception::shell&) {
        return false;
    }
}

} // namespace fuzz
