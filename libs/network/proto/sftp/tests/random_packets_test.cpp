// Random packets in random pieces against REAL on a scratch directory: every body ends in a reply or
// in an error for the command layer (a violation of that connection), never in a crash. Run it
// under AddressSanitizer and UBSan too (AGENT_SANITIZE=1).
#include "sftp_fixture.hpp"

#include <network/proto/sftp/vfs/real.hpp>

#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

using namespace sftp_test;
namespace sftp = network::proto::sftp;

namespace {

// The length is drawn first, from 0 to max inclusive, then one draw is spent per byte, so a result
// can be empty and can hold a NUL, a slash or bytes that are not text.
std::string random_text(std::mt19937& random, std::size_t max)
{
    std::string s(std::uniform_int_distribution<std::size_t>(0, max)(random), '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

// A request of a random type whose fields are mostly well formed.
std::string random_packet(std::mt19937& random)
{
    static const std::vector<std::string> paths = {"/t/a", "/t/d/x", "/", "/t", "/t/../..", "/t/d", "", "/t/l"};
    // Gives 0 to n - 1, so n must be at least 1: with 0 the upper bound would wrap round.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    auto path = [&] { return pick(5) == 0 ? random_text(random, 12) : paths[pick(paths.size())]; };
    // Four in five are decimal numbers from 0 to 65, the form of a real handle; the rest are up to
    // four random bytes.
    auto handle = [&] { return pick(5) == 0 ? random_text(random, 4) : std::to_string(pick(66)); };
    static const std::uint8_t types[] = {1, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 17, 18, 2, 9, 16, 101, 0, 255};
    const std::uint8_t type = types[pick(sizeof types)];
    bytes_t b;
    if (type == 1) {
        // INIT carries a version and no request id, which is why it stays out of the branch below.
        b.u32(static_cast<std::uint32_t>(pick(8)));
    } else {
        b.u32(static_cast<std::uint32_t>(random()));
        switch (type) {
        case 3:
            b.str(path())
                .u32(static_cast<std::uint32_t>(pick(64)))
                .u32(static_cast<std::uint32_t>(random() & 0x8000000f));
            break;
        case 5:
            b.str(handle()).u64(pick(3) == 0 ? random() : pick(100)).u32(static_cast<std::uint32_t>(random()));
            break;
        case 6: {
            const std::string data = random_text(random, 50);
            b.str(handle()).u64(pick(100)).str(data);
            break;
        }
        case 14:
            // The one word after the flags fits only if they come out as 4, permissions alone;
            // other flags promise more fields or fewer.
            b.str(path()).u32(static_cast<std::uint32_t>(random() & 0x8000000f)).u32(0777);
            break;
        case 18:
            b.str(path()).str(path());
            break;
        case 4:
        case 8:
        case 12:
            b.str(handle());
            break;
        default:
            b.str(path());
            break;
        }
    }
    std::string packet = b.packet(type);
    // Damage some: cut, extend, or change the length field.
    switch (pick(6)) {
    case 0:
        packet.resize(pick(packet.size() + 1));
        break;
    case 1:
        packet += random_text(random, 8);
        break;
    case 2:
        // The length is big-endian, so this replaces its lowest byte and moves the announced end
        // by at most 255 bytes.
        packet[3] = static_cast<char>(random());
        break;
    default:
        break;
    }
    return packet;
}

TEST(RandomPackets, EndInARepliesOrAViolationNeverACrash)
{
    test_support::temp_dir_t dir("sftp-random");
    sftp::vfs::impl::real_t::clear_roots();
    sftp::vfs::impl::real_t::add_root("t", dir.path(), "test");
    harness_t harness({{sftp::vfs::ctor_real()}}, "REAL");
    // The fixed seed makes a failing run repeatable.
    std::mt19937 random(20261216);
    std::size_t replies = 0;
    std::size_t violations = 0;
    for (int i = 0; i < 4000; ++i) {
        if (i % 50 == 0) {
            harness.send(init_packet());
            harness.take_replies();
        }
        try {
            harness.send_random(random_packet(random), random);
        } catch (const std::exception&) {
            ++violations;
        }
        // Replies are collected after a violation too: what was sent before it must still be whole
        // packets.
        for (const auto& r : harness.take_replies()) {
            // Four bytes of length and one of type are the least a reply can have; be32 below
            // relies on the first four.
            ASSERT_GE(r.bytes.size(), 5u);
            EXPECT_EQ(be32(r.bytes, 0), r.bytes.size() - 4);
            ++replies;
        }
    }
    // These floors keep the test from passing when nearly everything is answered, or nearly
    // everything is refused.
    EXPECT_GT(replies, 1000u);
    EXPECT_GT(violations, 100u);
    sftp::vfs::impl::real_t::clear_roots();
}

} // namespace
