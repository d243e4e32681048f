// The report queue's archive writer and reader held to boost's text archive: the same bytes for
// a table of queues, the same queue (or the same exception) for every archive, damaged ones too.
#include <ov/connector/queue_archive.hpp>

#include <runtime/sys/startup.hpp>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its runtime defines it; its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <boost/archive/archive_exception.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using ov::connector::report_queue_t;
namespace detail = ov::connector::detail;

constexpr std::uint32_t max_u32 = std::numeric_limits<std::uint32_t>::max();

boost::intrusive_ptr<cmd_t> begin(std::string run, std::uint32_t code = 1001)
{
    return new begin_cmd_t(
        "20240102030405006",
        {.run_id = std::move(run), .app_code = code, .user = "user", .engine_version = 1100, .virus_records = 7});
}

boost::intrusive_ptr<cmd_t> end(std::string run, std::uint32_t exit_code = 0)
{
    return new end_cmd_t("20240102030405006", {.run_id = std::move(run), .app_code = 1001, .exit_code = exit_code});
}

boost::intrusive_ptr<cmd_t> statistics(std::string text)
{
    return new statistics_cmd_t("20240102030405006", {.text = std::move(text)});
}

boost::intrusive_ptr<cmd_t> virus(std::string object, std::uint32_t flags = 32)
{
    return new virus_cmd_t("20240102030405006",
                           {.run_id = "run",
                            .app_code = 1001,
                            .reserved = 0,
                            .virus_type = 3,
                            .flags = flags,
                            .name = "EICAR",
                            .object = std::move(object),
                            .owner = "bob",
                            .remote = "",
                            .sha1 = std::string(40, '0'),
                            .sha256 = std::string(64, 'f')});
}

// What a read gives: the queue as boost writes it, or the text of the exception.
std::string outcome(std::string_view bytes, report_queue_t (*read)(std::string_view))
{
    try {
        return "queue " + detail::boost_write_queue_archive(read(bytes));
    } catch (const std::exception& e) {
        return std::string("exception ") + e.what();
    }
}

report_queue_t read(std::string_view bytes) { return ov::connector::read_queue_archive(bytes); }

class QueueArchive : public ::testing::Test {
protected:
    void SetUp() override { (void)runtime::switches(); }
};

TEST_F(QueueArchive, QueuesAreWrittenAsBoostWritesThemAndReadBack)
{
    const std::string odd_texts[] = {
        "",      " ",  "  two  blanks ",        "line\nbreak", std::string("nul\0byte", 8), "\xff\xfe not UTF-8",
        "12 34", "\n", std::string(100000, 'p')};
    report_queue_t odd;
    for (const auto& text : odd_texts) {
        odd.push_back(virus(text));
        odd.push_back(statistics(text));
        odd.push_back(begin(text));
        odd.push_back(end(text));
    }
    report_queue_t numbers;
    for (const std::uint32_t n : {0u, 1u, 9u, 10u, 99u, 100u, 4294967294u, max_u32}) {
        numbers.push_back(begin("r", n));
        numbers.push_back(end("r", n));
        numbers.push_back(virus("/o", n));
    }
    // Many reports, the classes met first in another order.
    report_queue_t many;
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        const std::string text(random() % 40, char('a' + random() % 26));
        switch (random() % 4) {
        case 0:
            many.push_back(end(text, random()));
            break;
        case 1:
            many.push_back(virus(text, random()));
            break;
        case 2:
            many.push_back(statistics(text));
            break;
        default:
            many.push_back(begin(text, random()));
            break;
        }
    }
    const struct {
        const char* name;
        report_queue_t queue;
    } cases[] = {
        {"empty", {}},
        {"one", {virus("/tmp/e f")}},
        {"one of each", {begin("run"), end("run"), statistics("a b c"), virus("/tmp/e f"), statistics("x")}},
        {"one class", {statistics("1"), statistics("2"), statistics("3")}},
        {"odd texts", odd},
        {"numbers", numbers},
        {"many", many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = ov::connector::write_queue_archive(c.queue);
        ASSERT_EQ(bytes, detail::boost_write_queue_archive(c.queue));
        EXPECT_EQ(outcome(bytes, read), "queue " + bytes);
        EXPECT_EQ(outcome(bytes, detail::boost_read_queue_archive), "queue " + bytes);
        for (const auto& report : read(bytes))
            EXPECT_EQ(report->use_count(), 1u);
    }
}

TEST_F(QueueArchive, QueuesBeyondTheCommonFormAreWrittenByBoost)
{
    const boost::intrusive_ptr<cmd_t> twice = statistics("twice");
    const report_queue_t repeated{begin("run"), twice, end("run"), twice};
    const std::string bytes = ov::connector::write_queue_archive(repeated);
    EXPECT_EQ(bytes, detail::boost_write_queue_archive(repeated));
    // A report held elsewhere too but queued once is written by hand, the same.
    const report_queue_t held_elsewhere{twice, begin("run")};
    EXPECT_EQ(ov::connector::write_queue_archive(held_elsewhere), detail::boost_write_queue_archive(held_elsewhere));
    // Read back: one object in two places, as boost reads it.
    const report_queue_t loaded = read(bytes);
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded[1], loaded[3]);
    EXPECT_EQ(outcome(bytes, read), outcome(bytes, detail::boost_read_queue_archive));

    // A null report is written as boost's null pointer and read as no report.
    const report_queue_t with_null{begin("run"), nullptr, end("run")};
    const std::string null_bytes = ov::connector::write_queue_archive(with_null);
    EXPECT_EQ(null_bytes, detail::boost_write_queue_archive(with_null));
    EXPECT_EQ(read(null_bytes).size(), 2u);
}

// A report class that is not exported, as job results are not.
class unexported_cmd_t : public cmd_t {
public:
    command_ptr make_command(const completion_t&) override { return {}; }
};

TEST_F(QueueArchive, AReportOfAClassNotExportedIsRefusedAsBoostRefusesIt)
{
    const report_queue_t queue{begin("run"), new unexported_cmd_t, end("run")};
    std::string ours;
    try {
        ov::connector::write_queue_archive(queue);
    } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(e.code, boost::archive::archive_exception::unregistered_class);
        ours = e.what();
    }
    try {
        detail::boost_write_queue_archive(queue);
    } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(ours, e.what());
    }
    EXPECT_FALSE(ours.empty());
}

// Numbers that boost's own archive takes on trust are refused by both readers before they are
// used: a count or a text length beyond the archive, a class number beyond the classes met, a
// class that is never read through a pointer (the report base), and an earlier report taken as
// a report of another class.
TEST_F(QueueArchive, NumbersBeyondWhatTheArchiveHoldsAreRefused)
{
    const std::string one = ov::connector::write_queue_archive({statistics("a b")});
    ASSERT_EQ(one,
              "22 serialization::archive 19 0 0 1 0 0 0 2 16 statistics_cmd_t 1 0\n0 0 0 17 "
              "20240102030405006 3 a b\n");
    const auto replaced = [&](const std::string& what, const std::string& by) {
        std::string bytes = one;
        return bytes.replace(bytes.find(what), what.size(), by);
    };
    const std::string two = ov::connector::write_queue_archive({statistics("a b"), statistics("x")});
    ASSERT_NE(two.find(" 2\n1 "), std::string::npos);
    const std::string three = ov::connector::write_queue_archive({begin("run"), statistics("x"), begin("again")});
    ASSERT_NE(three.rfind(" 2\n2 "), std::string::npos);
    const std::string stream_error = "exception input stream error";
    const std::string unknown_class = "exception unregistered class";
    const struct {
        std::string bytes;
        std::string outcome;
    } cases[] = {
        {replaced(" 0 0 1 0 ", " 0 0 4000000000 0 "), stream_error},
        {replaced(" 3 a b", " 4000000000 a b"), stream_error},
        {replaced(" 3 a b", " 18446744073709551615 a b"), stream_error},
        {replaced("0 0 2 16", "0 0 7 16"), unknown_class},
        {two.substr(0, two.find(" 2\n1 ")) + " 3\n1 17 20240102030405006 1 x\n", unknown_class},
        {three.substr(0, three.rfind(" 2\n2 ")) + " 2\n1\n", unknown_class},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.bytes, read), c.outcome) << c.bytes;
        EXPECT_EQ(outcome(c.bytes, detail::boost_read_queue_archive), c.outcome) << c.bytes;
    }
}

// The bytes the heap holds for the program.
std::size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

// An archive that fails in the middle of a report leaves nothing behind: neither the report
// whose fields were being read nor the ones read before it.
TEST_F(QueueArchive, AnArchiveThatFailsInAReportLeavesNothingBehind)
{
    const std::string archive = ov::connector::write_queue_archive({begin("run"), virus("/tmp/e f")});
    const std::size_t sha256 = archive.rfind(std::string(64, 'f'));
    ASSERT_NE(sha256, std::string::npos);
    const std::string broken[] = {
        // Cut in the second report's last text.
        archive.substr(0, sha256 + 10),
        // A text length beyond the archive in the second report.
        archive.substr(0, sha256 - 3) + "4000 " + archive.substr(sha256),
        // Cut in the first report.
        archive.substr(0, archive.find(" user ") + 4),
    };
    for (const auto& bytes : broken) {
        SCOPED_TRACE(bytes);
        ASSERT_EQ(outcome(bytes, read).rfind("exception ", 0), 0u);
        const std::size_t before = heap_in_use();
        for (int i = 0; i < 1000; ++i)
            (void)outcome(bytes, read);
        // Each leaked report would hold a few hundred bytes.
        EXPECT_LT(heap_in_use(), before + 16 * 1024);
    }
}

// Every archive reads as boost reads it: the same queue or the same exception.
TEST_F(QueueArchive, EveryArchiveReadsAsBoostReadsIt)
{
    const std::string archive = ov::connector::write_queue_archive(
        {begin("run"), end("run", 3), statistics("a b"), virus("/tmp/e f"), statistics("x")});
    std::vector<std::string> variants;
    // Written by another library version, or with a leading zero.
    const std::string header = "22 serialization::archive 19";
    ASSERT_EQ(archive.rfind(header, 0), 0u);
    for (const char* other : {"22 serialization::archive 17", "22 serialization::archive 18",
                              "22 serialization::archive 20", "22 serialization::archive 019"})
        variants.push_back(other + archive.substr(header.size()));
    // Every prefix, and every blank or line end replaced by another blank. (A change that joins
    // two tokens made boost's own archive take a date for a length and fill gigabytes before it
    // failed.)
    for (std::size_t at = 0; at < archive.size(); ++at) {
        variants.push_back(archive.substr(0, at));
        if (archive[at] != ' ' && archive[at] != '\n')
            continue;
        for (const char c : {'\n', ' ', '\t'}) {
            if (archive[at] == c)
                continue;
            std::string changed = archive;
            changed[at] = c;
            variants.push_back(changed);
        }
    }
    variants.push_back(archive + "trailing bytes");
    // boost's own text archive died on some damaged archives (a class number that names no
    // report class): the variants are read in a child that tells each outcome through a pipe, and
    // one that dies is followed by another from the variant after the one it died on. Read
    // through the bounded archive, none dies.
    std::size_t read_whole = 0;
    std::size_t refused = 0;
    std::size_t boost_died = 0;
    for (std::size_t next = 0; next < variants.size();) {
        int pipe_ends[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_ends[0]);
            for (std::size_t i = next; i < variants.size(); ++i) {
                const std::string ours = outcome(variants[i], read);
                const bool same = ours == outcome(variants[i], detail::boost_read_queue_archive);
                const char result = !same ? 'd' : ours.rfind("queue", 0) == 0 ? 'r' : 'f';
                if (::write(pipe_ends[1], &result, 1) != 1)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(pipe_ends[1]);
        char result = 0;
        while (::read(pipe_ends[0], &result, 1) == 1) {
            ASSERT_NE(result, 'd') << "read otherwise than boost reads it: " << variants[next];
            (result == 'r' ? read_whole : refused)++;
            ++next;
        }
        ::close(pipe_ends[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status)) {
            ++boost_died;
            ++next;
        } else
            ASSERT_EQ(next, variants.size());
    }
    // Both kinds are met: changes that keep an archive boost reads, and damage it refuses.
    EXPECT_GT(read_whole, 0u);
    EXPECT_GT(refused, boost_died);
    EXPECT_EQ(boost_died, 0u);
}

} // namespace
