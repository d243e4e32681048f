// Datagram buffers: sharing of the byte vector and the kinds' counters.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "network/udp/socket.hpp"

namespace {

using network::udp::socket;
namespace stat = network::udp::stat;

// Turns the profiling switch on for one test.
struct profiling_on {
    profiling_on() { runtime::profiling = 1; }
    // Sets the switch to 0, not to its former value, so these guards must not be nested.
    ~profiling_on() { runtime::profiling = 0; }
};

// A snapshot of one kind's counters. They are shared by the whole process, so the tests compare
// differences with an earlier snapshot, never absolute values.
struct counts {
    std::uint64_t made, destroyed, bytes;
    template <class Stat> static counts of()
    {
        return {Stat::counters.made.load(), Stat::counters.destroyed.load(), Stat::counters.bytes.load()};
    }
};

TEST(DatagramBuffer, ConstructorsShareTakeOrMakeTheBytes)
{
    auto bytes = std::make_shared<network::ip::vbuffer>(std::vector<std::uint8_t>{1, 2, 3});
    socket::discovery shared(bytes);
    // Two owners, the test and the buffer, show that the vector was shared and not copied.
    EXPECT_EQ(bytes.use_count(), 2);
    EXPECT_EQ(shared.size(), 3u);
    EXPECT_EQ(shared.data(), bytes->data());

    auto moved = bytes;
    socket::output taken(std::move(moved));
    EXPECT_FALSE(moved);
    EXPECT_EQ(taken.data(), bytes->data());

    // A copy shares the vector: a resize through one is seen through both.
    socket::discovery copy(shared);
    copy.resize(1);
    EXPECT_EQ(shared.size(), 1u);
    copy.data()[0] = 9;
    EXPECT_EQ(shared.data()[0], 9);

    EXPECT_EQ(socket::update().size(), 0u);
    socket::input zeros(5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(zeros.data()), 5), std::string(5, '\0'));
    socket::snmp snmp(std::make_shared<network::ip::vbuffer>(2));
    EXPECT_EQ(snmp.size(), 2u);
}

TEST(DatagramBuffer, CountersFollowTheKindWhileProfiling)
{
    const counts before = counts::of<stat::input>();
    const counts other = counts::of<stat::discovery>();
    {
        profiling_on on;
        // A buffer counts as 32 bytes plus its size. The total above the start runs 32 for this
        // empty one, 65 with a one-byte buffer beside it, 64 once that is resized to 0, 32 when it
        // is gone and 0 at the end.
        socket::input empty(0);
        counts now = counts::of<stat::input>();
        EXPECT_EQ(now.made, before.made + 1);
        EXPECT_EQ(now.bytes, before.bytes + 32);
        {
            socket::input one(1);
            EXPECT_EQ(counts::of<stat::input>().bytes, before.bytes + 32 + 33);
            one.resize(0);
            EXPECT_EQ(counts::of<stat::input>().bytes, before.bytes + 64);
        }
        now = counts::of<stat::input>();
        EXPECT_EQ(now.destroyed, before.destroyed + 1);
        EXPECT_EQ(now.bytes, before.bytes + 32);
    }
    // The empty buffer was declared after the guard, so it was destroyed first, with profiling
    // still on.
    const counts after = counts::of<stat::input>();
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.made - after.destroyed, before.made - before.destroyed);
    // Other kinds are untouched.
    EXPECT_EQ(counts::of<stat::discovery>().made, other.made);
}

TEST(DatagramBuffer, SwitchReadOnceWhenMade)
{
    const counts before = counts::of<stat::output>();
    {
        // Made before the guard, so it stays uncounted, its resize included. The copy adds 20 + 32
        // = 52 bytes and is the one destruction counted at the end.
        socket::output quiet(std::size_t{10});
        profiling_on on;
        quiet.resize(20);
        socket::output copy(quiet); // made while profiling: counted
        EXPECT_EQ(counts::of<stat::output>().made, before.made + 1);
        EXPECT_EQ(counts::of<stat::output>().bytes, before.bytes + 20 + 32);
    }
    const counts after = counts::of<stat::output>();
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.destroyed, before.destroyed + 1);
}

TEST(DatagramBuffer, RegisteredKinds)
{
    std::vector<std::pair<std::string, std::size_t>> seen;
    network::udp::register_statistics([&](const char* name, std::size_t size) { seen.emplace_back(name, size); });
    // The comparison covers order as well as content. The sizes equal the 32 bytes that the
    // counters add per buffer, and the snmp kind is not among those registered.
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"socket: input", 32}, {"socket: output", 32}, {"socket: update", 32}, {"socket: discovery", 32}};
    EXPECT_EQ(seen, expected);
}

} // namespace
