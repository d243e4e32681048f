// The serving side over a recording back-end: packet reassembly, version gate, the fourteen
// commands' replies and the error answers.
#include "sftp_fixture.hpp"

#include <network/proto/errors/errors.hpp>
#include <network/proto/sftp/server.hpp>
#include <network/queue/factories.hpp>

#include <runtime/log/exceptions.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace sftp_test;
namespace sftp = network::proto::sftp;

namespace {

// Records the calls; a path or handle text picks a failure: "missing" not found, "unsupported"
// not supported, "broken" a plain error.
class recording_t : public sftp::server_t {
public:
    // A call is recorded only after it got past fail_for, so a refused request leaves this list
    // untouched; tests check both the text and the absence of an entry.
    std::vector<std::string> calls;
    // Number of names readdir hands out before it reports the end. With 25, replies of at most ten
    // names come out as 10, 10 and 5, and a fourth request finds nothing left.
    int entries = 25;

    // Matches the whole text only, so "/a" or "7" passes through. Overrides call it first, before
    // they record or return anything, so that a failing name has no other effect.
    static void fail_for(const std::string& name)
    {
        if (name == "missing")
            sftp::exceptions_namespace::raise_file_not_found("\"%s\" not found", name.c_str());
        // The operation named is "write" whichever override was called, which is why the "close
        // unsupported" case below expects a message about write.
        if (name == "unsupported")
            sftp::exceptions_namespace::raise_not_supported("%s operation is not supported", "write");
        if (name == "broken")
            throw std::runtime_error("disk on fire");
    }

    void close(const std::string& h) override
    {
        fail_for(h);
        calls.push_back("close " + h);
    }
    std::string open(const std::string& p, runtime::file::oflags_t mode, sftp::attributes_t&& a) override
    {
        fail_for(p);
        // Both numbers are printed in decimal: permissions 0644 show up as perm=420. A dash means
        // the request carried no permissions, which is different from permissions of 0.
        calls.push_back("open " + p + " " + std::to_string(mode) +
                        " perm=" + (a.permissions.present ? std::to_string(a.permissions.value) : "-"));
        return "7";
    }
    network::request_queue read(const std::string& h, std::uint64_t offset, std::uint32_t length) override
    {
        fail_for(h);
        calls.push_back("read " + h + " " + std::to_string(offset) + " " + std::to_string(length));
        // The pretend file holds four bytes. A read from offset 4 on returns an empty queue, which
        // the server answers with STATUS 1 (end of file) instead of an empty DATA reply. The
        // requested length is recorded but does not shorten the data.
        if (offset >= 4)
            return {};
        return network::queue::make_cloned_request("data", 4);
    }
    void write(const std::string& h, std::uint64_t offset, const runtime::lstr_t& data) override
    {
        fail_for(h);
        calls.push_back("write " + h + " " + std::to_string(offset) + " " + std::string(data.view()));
    }
    void remove(const std::string& p) override { fail_for(p), calls.push_back("remove " + p); }
    void rename(const std::string& a, const std::string& b) override { calls.push_back("rename " + a + " " + b); }
    std::string opendir(const std::string& p) override
    {
        fail_for(p);
        return "3";
    }
    bool readdir(const std::string& h, sftp::name_t& entry) override
    {
        // Throws on the fourth call, when three names have already been handed over, so that the
        // server is caught with a partly filled reply.
        if (h == "fails-late" && served_ == 3)
            throw std::runtime_error("listing broke");
        // The position belongs to the back-end object, not to the handle, and is never reset.
        // Successive READDIR requests therefore continue the same listing, and no OPENDIR is
        // needed first.
        if (served_ == entries)
            return false;
        entry.filename = "f" + std::to_string(served_++);
        entry.longname = "-rw- " + entry.filename;
        return true;
    }
    void mkdir(const std::string& p, sftp::attributes_t&&) override { calls.push_back("mkdir " + p); }
    void rmdir(const std::string& p) override { calls.push_back("rmdir " + p); }
    void stat(const std::string& p, sftp::attributes_t& a) override
    {
        fail_for(p);
        a.size.set(42);
    }
    // Both this and fstat go through stat, so the three requests give the same size and react to
    // the same failing names.
    void lstat(const std::string& p, sftp::attributes_t& a) override { stat(p, a); }
    void fstat(const std::string& h, sftp::attributes_t& a) override { stat(h, a); }

private:
    int served_ = 0;
};

// Joins a recording back-end to a harness that selects it under the name "FAKE". GoogleTest builds
// a new fixture for each test, so the recorded calls, the listing position and the negotiated
// version start afresh. "OTHER" is there to give the announcement a second name.
struct server_fixture : ::testing::Test {
    server_fixture()
        : backend(std::make_shared<recording_t>()),
          harness({{"FAKE", [this] { return backend; }}, {"OTHER", [] { return std::make_shared<recording_t>(); }}},
                  "FAKE")
    {
    }

    // Negotiates the version, which the layer remembers across bodies, then discards what was sent
    // so far. That includes the back-end announcement made at construction, so a test's next
    // one_reply sees its own answer alone.
    void init(std::uint32_t version = 3)
    {
        harness.send(init_packet(version));
        harness.take_replies();
    }

    // The text of the error that the body raises to the command layer.
    std::string violation(const std::string& packet, const std::vector<std::size_t>& pieces = {})
    {
        // The harness lets exceptions from write and complete pass through, so the text caught
        // here may come from either. A packet that is accepted yields "no error", which cannot
        // match an expected message.
        try {
            harness.send(packet, pieces);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    // Declared before the harness, so it is constructed first and destroyed last; the "FAKE"
    // factory reads this member through the captured fixture pointer.
    std::shared_ptr<recording_t> backend;
    harness_t harness;
};

TEST_F(server_fixture, AnnouncesBackEndsInNameOrder)
{
    // The announcement is already there although no packet has been sent: constructing the layer
    // is enough to produce it.
    ASSERT_EQ(harness.commands.size(), 1u);
    EXPECT_EQ(harness.commands[0], "SFTPVFSLIST FAKE OTHER\r\n");
}

TEST_F(server_fixture, VersionNegotiation)
{
    harness.send(init_packet(6));
    // The answer is the lower of the client's version and 3: 6 gives 3, and 2 further down gives
    // 2. The nine bytes are length 5, type 2 and the version; the explicit size is needed because
    // the literal contains NUL bytes. The announcement does not disturb one_reply, which skips
    // commands that do not begin with "SFTP " and its space.
    EXPECT_EQ(harness.one_reply().bytes, std::string("\0\0\0\5\2\0\0\0\3", 9));
    // Extension pairs are read to the end of the packet; the reply carries none.
    harness.send(bytes_t().u32(3).str("a@x").str("1").str("b@x").str("").packet(1), {2, 3, 7});
    EXPECT_EQ(harness.one_reply().bytes, std::string("\0\0\0\5\2\0\0\0\3", 9));
    harness.send(init_packet(2));
    EXPECT_EQ(harness.one_reply().bytes, std::string("\0\0\0\5\2\0\0\0\2", 9));
    // Version 2 is answered but does not open the gate: the OPEN that follows is refused. It also
    // shows that a later INIT replaces the version agreed before, since 3 was in force until the
    // previous packet.
    EXPECT_EQ(violation(bytes_t().u32(1).str("x").u32(1).u32(0).packet(3)), "unexpected packet type #3 for version #2");
}

TEST_F(server_fixture, FramingViolationsReachTheCommandLayer)
{
    struct case_t {
        const char* name;
        std::string packet;
        std::vector<std::size_t> pieces;
        std::string error;
    };
    // Must run before init(). Version #0 in the message is the state before any INIT was received.
    const std::vector<case_t> before_init = {
        {"open before init",
         bytes_t().u32(1).str("x").u32(1).u32(0).packet(3),
         {},
         "unexpected packet type #3 for version #0"},
    };
    for (const auto& c : before_init)
        EXPECT_EQ(violation(c.packet, c.pieces), c.error) << c.name;
    init();
    // Some sizes are altered by hand. In "string past the packet end" the length becomes 7: one
    // type byte, four of id and two of the string's four count bytes. With length 0x14, 11 bytes
    // remain after type, id and count, far below the claimed 0x7fffffff. The cut at 9 bytes stops
    // right after the id of a packet whose length says 10 bytes follow the length field, so
    // complete() finds it unfinished.
    const std::vector<case_t> cases = {
        {"realpath", bytes_t().u32(1).str(".").packet(16), {}, "unexpected packet type #16"},
        {"reply type", bytes_t().u32(1).packet(101), {}, "unexpected packet type #101"},
        {"close with 4 extra bytes",
         bytes_t().u32(1).str("3").u32(0).packet(4),
         {},
         "unexpected data after command at #4"},
        {"close without id", std::string("\0\0\0\1\4", 5), {}, "unexpected end of packet #4"},
        {"string past the packet end",
         bytes_t().u32(1).str("abcdef").packet(4).replace(3, 1, "\x07"),
         {},
         "unexpected end of packet #4"},
        {"length 0", std::string("\0\0\0\0", 4), {}, "packet of length 0 has no type"},
        {"empty body", "", {}, "assertion failed: command_ && \"SFTP command handler not set\""},
        {"string count past the packet end, its bytes still to come",
         bytes_t().u32(1).u32(0x7fffffff).packet(4).replace(0, 4, std::string("\0\0\0\x14", 4)),
         {},
         "unexpected end of packet #4"},
        {"uint64 past the packet end", bytes_t().u32(1).str("3").u32(0).packet(5), {}, "unexpected end of packet #5"},
        {"body ends inside the packet",
         bytes_t().u32(1).str("3").packet(4).substr(0, 9),
         {},
         "assertion failed: !current_length_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(violation(c.packet, c.pieces), c.error) << c.name;
    // A framing violation is raised to the caller and not answered as well; had one of the cases
    // after init() also produced a STATUS packet, it would still be waiting here.
    EXPECT_TRUE(harness.take_replies().empty());
}

TEST_F(server_fixture, UnknownBackEnd)
{
    // A name holding a NUL byte is refused whole, and shown whole.
    for (const auto& [name, expected] : {std::pair<std::string, std::string>{"NOPE", "Unknown VFS \"NOPE\" requested"},
                                         {std::string("FAKE\0", 5), "Unknown VFS \"FAKE\\0\" requested"}}) {
        // The harness fixes its back-end name at construction, so each name needs its own.
        // Construction stays outside the try block: the unknown name is reported when a body is
        // sent. The five-byte name would equal "FAKE" if it were compared as a C string.
        harness_t other({{"FAKE", [this] { return backend; }}}, name);
        try {
            other.send(init_packet());
            // Records the failure without leaving the function, so the second name is still tried.
            ADD_FAILURE() << "no error";
        } catch (const network::proto::exceptions_namespace::sftp_error::shell& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST_F(server_fixture, PacketsInAnyPiecesGiveTheSameReplies)
{
    init();
    // The packet is 31 bytes: length at 0, type at 4, id at 5, string count at 9, handle at 13,
    // offset at 19 and read length at 27. A first piece of 11 bytes thus ends halfway through the
    // count.
    const std::string packet = bytes_t().u32(9).str("handle").u64(0).u32(100).packet(5);
    std::string expected;
    harness.send(packet);
    expected = harness.one_reply().bytes;
    // Length bytes split 1 + 3, a split inside the string's count, every byte alone.
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{1, 3}, {11}, {0, 5, 0, 2}, std::vector<std::size_t>(packet.size(), 1)}) {
        // Zero-sized entries reach the writer as empty writes, which must neither finish nor
        // disturb a field. Whatever the listed sizes do not cover goes out as one last piece.
        harness.send(packet, pieces);
        EXPECT_EQ(harness.one_reply().bytes, expected);
    }
    // Bytes after the packet are dropped.
    harness.send(packet + "trailing");
    EXPECT_EQ(harness.one_reply().bytes, expected);
    // The comparisons above only show that the replies agree with each other; this one pins the
    // reply itself to a DATA packet with the request's id.
    EXPECT_EQ(expected, bytes_t().u32(9).str("data").packet(103));
}

TEST_F(server_fixture, RequestsAndTheirReplies)
{
    init();
    struct case_t {
        const char* name;
        std::string packet;
        std::uint8_t type;
        std::uint32_t status; // for STATUS replies
        std::string message;  // STATUS message or HANDLE text
        std::string call;     // the back-end call recorded, "" for none
    };
    // OPEN's pflags are translated, not passed on: 0x01 arrives as mode 8, and 0x3b, which is each
    // defined bit except append (0x04), as 71. Flag 0x08 alone has neither the read nor the write
    // bit and is refused. An attribute flag of 4 announces the permissions field. A write of 0
    // bytes succeeds without calling the back-end. In "write past its packet" the bytes "abc" lie
    // beyond the packet's length and do not count towards the 100.
    const std::vector<case_t> cases = {
        {"open read", bytes_t().u32(1).str("/a").u32(0x01).u32(0).packet(3), 102, 0, "7", "open /a 8 perm=-"},
        {"open all bits", bytes_t().u32(2).str("/a").u32(0x3b).u32(4).u32(0644).packet(3), 102, 0, "7",
         "open /a 71 perm=420"},
        {"open append", bytes_t().u32(3).str("/a").u32(0x05).u32(0).packet(3), 101, 8, "O_APPEND not supported", ""},
        {"open no access bit", bytes_t().u32(4).str("/a").u32(0x08).u32(0).packet(3), 101, 4,
         "invalid access mode in #8 pflags", ""},
        {"open missing", bytes_t().u32(5).str("missing").u32(1).u32(0).packet(3), 101, 2, "\"missing\" not found", ""},
        {"close", bytes_t().u32(6).str("7").packet(4), 101, 0, "", "close 7"},
        {"close unsupported", bytes_t().u32(7).str("unsupported").packet(4), 101, 8, "write operation is not supported",
         ""},
        {"close broken", bytes_t().u32(8).str("broken").packet(4), 101, 4, "disk on fire", ""},
        {"read at the end", bytes_t().u32(9).str("7").u64(4).u32(10).packet(5), 101, 1, "", "read 7 4 10"},
        {"write of 0 bytes", bytes_t().u32(10).str("7").u64(0).str("").packet(6), 101, 0, "", ""},
        {"write past its packet", bytes_t().u32(11).str("7").u64(0).u32(100).packet(6) + "abc", 101, 4,
         "WRITE data of 100 bytes runs past the end of its packet (0 bytes left)", ""},
        {"write failing", bytes_t().u32(12).str("broken").u64(0).str("xy").packet(6), 101, 4, "disk on fire", ""},
        {"remove", bytes_t().u32(13).str("/r").packet(13), 101, 0, "", "remove /r"},
        {"rename", bytes_t().u32(14).str("/a").str("/b").packet(18), 101, 0, "", "rename /a /b"},
        {"mkdir", bytes_t().u32(15).str("/d").u32(0x80000000u).u32(0).packet(14), 101, 0, "", "mkdir /d"},
        {"rmdir", bytes_t().u32(16).str("/d").packet(15), 101, 0, "", "rmdir /d"},
        {"opendir", bytes_t().u32(17).str("/").packet(11), 102, 0, "3", ""},
        {"stat missing", bytes_t().u32(18).str("missing").packet(17), 101, 2, "\"missing\" not found", ""},
    };
    // A fixed seed makes the pieces the same on each run with the same standard library, so a
    // failure caused by one particular split can be repeated.
    std::mt19937 random(43);
    for (const auto& c : cases) {
        // Without this, a case that expects no call would see the last call of the case before it.
        backend->calls.clear();
        harness.send_random(c.packet, random);
        const reply_t reply = harness.one_reply();
        EXPECT_EQ(reply.type(), c.type) << c.name;
        // The id sits at byte 5 in requests and replies alike, after four length bytes and the
        // type. Clients match answers by it, so it has to come back unchanged, in failures too.
        EXPECT_EQ(reply.id(), be32(c.packet, 5)) << c.name;
        // A STATUS reply has the message text at byte 17: length 4, type 1, id 4, code 4 and
        // message count 4. What follows the text is the language tag. Otherwise the expected reply
        // is a HANDLE, whose text is compared with the same case field.
        if (c.type == 101) {
            EXPECT_EQ(reply.status(), c.status) << c.name;
            EXPECT_EQ(reply.message(), c.message) << c.name;
            // The language tag follows the message.
            EXPECT_EQ(reply.bytes.substr(17 + c.message.size()), std::string("\0\0\0\2en", 6)) << c.name;
        } else {
            EXPECT_EQ(reply.handle(), c.message) << c.name;
        }
        EXPECT_EQ(backend->calls.empty() ? "" : backend->calls.back(), c.call) << c.name;
    }
}

TEST_F(server_fixture, WriteDataGoesToTheBackEndPieceByPiece)
{
    init();
    // The packet is 36 bytes, 26 of them before the data. The first piece of 29 bytes therefore
    // carries "abc", the next "defg", and the remainder "hij".
    const std::string packet = bytes_t().u32(5).str("7").u64(100).str("abcdefghij").packet(6);
    // Header and 3 data bytes, 4 more, the last 3.
    harness.send(packet, {packet.size() - 7, 4});
    // Data is passed on as it arrives, with the offset moved by what went before: 100, then 100 +
    // 3, then 103 + 4. A server that collected the data first would show a single call.
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"write 7 100 abc", "write 7 103 defg", "write 7 107 hij"}));
    // Three back-end writes still make one request, so one_reply also checks that there is a
    // single STATUS.
    const reply_t reply = harness.one_reply();
    EXPECT_EQ(reply.status(), 0u);
    EXPECT_EQ(reply.id(), 5u);
}

TEST_F(server_fixture, ReaddirBundlesTenEntriesPerReply)
{
    init();
    std::vector<std::uint32_t> counts;
    for (int i = 0; i < 4; ++i) {
        harness.send(bytes_t().u32(20 + i).str("3").packet(12));
        const reply_t r = harness.one_reply();
        // Adding 1000 keeps status codes apart from name counts in one list: 1001 is STATUS 1, end
        // of file. The third reply is short because the back-end ran out, and the end is reported
        // only to the request after it.
        counts.push_back(r.type() == 104 ? r.count() : 1000 + r.status());
    }
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{10, 10, 5, 1001}));
}

TEST_F(server_fixture, ReaddirFailingLateAnswersTheFailureAlone)
{
    init();
    // Three names were read before the fourth call throws. They must not go out in a NAME reply of
    // their own, because the request may have one answer only.
    harness.send(bytes_t().u32(30).str("fails-late").packet(12));
    const reply_t r = harness.one_reply();
    EXPECT_EQ(r.type(), 101);
    EXPECT_EQ(r.status(), 4u);
    EXPECT_EQ(r.message(), "listing broke");
}

TEST_F(server_fixture, StatRepliesCarryTheFilledAttributes)
{
    init();
    // LSTAT is 7, FSTAT 8 and STAT 17; the type is used as the id too, which gives each request a
    // different one. In the reply, attribute flag 1 says that a size follows and that no other
    // field does.
    for (std::uint8_t type : {7, 8, 17}) {
        harness.send(bytes_t().u32(type).str("/x").packet(type));
        EXPECT_EQ(harness.one_reply().bytes, bytes_t().u32(type).u32(1).u64(42).packet(105));
    }
}

// A string whose count cannot fit its packet fails as soon as the count is read, and no piece
// makes the writer hold more than the rest of its packet: bytes beyond it are dropped.
TEST_F(server_fixture, NothingBeyondThePacketIsHeld)
{
    init();
    // A 20-byte STAT packet whose path claims 0x7fffffff bytes: the first piece fails.
    auto claiming = harness.body();
    const std::string header = bytes_t().u32(1).u32(0x7fffffff).packet(17).replace(0, 4, std::string("\0\0\0\x14", 4));
    try {
        claiming->write(header.data(), header.size());
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "unexpected end of packet #17");
    }

    // A packet split inside its path, then the rest of it with 32 MiB after it in one piece.
    const std::string packet = bytes_t().u32(2).str("/some/path").packet(17);
    std::string tail = packet.substr(12);
    tail.resize(tail.size() + (32u << 20), 'x');
    // Taken after the tail was built, so the test's own 32 MiB are part of the baseline and only
    // growth inside the writer is measured.
    const std::uint64_t before = resident_bytes();
    auto writer = harness.body();
    writer->write(packet.data(), 12);
    writer->write(tail.data(), tail.size());
    // Measured before complete(), while the writer is alive and would still own whatever it had
    // kept. The limit of 8 MiB leaves room for allocator noise yet is far below the 32 MiB
    // offered.
    EXPECT_LT(resident_bytes() - before, 8u << 20);
    writer->complete();
    const reply_t reply = harness.one_reply();
    EXPECT_EQ(reply.type(), 105);
    EXPECT_EQ(reply.id(), 2u);
}

// Extension pairs of an ATTRS structure are kept up to a bound of count and bytes; beyond it the
// request is answered with a failure at once, the rest of its body is dropped unread and the
// connection goes on.
TEST_F(server_fixture, ExtensionPairsAreBounded)
{
    init();
    // Builds an OPEN for reading whose attribute flags hold only the extension bit, followed by
    // pairs named n0, n1 and so on, each with the same data.
    auto open_with = [](std::uint32_t id, std::uint32_t pairs, const std::string& data) {
        bytes_t b;
        b.u32(id).str("/a").u32(0x01).u32(0x80000000u).u32(pairs);
        for (std::uint32_t i = 0; i < pairs; ++i)
            b.str("n" + std::to_string(i)).str(data);
        return b.packet(3);
    };
    struct case_t {
        const char* name;
        std::string packet;
        std::uint8_t type;
        std::string message; // STATUS message or HANDLE text
    };
    // The byte bound covers names and data, not their count fields. Two pairs of 2 + 32766 bytes
    // make exactly 65536 and pass; two of 2 + 32768 make 65540 and are refused. Both bounds are
    // inclusive, as the 64 pairs show.
    const std::vector<case_t> cases = {
        {"64 pairs", open_with(1, 64, "d"), 102, "7"},
        {"65 pairs", open_with(2, 65, "d"), 101, "65 extension pairs are more than the 64 allowed"},
        {"64 KiB in all", open_with(3, 2, std::string(32 * 1024 - 2, 'd')), 102, "7"},
        {"more than 64 KiB in all", open_with(4, 2, std::string(32 * 1024, 'd')), 101,
         "extension pairs of more than 65536 bytes"},
    };
    for (const auto& c : cases) {
        backend->calls.clear();
        harness.send(c.packet);
        const reply_t reply = harness.one_reply();
        EXPECT_EQ(reply.type(), c.type) << c.name;
        EXPECT_EQ(reply.id(), be32(c.packet, 5)) << c.name;
        EXPECT_EQ(c.type == 101 ? reply.message() : reply.handle(), c.message) << c.name;
        // An accepted OPEN reaches the back-end once; a refused one must not reach it at all.
        EXPECT_EQ(backend->calls.size(), c.type == 101 ? 0u : 1u) << c.name;
    }

    // A pair whose data claims 128 MiB: answered when its count arrives; the 32 MiB that follow
    // are dropped, not kept.
    bytes_t head;
    head.u32(5).str("/a").u32(0x01).u32(0x80000000u).u32(1).str("n").u32(128u << 20);
    std::string header = head.packet(3);
    // The length is raised by the claimed 128 MiB, so the data would fit its packet. Otherwise the
    // request would fail as a framing violation instead of meeting the bound on pairs.
    header.replace(0, 4, bytes_t().u32(static_cast<std::uint32_t>(header.size() - 4 + (128u << 20))).data);
    const std::string body(32u << 20, 'd');
    const std::uint64_t before = resident_bytes();
    auto writer = harness.body();
    writer->write(header.data(), header.size());
    // Read before any data byte is written and before complete(): the refusal is triggered by the
    // count alone.
    const reply_t refused = harness.one_reply();
    EXPECT_EQ(refused.status(), 4u);
    EXPECT_EQ(refused.message(), "extension pairs of more than 65536 bytes");
    for (std::size_t at = 0; at < body.size(); at += 65536)
        writer->write(body.data() + at, 65536);
    // Only 32 of the claimed 128 MiB were sent, yet this does not raise the unfinished-packet
    // assertion seen in the framing test, because the request was already answered and its
    // remainder is being dropped.
    writer->complete();
    EXPECT_LT(resident_bytes() - before, 8u << 20);
    EXPECT_TRUE(harness.take_replies().empty());
    // A new body on the same layer, without another INIT, is served normally: the refusal ended
    // one request and left the negotiated version in place.
    harness.send(bytes_t().u32(6).str("/x").packet(17));
    EXPECT_EQ(harness.one_reply().type(), 105);
}

} // namespace
