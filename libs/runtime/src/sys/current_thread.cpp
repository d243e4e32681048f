// The current thread's record.

#include "runtime/sys/current_thread.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/text/format.hpp"

namespace runtime {

namespace {

// Ties a running thread to its runnable_t through a thread-local pointer. attach has to run on the
// new thread itself, since it stores that pointer and reads the ids, CPU clock and handle of its
// caller. self, self_name and self_kind read the pointer; on a thread without a record they give
// null or "noname".
thread_local runnable_t* current_runnable = nullptr;

std::uint32_t next_sequence() noexcept
{
    static std::uint32_t last = 0;
    // Returns the value after the addition, so the first record gets 1 and threads creating
    // records together get different numbers.
    return __atomic_add_fetch(&last, 1, __ATOMIC_SEQ_CST);
}

const std::string& noname_text()
{
    // self_name returns a reference, so the fallback has to be an object that outlives the call.
    static const std::string text("noname");
    return text;
}

} // namespace

runnable_t::runnable_t() : sequence(next_sequence()) { start_lock.init(); }

runnable_t::~runnable_t()
{
    // A record destroyed on its own thread must not leave self() pointing at it.
    if (current_runnable == this)
        current_runnable = nullptr;
    start_lock.destroy();
}

runnable_t* runnable_t::self() noexcept { return current_runnable; }

const std::string& runnable_t::self_name() noexcept
{
    const runnable_t* r = current_runnable;
    return r != nullptr ? r->name : noname_text();
}

const char* runnable_t::self_kind() noexcept
{
    const runnable_t* r = current_runnable;
    return r != nullptr ? r->kind() : "noname";
}

bool runnable_t::is_current() const noexcept
{
    return pthread_equal(static_cast<pthread_t>(posix_handle), pthread_self()) != 0;
}

void runnable_t::attach()
{
    current_runnable = this;
    tid = runtime::utilities::sysids::tid();
    pid = static_cast<std::uint32_t>(::getpid());
    clockid_t clock = 0;
    // Pthread calls return the error number and leave errno alone, hence the text is made from rc.
    const int rc = pthread_getcpuclockid(pthread_self(), &clock);
    if (rc != 0)
        exceptions_namespace::raise_thread_exception("unable to retrieve thread CPU clock ID because of %s",
                                                     runtime::errno_text(rc).c_str());
    cpu_clock = clock;
    // The creator stores the same handle once pthread_create returns; whoever comes first wins.
    const auto self_handle = static_cast<std::int64_t>(pthread_self());
    // Both -1 and 0 count as no handle yet. A failed exchange writes the found value into unset,
    // so it is set anew before the second try; any other handle stays.
    std::int64_t unset = -1;
    if (!posix_handle.compare_exchange_strong(unset, self_handle)) {
        unset = 0;
        posix_handle.compare_exchange_strong(unset, self_handle);
    }
}

} // namespace runtime
