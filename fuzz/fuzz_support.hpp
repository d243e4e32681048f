#pragma once
// What every fuzz target shares: the input as text, the check that a failure is one of the
// library's own errors, and a check that aborts with a message (libFuzzer records the input).
#include <runtime/log/exceptions.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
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

// A socket pair whose second end has written the whole input and shut its writing down, without
// blocking (a socket pair holds far more than a fuzz input); the second end still reads what the
// first sends back. Both ends are the caller's.
inline std::array<int, 2> socket_pair_holding(const std::uint8_t* data, std::size_t size)
{
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair is made");
    require(::fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0, "the writing side does not block");
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::send(fds[1], data + written, size - written, MSG_NOSIGNAL);
        require(n > 0, "the input fits the socket pair");
        written += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    return {fds[0], fds[1]};
}

} // namespace fuzz
