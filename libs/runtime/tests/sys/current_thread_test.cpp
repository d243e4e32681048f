#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "runtime/sys/current_thread.hpp"

namespace {

class test_runnable_t : public runtime::runnable_t {
public:
    const char* kind() const override { return "tst"; }
};

TEST(CurrentThread, ThreadsWithoutRecordAreNoname)
{
    EXPECT_EQ(runtime::runnable_t::self(), nullptr);
    EXPECT_EQ(runtime::runnable_t::self_name(), "noname");
    EXPECT_STREQ(runtime::runnable_t::self_kind(), "noname");
    std::string other_name;
    std::thread([&] { other_name = runtime::runnable_t::self_name(); }).join();
    EXPECT_EQ(other_name, "noname");
}

TEST(CurrentThread, NewRecord)
{
    test_runnable_t a;
    test_runnable_t b;
    EXPECT_EQ(a.name, "noname");
    EXPECT_EQ(a.tid, 0u);
    EXPECT_EQ(a.posix_handle, -1);
    EXPECT_EQ(a.pid, 0u);
    EXPECT_EQ(a.cpu_clock, 0);
    EXPECT_EQ(b.sequence, a.sequence + 1);
    EXPECT_GE(a.sequence, 1u);
    EXPECT_FALSE(a.is_current());
}

TEST(CurrentThread, AttachBindsTheCallingThread)
{
    test_runnable_t r;
    r.name = "worker 1";
    struct seen_t {
        const runtime::runnable_t* self = nullptr;
        std::string name;
        std::string kind;
        long tid = 0;
        bool current = false;
        bool clock_readable = false;
    } seen;
    std::thread([&] {
        r.attach();
        seen.self = runtime::runnable_t::self();
        seen.name = runtime::runnable_t::self_name();
        seen.kind = runtime::runnable_t::self_kind();
        seen.tid = ::syscall(SYS_gettid);
        seen.current = r.is_current();
        timespec ts{};
        seen.clock_readable = ::clock_gettime(static_cast<clockid_t>(r.cpu_clock), &ts) == 0;
    }).join();
    EXPECT_EQ(seen.self, &r);
    EXPECT_EQ(seen.name, "worker 1");
    EXPECT_EQ(seen.kind, "tst");
    EXPECT_EQ(r.tid, static_cast<std::uint64_t>(seen.tid));
    EXPECT_EQ(r.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(seen.current);
    EXPECT_TRUE(seen.clock_readable);
    EXPECT_FALSE(r.is_current());
    // The main thread still has no record.
    EXPECT_EQ(runtime::runnable_t::self(), nullptr);
}

} // namespace
