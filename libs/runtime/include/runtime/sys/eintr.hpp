// A system call retried while a signal interrupts it. Header only, needing nothing of the
// runtime's objects, so that the framework may use it too.
#pragma once

#include <cerrno>

namespace runtime {

// Calls `call` again while it fails with EINTR (returns -1 with errno EINTR) and gives back its
// last result, errno as that call left it.
template <class Call> auto retry_on_eintr(Call&& call) -> decltype(call())
{
    decltype(call()) result;
    do
        result = call();
    while (result == -1 && errno == EINTR);
    return result;
}

} // namespace runtime
