// The command parser: commands, descriptors and bodies, its violations with their texts, and the
// same events however the stream is cut.
#include "parser_fixture.hpp"

#include <crypto/crypto_test_support.hpp>
#include <test_support/runtime_log.hpp>

#include <network/proto/cmd/body_writer.hpp>
#include <network/proto/errors/errors.hpp>
#include <runtime/log/exceptions.hpp>

#include <gtest/gtest.h>

#include <random>
#include <utility>

using network::proto::cmd_parser;
using parser_test::bench_t;
using strings = std::vector<std::string>;

namespace {

// The text of the internal_parser_violation that feeding raises; "no violation" without one.
std::string violation_of(bench_t& bench, const std::string& bytes)
{
    try {
        // Only a parser violation is turned into text; an exception of another kind passes through
        // and fails the calling test.
        bench.feed(bytes);
    } catch (const network::proto::exceptions_namespace::internal_parser_violation::shell& e) {
        return e.what();
    }
    return "no violation";
}

// Several commands with and without bodies, one of them with a body that holds CR LF.
const std::string recorded_stream = "0 PING\r\n"
                                    "1 DATA T10 a%Sb c\r\n0123456789\r\n"
                                    "2  NOOP   x  \r\n"
                                    "3 DATA N p\r\n"
                                    "4 FILE t0x4\r\n\r\n\r\n\r\n"
                                    "5 DATA T0\r\n\r\n"
                                    "6 PING T5 y\r\n";

// Three events per command. The header shows parameters trimmed but still quoted, as in a%Sb. DATA
// and FILE take a descriptor: T10 announces ten bytes, t0x4 is read as 4, and N means no body,
// shown as "-". PING is not among the names with a body, so its T5 stays an ordinary parameter.
const strings recorded_events = {
    "name PING", "header 0 - <>",         "complete 0 - <> []",
    "name DATA", "header 1 T10 <a%Sb c>", "complete 1 T10 <a%Sb c> [0123456789]",
    "name NOOP", "header 2 - <x>",        "complete 2 - <x> []",
    "name DATA", "header 3 - <p>",        "complete 3 - <p> []",
    "name FILE", "header 4 T4 <>",        "complete 4 T4 <> [\r\n\r\n]",
    "name DATA", "header 5 T0 <>",        "complete 5 T0 <> []",
    "name PING", "header 6 - <T5 y>",     "complete 6 - <T5 y> []",
};

} // namespace

TEST(CmdParser, RecordedStreamGivesTheSameEventsHoweverItIsCut)
{
    {
        bench_t whole;
        whole.feed(recorded_stream);
        EXPECT_EQ(whole.recorder->without_progress(), recorded_events);
        // Commands 0 to 6 each raised the counter by one, leaving it at the next expected number.
        EXPECT_EQ(whole.owner.counter, 7u);
    }
    {
        bench_t bytes;
        // Single bytes cut through every number, descriptor, body and CR LF pair.
        for (char c : recorded_stream)
            bytes.feed(std::string(1, c));
        EXPECT_EQ(bytes.recorder->without_progress(), recorded_events);
    }
    // Both pieces are non-empty at every cut. They are temporaries gone after their feed, so
    // whatever the parser needs from the first piece it must have kept itself.
    for (std::size_t cut = 1; cut < recorded_stream.size(); ++cut) {
        bench_t split;
        split.feed(recorded_stream.substr(0, cut));
        split.feed(recorded_stream.substr(cut));
        ASSERT_EQ(split.recorder->without_progress(), recorded_events) << "cut at " << cut;
    }
}

// An owner that holds its input stops the feed before the first byte of the next command, never
// inside one, whatever the blocks; fed again from there, the parser gives the same events as the
// stream fed whole.
TEST(CmdParser, HeldInputStopsBeforeACommandAndGoesOnFromThere)
{
    // The last cut equals the stream's length, so the case of everything arriving in one block is
    // covered too.
    for (std::size_t cut = 1; cut <= recorded_stream.size(); ++cut) {
        bench_t bench;
        // Held after each complete command: each feed from a command's start takes one command.
        bench.recorder->on_complete = [&] { bench.owner.hold = true; };
        // Bytes that the parser has not yet taken. New blocks are appended behind them, so the
        // next feed starts exactly where the last one stopped.
        std::string waiting;
        std::size_t stops = 0;
        for (std::size_t at = 0; at < recorded_stream.size(); at += cut) {
            waiting += recorded_stream.substr(at, cut);
            for (;;) {
                // feed returns how many bytes it took. The remainder must be offered again from
                // its first byte, or part of the next command would be lost.
                waiting.erase(0, bench.parser.feed(waiting.data(), waiting.size()));
                if (waiting.empty())
                    break;
                // Bytes may be left over only because of a hold. These asserts also end the loop,
                // which would otherwise spin if feed stopped for another reason.
                ASSERT_TRUE(bench.owner.hold) << cut;
                // An empty keyword shows that the parser stands between commands.
                ASSERT_EQ(bench.parser.keyword(), "") << cut;
                bench.owner.hold = false;
                ++stops;
            }
        }
        // Every command but the first waited for the owner.
        EXPECT_EQ(stops, 6u) << cut;
        EXPECT_EQ(bench.recorder->without_progress(), recorded_events) << cut;
    }
    // Asked once per command, not per byte.
    bench_t bench;
    bench.feed(recorded_stream);
    EXPECT_EQ(bench.owner.hold_questions, 7u);
    bench_t held;
    held.owner.hold = true;
    // Held from the start, feed takes nothing and reports 0, so the caller still owns the entire
    // stream.
    EXPECT_EQ(held.parser.feed(recorded_stream.data(), recorded_stream.size()), 0u);
    EXPECT_TRUE(held.recorder->events.empty());
}

TEST(CmdParser, BodyInBlocksGivesOneProgressPerBlockAndOneComplete)
{
    bench_t bench;
    bench.feed("0 DATA T6\r\nab");
    bench.feed("cd");
    // The last block also carries the CR LF, yet it gives one progress line for its two body
    // bytes; completion follows once the line end is seen.
    bench.feed("ef\r\n");
    EXPECT_EQ(bench.recorder->events,
              (strings{"name DATA", "header 0 T6 <>", "progress 6/2", "progress 6/4", "progress 6/6",
                       "complete 0 T6 <> [abcdef]"}));
}

TEST(CmdParser, LineOfACommandWaitingForItsBodyOutlivesItsBlock)
{
    test_support::log_capture_t log("TextProtocol:TRACE3");
    bench_t bench;
    // The block ends one byte into a two-byte body, so the header line has to be remembered until
    // the next feed.
    std::string block = "0 DATA T2 a%Sb c\r\nx";
    bench.feed(block);
    // Overwriting the characters at the same length makes a view into the old block read '#',
    // which would show up in the completion event or in the trace.
    block.assign(block.size(), '#');
    bench.feed("y\r\n");
    EXPECT_EQ(
        bench.recorder->events,
        (strings{"name DATA", "header 0 T2 <a%Sb c>", "progress 2/1", "progress 2/2", "complete 0 T2 <a%Sb c> [xy]"}));
    EXPECT_TRUE(log.contains("tcp://test: rcv <0 DATA T2 a%Sb c>"));
}

TEST(CmdParser, SequenceNumbers)
{
    bench_t bench;
    bench.feed("0 PING\r\n1 PING\r\n");
    EXPECT_EQ(bench.owner.counter, 2u);
    // After 0 and 1 the counter stands at 2, so a repeated 0 is refused. The message quotes the
    // rest of the line with its end shown as %L.
    EXPECT_EQ(violation_of(bench, "0 PING\r\n"), "invalid sequence number 0, must be 2 (rest: 'PING%L')");

    bench_t split;
    // The number 123 is split between two blocks and must be joined before it is compared with the
    // counter.
    split.owner.counter = 123;
    split.feed("12");
    split.feed("3 NOOP\r\n");
    EXPECT_EQ(split.recorder->events.back(), "complete 123 - <> []");

    bench_t octal;
    // A leading zero makes the number octal, so 010 matches the expected 8.
    octal.owner.counter = 8;
    octal.feed("010 PING\r\n");
    EXPECT_EQ(octal.owner.counter, 9u);
}

TEST(CmdParser, ViolationsNameTheirCause)
{
    // The inputs sit at the edges of the rules: 4294967296 is one above the largest 32-bit number,
    // 67108865 is one byte above 64 MiB, and 18446744073709551615 is the largest 64-bit value,
    // where adding to the length would wrap. A lone CR is refused both after a command line and
    // after a body.
    const struct {
        std::string bytes, text;
    } cases[] = {
        {" PING\r\n",
         "unable to convert sequence number \"\" to number (rest: 'PING%L') because of scanned number empty"},
        {"1 PING\r\n", "invalid sequence number 1, must be 0 (rest: 'PING%L')"},
        {"12a", "unable to convert part of sequence number \"12a\" to uint because of "},
        {"4294967296 PING\r\n", "unable to convert sequence number \"4294967296\" to number (rest: 'PING%L')"},
        {"0 PING\rx", "unable to find \\n symbol after \\r after \"\" command"},
        {"0 PING\r\r\n", "unable to find \\n symbol after \\r after \"\" command"},
        {"0 \r\n", "command name not found"},
        {"0 DATA T3\r\nabcx", "unable to find \\r after command \"DATA\" body"},
        {"0 DATA T3\r\nabc\rx", "unable to find \\n after \\r after command \"DATA\" body"},
        {"0 DATA T67108865\r\n", "command body exceed maximum body size"},
        {"0 DATA T18446744073709551615\r\n", "command body exceed maximum body size"},
    };
    for (const auto& c : cases) {
        bench_t bench;
        const std::string text = violation_of(bench, c.bytes);
        // Only the beginning is compared, because some messages go on with the text of their
        // cause.
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << "input " << c.bytes;
    }
}

TEST(CmdParser, HeaderAndMemoryBodyLimits)
{
    const std::size_t limit = cmd_parser::max_header_size;
    {
        bench_t bench(false);
        // "PING " takes five bytes, so the line is exactly the limit and must pass. It comes in
        // two halves to show that the count runs across blocks, and that the CR LF is not part of
        // it.
        std::string line = "PING " + std::string(limit - 5, 'a');
        bench.feed(line.substr(0, limit / 2));
        bench.feed(line.substr(limit / 2) + "\r\n");
        EXPECT_EQ(bench.recorder->events.front(), "name PING");
    }
    {
        bench_t bench(false);
        // One letter more makes limit + 1 bytes, refused without waiting for a line end.
        EXPECT_EQ(violation_of(bench, "PING " + std::string(limit - 4, 'a')),
                  "command header exceed maximum header size");
    }
    {
        // Leading zeros of a sequence number count against the same limit.
        bench_t bench;
        EXPECT_EQ(violation_of(bench, std::string(limit + 1, '0')), "command header exceed maximum header size");
    }
    {
        bench_t bench;
        // 67108864 bytes is the largest body kept in memory. Two bytes are enough here, since the
        // length is judged when the header is read.
        EXPECT_EQ(violation_of(bench, "0 DATA T67108864\r\nxy"), "no violation");
    }
    {
        // A writer set by the header step takes any length.
        bench_t bench;
        // The header event comes before the first body byte is stored, which is the moment to
        // choose a writer. The length used below is the one refused without a writer.
        bench.recorder->on_header = [&] {
            struct sink_t : network::proto::body_writer_iface {
                void write(const void*, std::uint64_t) override {}
            };
            bench.parser.set_body_writer(std::make_shared<sink_t>());
        };
        EXPECT_EQ(violation_of(bench, "0 DATA T67108865\r\nxyz"), "no violation");
        EXPECT_EQ(bench.recorder->events.back(), "progress 67108865/3");
    }
}

// A sequence number of a million leading zeros is read once (in blocks, as the socket gives them),
// keeps its value, and a violation quotes it cut, with its length; bytes a log would misread are
// escaped.
TEST(CmdParser, LongSequenceNumbersAndPeerBytesInViolations)
{
    // 1 << 20 is 1048576 zeros, fed as 1024 blocks of 1024 bytes.
    const std::string zeros(1u << 20, '0');
    const auto fed = [&](bench_t& bench, const std::string& tail) {
        try {
            for (std::size_t at = 0; at < zeros.size(); at += 1024)
                bench.feed(zeros.substr(at, 1024));
            bench.feed(tail);
        } catch (const network::proto::exceptions_namespace::internal_parser_violation::shell& e) {
            return std::string(e.what());
        }
        return std::string("no violation");
    };
    {
        bench_t bench;
        // The zeros and the digit 1 make 1048577 bytes, of which the message quotes the first 256.
        EXPECT_EQ(fed(bench, "1 PING\r\n"),
                  "invalid sequence number " + std::string(256, '0') +
                      "... (1048577 bytes), must be 0 (rest: 'PING%L')");
    }
    {
        bench_t bench;
        // The zeros followed by 10 are still octal, so the value is 8 however long the number is.
        bench.owner.counter = 8;
        EXPECT_EQ(fed(bench, "10 PING\r\n"), "no violation");
        EXPECT_EQ(bench.owner.counter, 9u);
    }
    {
        bench_t bench;
        const std::string text = fed(bench, "9x");
        EXPECT_LT(text.size(), 1024u);
        // The count includes both 9 and x, the byte that broke the number.
        EXPECT_NE(text.find("... (1048578 bytes)"), std::string::npos) << text;
    }
    bench_t bench;
    const std::string escaped = "unable to convert part of sequence number \"\\xFF\\x0A\" to uint";
    EXPECT_EQ(violation_of(bench, "\xff\n").substr(0, escaped.size()), escaped);
}

TEST(CmdParser, DataDescriptors)
{
    test_support::log_capture_t log("TextProtocol:WARNING");
    // N and n are removed from the parameters and mean no body. A malformed descriptor such as Tx
    // stays a parameter, and the command goes on without a body but with a warning. A null warning
    // means that the log is not looked at for that row.
    const struct {
        std::string line, header;
        const char* warning;
    } cases[] = {
        {"DATA N a", "header 0 - <a>", nullptr},
        {"DATA n", "header 0 - <>", nullptr},
        {"DATA Tx a", "header 0 - <Tx a>", "tcp://test: command DATA data descriptor \"Tx\" is invalid"},
        {"DATA T", "header 0 - <T>", "tcp://test: command DATA data descriptor \"T\" is invalid"},
        {"DATA", "header 0 - <>", "tcp://test: command DATA data descriptor missed"},
        {"DATA foo bar", "header 0 - <foo bar>", "tcp://test: command DATA data descriptor missed instead of \"foo\""},
        {"DATA  t2   a b ", "header 0 T2 <a b>", nullptr},
    };
    for (const auto& c : cases) {
        bench_t bench;
        bench.feed("0 " + c.line + "\r\n");
        // The t2 row is still waiting for its body, so two events are as many as every row can
        // promise.
        ASSERT_GE(bench.recorder->events.size(), 2u);
        EXPECT_EQ(bench.recorder->events[1], c.header) << c.line;
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << c.warning;
        }
    }
}

TEST(CmdParser, TraceHidesTheAssignedPassword)
{
    test_support::log_capture_t log("TextProtocol:TRACE3");
    bench_t bench;
    // The first two commands must be traced with number and name alone, while PING shows that
    // other parameters are still written out.
    bench.feed("0 GOTIT secret\r\n1 EMPLACED N secret\r\n2 PING x\r\n");
    EXPECT_TRUE(log.contains("tcp://test: rcv <0 GOTIT>"));
    EXPECT_TRUE(log.contains("tcp://test: rcv <1 EMPLACED>"));
    EXPECT_TRUE(log.contains("tcp://test: rcv <2 PING x>"));
    EXPECT_FALSE(log.contains("secret"));
}

TEST(CmdParser, RestartsAfterAFailingHandler)
{
    bench_t bench;
    bool fail = true;
    // std::exchange clears the flag while reading it, so just the first completion throws.
    bench.recorder->on_complete = [&] {
        if (std::exchange(fail, false))
            throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(bench.feed("0 DATA T1\r\nx\r\n"), std::runtime_error);
    // Number 1 is accepted, so the failed command was counted and its body state was dropped
    // before or while the exception left feed.
    bench.feed("1 PING\r\n");
    EXPECT_EQ(bench.recorder->events.back(), "complete 1 - <> []");
}

TEST(CmdParser, WithoutSequenceNumbers)
{
    bench_t bench(false);
    bench.owner.counter = 5;
    bench.feed("NOOP a\r\n");
    // Without numbers in the stream, the command is reported as the counter minus one, 5 - 1 = 4,
    // and the counter itself is left alone.
    EXPECT_EQ(bench.recorder->events.back(), "complete 4 - <a> []");
    EXPECT_EQ(bench.owner.counter, 5u);
}

TEST(CmdParser, BodyThroughFileWriterCreatesDirectories)
{
    crypto_test::scratch_dir dir;
    const std::string path = dir.file("a/b/body.bin");
    std::string body;
    // Because 7 is odd, i * 7 runs through all 256 byte values, CR and LF among them, so the
    // body's end can be found by its length alone.
    for (int i = 0; i < 5000; ++i)
        body.push_back(static_cast<char>(i * 7));
    const std::string stream = "0 FILE T5000 x\r\n" + body + "\r\n1 PING\r\n";

    // Each round writes to the same path, so the comparison also needs the file to be begun anew
    // and not appended to.
    for (std::size_t block : {std::size_t{1}, std::size_t{333}, stream.size()}) {
        bench_t bench;
        bench.recorder->on_header = [&] {
            // PING raises a header event too and must not get a writer.
            if (bench.parser.keyword() == "FILE")
                bench.parser.set_body_writer(std::make_shared<network::proto::attach_file_writer>(path, false, false));
        };
        for (std::size_t at = 0; at < stream.size(); at += block)
            bench.feed(stream.substr(at, block));
        EXPECT_TRUE(crypto_test::read_all(path) == body) << "blocks of " << block;
        // The completion carries no bytes because the writer has taken them.
        EXPECT_EQ(bench.recorder->without_progress()[2], "complete 0 T5000 <x> []");
        EXPECT_EQ(bench.recorder->events.back(), "complete 1 - <> []");
    }
}

// Random input: only violations come out, never a crash, and no body beyond the cap is kept.
TEST(CmdParser, RandomInputGivesOnlyViolations)
{
    // Pieces of the grammar make near-valid input likely. The zero byte is built by count, since a
    // "\0" literal would convert to an empty string.
    const std::string alphabet[] = {
        "0", "1", "2", " ",    "  ",   "\r", "\n",        "\r\n", "T",    "t",
        "N", "x", "%", "DATA", "PING", "T5", "T99999999", "0x",   "\xff", std::string(1, '\0')};
    // A fixed seed repeats the same inputs on every run with the same standard library.
    std::mt19937 rng(26);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1), length(1, 60), cut(1, 16);
    std::size_t violations = 0, commands = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        for (std::size_t n = length(rng); n > 0; --n)
            input += alphabet[pick(rng)];
        // Even rounds expect sequence numbers and odd rounds do not, so both modes see the same
        // kind of input.
        bench_t bench(round % 2 == 0);
        try {
            for (std::size_t at = 0; at < input.size();) {
                const std::size_t n = std::min(cut(rng), input.size() - at);
                bench.feed(input.substr(at, n));
                at += n;
            }
        } catch (const network::proto::exceptions_namespace::internal_parser_violation::shell&) {
            ++violations;
        }
        // Commands completed before a violation count as well.
        for (const auto& e : bench.recorder->events)
            commands += e.rfind("complete", 0) == 0;
    }
    // Both totals must be above zero, or the loop would have tested just one outcome.
    EXPECT_GT(violations, 0u);
    EXPECT_GT(commands, 0u);
}
