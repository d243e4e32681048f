// A measuring probe the abuse harness preloads into the agent (LD_PRELOAD, test runs only): a thread
// that waits on the FIFO "ask" in the folder ABUSE_HEAP_PROBE names and, for each byte written there,
// gives the allocator's free pages back to the system (malloc_trim) and writes the bytes the heap
// still holds in use ("<in use> <mapped>\n", from mallinfo2) to the FIFO "answer". The harness judges
// what the agent keeps after a row by its resident size once the allocator has given back what it
// only kept for later.
#include <malloc.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Plain arrays: the constructor below may run before the C++ objects of this file are made.
char ask[4096];
char answer[4096];

void* serve(void*)
{
    for (;;) {
        const int in = ::open(ask, O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        char byte = 0;
        ssize_t got = 0;
        while ((got = ::read(in, &byte, 1)) > 0) {
            ::malloc_trim(0);
            const struct mallinfo2 info = ::mallinfo2();
            char text[64];
            const int length = std::snprintf(text, sizeof text, "%zu %zu\n", info.uordblks, info.hblkhd);
            const int out = ::open(answer, O_WRONLY | O_CLOEXEC);
            if (out >= 0) {
                (void)!::write(out, text, static_cast<std::size_t>(length));
                ::close(out);
            }
        }
        ::close(in);
    }
}

__attribute__((constructor)) void start_heap_probe()
{
    const char* named = std::getenv("ABUSE_HEAP_PROBE");
    if (named == nullptr || *named == '\0' || std::snprintf(ask, sizeof ask, "%s/ask", named) >= int(sizeof ask) ||
        std::snprintf(answer, sizeof answer, "%s/answer", named) >= int(sizeof answer))
        return;
    // Programs the agent starts do not inherit the probe.
    ::unsetenv("ABUSE_HEAP_PROBE");
    ::unsetenv("LD_PRELOAD");
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, serve, nullptr) == 0)
        ::pthread_detach(thread);
}

} // namespace
