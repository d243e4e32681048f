// The log service: levels, the level-specification language, answer caches, the
// line layout, repeat folding, notifications, statistics and listings.
#include "runtime/log/logging.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/exceptions.hpp"
#include "runtime/log/log_target.hpp"
#include "runtime/log/logging_core.hpp"
#include "runtime/sys/thread.hpp"

namespace {

namespace lg = runtime::logging;
namespace ss = runtime::logging::subsystems;
namespace lv = runtime::logging::levels;

// A target that keeps its lines (header form, no time) in memory.
class capture_t : public lg::logger {
public:
    // Passing no specification leaves the base class to apply its default, which the settings test
    // shows as ALL:TRACE. A malformed one makes the construction throw.
    explicit capture_t(const char* spec = nullptr, bool with_time = false) : logger(spec, false)
    {
        // The flag belongs to the base class, so it can only be assigned here, not in the
        // initializer list.
        with_time_ = with_time;
    }
    void message(param& record) override
    {
        // Messages can arrive from producer threads or from the log writer while a test reads, so
        // both sides take the same mutex.
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(record.format_line(with_time_, with_header_));
    }
    std::string name() override { return "capture://"; }
    // Returns a copy taken under the lock. Callers can keep iterating over it while more messages
    // arrive, but must call again to see newer lines.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Replaces pid, thread id and an optional mark by fixed letters.
std::string masked(const std::string& line)
{
    // Matches the process id, the thread id and, if present, a two-digit mark. Both "[01234
    // 01240]" and "[01234 01240 02]" become "[PPPPP TTTTT]".
    static const std::regex ids(R"(\[\d{5} \d{5}( \d{2})?\])");
    // Anchored at the line start and including the trailing blank, so digits inside the message
    // text stay untouched. Lines without a time pass through unchanged.
    static const std::regex stamp(R"(^\d{8}\.\d{6}\.\d{2} )");
    return std::regex_replace(std::regex_replace(line, ids, "[PPPPP TTTTT]"), stamp, "YYYYMMDD.hhmmss.cc ");
}

std::vector<std::string> masked(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(masked(l));
    return out;
}

// Every test starts with one capturing target and default switches.
class Logging : public ::testing::Test {
protected:
    // Old targets go first, so that each test sees only lines sent to its own capture, and the
    // repeat switches are reset because they are global and an earlier test may have changed them.
    void SetUp() override
    {
        lg::startup();
        lg::remove_all_targets();
        lg::set_repeat_suppression(true);
        lg::set_verbose_repeats(false);
        capture = std::make_shared<capture_t>();
        lg::add_logger(capture);
    }
    void TearDown() override
    {
        // Dropping the targets also ends the log's use of the test's capture. Descriptor 2 is then
        // installed as a target again, so that code running after the fixture logs to standard
        // error.
        lg::remove_all_targets();
        lg::add_fd_logger(nullptr, 2, true, true);
        lg::set_repeat_suppression(true);
        lg::set_verbose_repeats(false);
    }
    // Shared with the log, so a test can still read the lines after the target has been removed.
    std::shared_ptr<capture_t> capture;
};

// Builds a target that is never registered, since the specification is parsed in the constructor.
// Returns the exception text, or "no error" when the specification is accepted.
std::string logger_error_text(const char* spec)
{
    try {
        capture_t probe(spec);
    } catch (const exceptions_namespace::logger_create_exception::shell& e) {
        return e.what();
    }
    return "no error";
}

TEST(LoggingLevels, NamesAndTags)
{
    // Indexed by level, with one extra entry at the end. Level 0 and level 14 both lie outside the
    // usable range 1 to 13 and must give the same fallback name and tag.
    const char* names[] = {"DISABLED", "CRIT",   "ERROR", "WARNING", "NOTICE", "INFO",   "TRACE",   "TRACE1",
                           "TRACE2",   "TRACE3", "DEBUG", "DEBUG1",  "DEBUG2", "DEBUG3", "DISABLED"};
    const char* tags[] = {"unk", "FTL", "ERR", "wrn", "ntc", "inf", "tr0", "tr1",
                          "tr2", "tr3", "db0", "db1", "db2", "db3", "unk"};
    for (lg::level_t level = 0; level <= 14; ++level) {
        EXPECT_EQ(lg::level_name(level).str(), names[level]) << level;
        EXPECT_EQ(lg::level_tag(level).str(), tags[level]) << level;
    }
    // Compares addresses, not text: the returned tag must refer to the very storage of the shared
    // constant.
    EXPECT_EQ(lg::level_tag(2).data(), lg::tag_error.data());
}

TEST(LoggingLevels, MatchingWords)
{
    // An exact word wins and case is ignored; otherwise a prefix counts only if it fits one level.
    // "W" can only be WARNING, while "DEB" fits DEBUG and DEBUG1 to DEBUG3 and so fails. "ALL"
    // stands for the highest level, 13. DISABLED is a display name and is not accepted as input.
    struct {
        const char* word;
        bool found;
        lg::level_t level;
    } cases[] = {{"W", true, 3}, {"ALL", true, 13},     {"all", true, 13},     {"DEB", false, 0}, {"T", false, 0},
                 {"", false, 0}, {"debug", true, 10},   {"trace3", true, 9},   {"E", true, 2},    {"C", true, 1},
                 {"I", true, 5}, {"NOTHING", false, 0}, {"DISABLED", false, 0}};
    for (const auto& c : cases) {
        lg::level_t level = 0;
        EXPECT_EQ(lg::find_level(runtime::lstr_t(c.word), level), c.found) << c.word;
        // The output value is checked only after a hit; nothing is promised about it after a miss.
        if (c.found) {
            EXPECT_EQ(level, c.level) << c.word;
        }
    }
    lg::subsystem_id_t id = 0;
    // Subsystem names follow the same pattern: a unique prefix is enough and case is ignored.
    // "all" finds the root although its registered name is empty.
    ASSERT_TRUE(lg::find_subsystem(runtime::lstr_t("Log"), id));
    EXPECT_EQ(id, ss::logger);
    ASSERT_TRUE(lg::find_subsystem(runtime::lstr_t("all"), id));
    EXPECT_EQ(id, ss::root);
    ASSERT_TRUE(lg::find_subsystem(runtime::lstr_t("filesys"), id));
    EXPECT_EQ(id, ss::filesys);
    // Passes if the name is not found or is found as GOST itself. Only an answer naming another
    // subsystem, such as GOST/PK, fails.
    EXPECT_FALSE(lg::find_subsystem(runtime::lstr_t("GOST"), id) && id != ss::gost); // exact beats prefixes
    EXPECT_FALSE(lg::find_subsystem(runtime::lstr_t("Socket/"), id));                // two candidates
}

TEST(LoggingSubsystems, BuiltinIdsMatchRegistration)
{
    // The constants are used as ids throughout the code, so each must equal the id under which the
    // registry holds that name.
    struct {
        lg::subsystem_id_t id;
        const char* name;
    } cases[] = {{ss::root, ""},           {ss::logger, "Logger"},
                 {ss::runtime, "Runtime"}, {ss::filesys, "FileSys"},
                 {ss::regexp, "RegExp"},   {ss::environ_, "Environ"},
                 {ss::network, "Network"}, {ss::dns, "DNS"},
                 {ss::ssl, "SSL"},         {ss::text_protocol_config, "TextProtocol/Config"}};
    for (const auto& c : cases)
        EXPECT_EQ(lg::subsystem_name(c.id), c.name) << c.id;
    // Registering a name that exists already hands back the existing id instead of creating a
    // second entry.
    EXPECT_EQ(lg::register_subsystem(ss::runtime, "FileSys"), ss::filesys);
    // An unknown id gives an empty name and no error. The root's name is empty too, so the name
    // alone cannot tell the two apart.
    EXPECT_EQ(lg::subsystem_name(100000), "");
}

TEST(LoggingSubsystems, TooManySubsystems)
{
    // Runs in a child process, because filling the registry cannot be undone and would disturb the
    // other tests. Exit code 0 means that the expected exception came and that id 511 was in use
    // by then.
    EXPECT_EXIT(
        {
            std::string error;
            try {
                // 600 names are more than the registry takes, so the loop must end by the
                // exception. If it ran to its end, the error text would stay empty and the child
                // would exit with 1.
                for (int i = 0; i < 600; ++i)
                    lg::register_subsystem(ss::root, "Filler" + std::to_string(i));
            } catch (const exceptions_namespace::BUG_exception::shell& e) {
                error = e.what();
            }
            std::exit(error == "too many subsystems" && lg::subsystem_name(511) != "" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LoggingSpecification, Errors)
{
    // Each message quotes the bad level word, the pair and the whole specification. The pair is
    // trimmed while the specification keeps its blanks, as the last row shows. A pair with nothing
    // after the colon has its name reported as the level. One bad pair rejects the whole
    // specification, even after a valid one.
    struct {
        const char* spec;
        const char* error;
    } cases[] = {
        {"DEB", "invalid level 'DEB' in pair 'DEB' in specification 'DEB'"},
        {"T", "invalid level 'T' in pair 'T' in specification 'T'"},
        {"INFO,Runtime:XYZ", "invalid level 'XYZ' in pair 'Runtime:XYZ' in specification 'INFO,Runtime:XYZ'"},
        {"Network:", "invalid level 'Network' in pair 'Network:' in specification 'Network:'"},
        {"  Unknown:BOGUS ", "invalid level 'BOGUS' in pair 'Unknown:BOGUS' in specification '  Unknown:BOGUS '"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logger_error_text(c.spec), c.error) << c.spec;
}

TEST(LoggingSpecification, Settings)
{
    // Null, empty and blank specifications give the default. Commas, blanks and tabs separate
    // pairs, and for a repeated subsystem the first pair wins: "ERROR,\tINFO" stays at ERROR.
    // Known names are shown in their registered spelling ("dns" becomes DNS), while unknown ones
    // such as Zq are kept as written.
    struct {
        const char* spec;
        const char* text;
    } cases[] = {
        {nullptr, "ALL:TRACE"},
        {"", "ALL:TRACE"},
        {" \t\n", "ALL:TRACE"},
        {"W", "ALL:WARNING"},
        {"ALL", "ALL:DEBUG3"},
        {"Runtime:INFO,Runtime:DEBUG", "Runtime:INFO"},
        {"DEBUG Network:TRACE", "ALL:DEBUG,Network:TRACE"},
        {"ERROR,\tINFO", "ALL:ERROR"},
        {"dns:debug2,Zq:info", "DNS:DEBUG2,Zq:INFO"},
    };
    for (const auto& c : cases) {
        capture_t probe(c.spec);
        EXPECT_EQ(probe.to_string(), c.text) << (c.spec ? c.spec : "(null)");
    }
    // Clearing removes the default as well, so the target accepts nothing. That differs from an
    // empty specification, which brings the default back.
    capture_t none;
    none.clear();
    EXPECT_EQ(none.to_string(), "ALL:DISABLED");
}

TEST(LoggingSpecification, AnswersFollowTheNearestAncestor)
{
    // TRACE is level 6, so levels 1 to 6 are accepted and 7 to 13 refused, for a nested subsystem
    // just as for the root.
    capture_t defaults(nullptr);
    for (lg::level_t level = 1; level <= 13; ++level) {
        EXPECT_EQ(defaults.accepts(lg::make_key(ss::gost_pk, level)) != 0, level <= 6) << level;
        EXPECT_EQ(defaults.accepts(lg::make_key(ss::root, level)) != 0, level <= 6) << level;
    }
    // Each subsystem takes the setting of its closest configured ancestor, even when that is
    // stricter than one further up. GOST/PK lies below GOST and Runtime: GOST's WARNING (3)
    // decides, so notice (4) is refused although Runtime allows DEBUG (10).
    capture_t tree("ERROR Runtime:DEBUG GOST:WARNING");
    EXPECT_NE(tree.accepts(lg::make_key(ss::filesys, lv::debug)), 0u); // Runtime's setting
    EXPECT_EQ(tree.accepts(lg::make_key(ss::filesys, lv::debug1)), 0u);
    EXPECT_EQ(tree.accepts(lg::make_key(ss::gost_pk, lv::notice)), 0u); // GOST's setting
    EXPECT_NE(tree.accepts(lg::make_key(ss::gost_pk, lv::warning)), 0u);
    EXPECT_EQ(tree.accepts(lg::make_key(ss::dns, lv::warning)), 0u); // the root's
    // Key 0 and keys with level 0 are never accepted, so 0 can serve as the "no" answer.
    EXPECT_EQ(tree.accepts(0), 0u);
    EXPECT_EQ(tree.accepts(lg::make_key(ss::dns, 0)), 0u);
}

TEST_F(Logging, PendingNamesAreResolvedAtRegistration)
{
    static int round = 0; // fresh names when the test runs again in one process
    const std::string suffix = std::to_string(++round);
    const std::string one = "PendingOne" + suffix, prefix = "PendPre" + suffix + "x";
    // Neither name is registered yet, so both pairs are kept as pending. They must not fall back
    // to the root, which the next check confirms.
    lg::set_specification((one + ":DEBUG," + prefix + ":DEBUG").c_str());
    EXPECT_EQ(lg::is_enabled(ss::root, lv::debug), 0u);
    const auto id = lg::register_subsystem(ss::network, "pendingone" + suffix); // names match ignoring case
    EXPECT_NE(lg::is_enabled(id, lv::debug), 0u);
    // A pending pair needs the full name at registration. The name registered here merely begins
    // with the pending one, so the pair stays unresolved and the new subsystem keeps the inherited
    // level.
    const auto other = lg::register_subsystem(ss::network, prefix + "Longer");
    EXPECT_EQ(lg::is_enabled(other, lv::debug), 0u);
    // stop names the pairs that never found their subsystem.
    lg::stop();
    auto lines = masked(capture->lines());
    // Checked with ASSERT because the next statement reads the last element.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERR [PPPPP TTTTT] noname [Logger] Still unknown subsystem \"" + prefix + "\"");
}

TEST_F(Logging, LevelCachesFollowLevelChanges)
{
    // The key doubles as the index into the controller's answer cache. The byte there is 0 for a
    // cached "no", 1 for a cached "yes" and 255 when the answer must be worked out again.
    const auto key = lg::make_key(ss::filesys, lv::debug);
    // This query fills the cache. Without it the test could not show that the level change below
    // discards a stored answer.
    EXPECT_EQ(lg::is_enabled(ss::filesys, lv::debug), 0u);
    EXPECT_EQ(lg::impl::controller_answers.bytes[key], 0);
    // Changing Runtime must also discard the answers of its descendants, since FileSys inherits
    // from it. The byte goes from 0 to 255, and the next query works out "yes" and stores 1.
    lg::set_level(ss::runtime, lv::debug);
    EXPECT_EQ(lg::impl::controller_answers.bytes[key], 255);
    // An enabled query returns the key itself, not merely a true value, so the result can be
    // handed on to a print call.
    EXPECT_EQ(lg::is_enabled(ss::filesys, lv::debug), key);
    EXPECT_EQ(lg::impl::controller_answers.bytes[key], 1);
    // A new specification replaces the earlier settings, including the one made by set_level:
    // FileSys drops from DEBUG back to the root's ERROR.
    lg::set_specification("ERROR");
    EXPECT_EQ(lg::is_enabled(ss::filesys, lv::debug), 0u);
    EXPECT_EQ(lg::is_enabled(ss::filesys, lv::warning), 0u);
    EXPECT_NE(lg::is_enabled(ss::filesys, lv::error), 0u);
    // A second target that accepts more changes the controller's answer.
    auto wide = std::make_shared<capture_t>("ALL");
    lg::add_logger(wide);
    EXPECT_EQ(lg::is_enabled(ss::filesys, lv::debug3), lg::make_key(ss::filesys, lv::debug3));
    // Removal must discard cached answers too; otherwise the "yes" stored for the wide target
    // would outlive it.
    lg::remove_logger(wide.get());
    EXPECT_EQ(lg::is_enabled(ss::filesys, lv::debug3), 0u);
    EXPECT_EQ(lg::is_enabled_key(0), 0u);
}

TEST_F(Logging, LineLayout)
{
    // The root adds no subsystem bracket, and a non-zero number follows the name after a slash, as
    // in [Logger/7]. Six calls give four lines: neither the id beyond the registry nor key 0
    // reaches the target.
    lg::print(lg::make_key(ss::root, lv::info), "root %d", 1);
    lg::print_tagged(7, lg::make_key(ss::logger, lv::warning), "tagged");
    lg::print(lg::make_key(ss::gost_pk, lv::crit), "%s", "crit");
    lg::print_text("ready text", 0, lg::make_key(ss::dns, lv::error));
    lg::print(lg::make_key(1000, lv::info), "unknown subsystem"); // id beyond the registry: no name
    lg::print(0, "never");
    const std::vector<std::string> expected = {
        "inf [PPPPP TTTTT] noname root 1",
        "wrn [PPPPP TTTTT] noname [Logger/7] tagged",
        "FTL [PPPPP TTTTT] noname [GOST/PK] crit",
        "ERR [PPPPP TTTTT] noname [DNS] ready text",
    };
    EXPECT_EQ(masked(capture->lines()), expected);
    // The real ids, five digits each.
    char ids[32];
    // Ids are cut to their last five digits and padded with zeros: 1234567 shows as 34567 and 42
    // as 00042.
    std::snprintf(ids, sizeof ids, "[%05lu %05lu]", static_cast<unsigned long>(::getpid() % 100000),
                  static_cast<unsigned long>(::gettid() % 100000));
    EXPECT_NE(capture->lines()[0].find(ids), std::string::npos) << capture->lines()[0];
}

TEST_F(Logging, LineLayoutWithTimeAndWithoutHeader)
{
    // Takes out the fixture's capture, so that only the target with time stamps receives the line.
    lg::remove_all_targets();
    auto timed = std::make_shared<capture_t>(nullptr, true);
    lg::add_logger(timed);
    lg::print(lg::make_key(ss::runtime, lv::notice), "stamped");
    ASSERT_EQ(timed->lines().size(), 1u);
    EXPECT_EQ(masked(timed->lines()[0]), "YYYYMMDD.hhmmss.cc ntc [PPPPP TTTTT] noname [Runtime] stamped");

    // Builds a record directly, without going through the log, to try the time and header flags
    // one by one. With both off, only the text remains.
    lg::logger::param record("bare", 0, lg::make_key(ss::runtime, lv::info), runtime::localtime_t::now());
    EXPECT_EQ(record.format_line(false, false), "bare");
    // The stamp has 8 + 1 + 6 + 1 + 2 = 18 characters and a blank follows, hence 19.
    EXPECT_EQ(masked(record.format_line(true, false)).substr(0, 19), "YYYYMMDD.hhmmss.cc ");
}

TEST_F(Logging, ThreadNamesInLines)
{
    // Threads of a group are named after it with a number, such as "ab:1". Names are padded to six
    // characters and followed by one blank: "ab:1" gets three blanks in all and "tgc" four. Longer
    // names are neither cut nor padded.
    runtime::lwp::group_t group(runtime::lstr_t("ab"), runtime::lstr_t("test group"));
    auto thread = runtime::lwp::make(group, [] { lg::print(lg::make_key(ss::process, lv::info), "from thread"); });
    ASSERT_TRUE(thread->join(INT64_MAX));
    // This thread is not joined, so the promise tells when its line is out. The wait also keeps
    // the captured local alive long enough and fixes the line order, because the next thread
    // starts only afterwards.
    std::promise<void> done;
    runtime::lwp::make("tgc", [&done] {
        lg::print(lg::make_key(ss::root, lv::info), "detached");
        done.set_value();
    });
    done.get_future().wait();
    std::promise<void> long_done;
    runtime::lwp::make("a-very-long-thread-name", [&long_done] {
        lg::print(lg::make_key(ss::root, lv::info), "long");
        long_done.set_value();
    });
    long_done.get_future().wait();
    const auto lines = masked(capture->lines());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(inf \[PPPPP TTTTT\] ab:\d   \[Process\] from thread)")))
        << lines[0];
    EXPECT_EQ(lines[1], "inf [PPPPP TTTTT] tgc    detached");
    EXPECT_EQ(lines[2], "inf [PPPPP TTTTT] a-very-long-thread-name long");
}

TEST_F(Logging, MarkCounter)
{
    // The mark is process-wide state, so it is advanced in a child process to keep it out of the
    // other tests' lines. After one step the header shows 02 behind the two ids.
    EXPECT_EXIT(
        {
            lg::advance_mark();
            lg::logger::param record("marked", 0, lg::make_key(ss::root, lv::info), runtime::localtime_t::now());
            const std::string line = record.format_line(false, true);
            std::exit(std::regex_match(line, std::regex(R"(inf \[\d{5} \d{5} 02\] noname marked)")) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Logging, RepeatFolding)
{
    // The summary counts repeats, not lines: the first one is written normally, so ten equal lines
    // give "9 times". One and two repeats have words of their own.
    struct {
        int count;
        const char* summary;
    } cases[] = {{2, "once"}, {3, "twice"}, {10, "9 times"}};
    for (const auto& c : cases) {
        // A fresh target for each case starts with no lines and no remembered last message.
        lg::remove_all_targets();
        auto target = std::make_shared<capture_t>();
        lg::add_logger(target);
        for (int i = 0; i < c.count; ++i)
            lg::print(lg::make_key(ss::runtime, lv::info), "same");
        // A differing line ends the run. The summary is written before it, so the target shows the
        // first line, the summary and then the new line.
        lg::print(lg::make_key(ss::runtime, lv::info), "different");
        const std::vector<std::string> expected = {
            "inf [PPPPP TTTTT] noname [Runtime] same",
            std::string("inf [PPPPP TTTTT] noname [Logger] Last message repeated ") + c.summary,
            "inf [PPPPP TTTTT] noname [Runtime] different",
        };
        EXPECT_EQ(masked(target->lines()), expected) << c.count;
    }
}

TEST_F(Logging, RepeatSummaryVerboseAndOnRemoval)
{
    // In verbose form the summary repeats the folded line with its header in parentheses. The
    // summary itself is at info level under Logger, while the quoted line keeps its own warning
    // tag.
    lg::set_verbose_repeats(true);
    lg::print(lg::make_key(ss::dns, lv::warning), "again");
    lg::print(lg::make_key(ss::dns, lv::warning), "again");
    lg::remove_logger(capture.get()); // a pending summary is written on removal
    const auto lines = masked(capture->lines());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(
            R"(inf \[PPPPP TTTTT\] noname \[Logger\] Last message repeated once \(wrn \[PPPPP TTTTT\] noname \[DNS\] again\))")))
        << lines[1];
}

TEST_F(Logging, NoFoldingWhenSwitchedOff)
{
    lg::set_repeat_suppression(false);
    for (int i = 0; i < 3; ++i)
        lg::print(lg::make_key(ss::runtime, lv::info), "same");
    EXPECT_EQ(capture->lines().size(), 3u);
    EXPECT_FALSE(lg::get_repeat_suppression());
}

TEST_F(Logging, EachTargetFoldsItsOwnLines)
{
    auto errors_only = std::make_shared<capture_t>("ERROR");
    lg::add_logger(errors_only);
    // The capture sees e, i, e with no equal neighbours and writes three lines. The second target
    // refuses the info line, so it sees e, e and holds the second one back as a repeat.
    lg::print(lg::make_key(ss::runtime, lv::error), "e");
    lg::print(lg::make_key(ss::runtime, lv::info), "i");
    lg::print(lg::make_key(ss::runtime, lv::error), "e");
    EXPECT_EQ(capture->lines().size(), 3u);
    EXPECT_EQ(errors_only->lines().size(), 1u); // "e" twice in a row for this target
}

class observer_t : public lg::error::if_notify_t {
public:
    // Copies the text into a string of its own, so the record does not depend on the caller's
    // buffer. There is no lock here; the tests using this class print from one thread.
    void notify(std::uint32_t kind, const runtime::lstr_t& text) override { seen.emplace_back(kind, text.str()); }
    std::vector<std::pair<std::uint32_t, std::string>> seen;
};

TEST_F(Logging, WriteFailuresNotifyFiveTimesThenRetryLater)
{
    char path[] = "/tmp/log-target-XXXXXX";
    // Stays in reserve until the failures have been counted, then takes the place of the read-only
    // descriptor.
    const int writable = ::mkstemp(path);
    ASSERT_GE(writable, 0);
    const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC); // writes fail with EBADF
    ASSERT_GE(descriptor, 0);
    auto observer = std::make_shared<observer_t>();
    lg::add_observer(observer);
    // With both flags off the target writes bare text, which is why the file later holds just the
    // message and a newline.
    auto target = lg::add_fd_logger(nullptr, descriptor, false, false);
    // The add function returns the general logger type. The cast is valid because this call
    // creates a descriptor target, and it is needed to read the failure count.
    auto* fd_target = static_cast<lg::impl::fd*>(target.get());
    const auto old_interval = lg::impl::fd::retry_interval();
    // The interval is shared by the descriptor targets, so the old value is saved and put back
    // below. This huge value rules out a retry while the failures are counted.
    lg::impl::fd::set_retry_interval(INT64_MAX);
    // The number makes each line different; equal lines would be folded and never reach the
    // descriptor. Of the eight lines the first five fail and notify, after which the target falls
    // silent and the count stays at 5.
    for (int i = 0; i < 8; ++i)
        lg::print(lg::make_key(ss::runtime, lv::info), "line %d", i);
    ASSERT_EQ(observer->seen.size(), 5u);
    // Failed writes are reported as kind 0, errors passed to report_error as kind 1.
    EXPECT_EQ(observer->seen[0].first, 0u);
    EXPECT_EQ(observer->seen[0].second, "bad file descriptor (errno=9)");
    EXPECT_EQ(fd_target->failures(), 5);
    // Silent targets try again once the interval has passed, and come back.
    ASSERT_EQ(::dup2(writable, descriptor), descriptor);
    // This line is lost, not queued: the interval has not passed, and the file later holds only
    // the line after it. Once the interval is 0, the next line is tried, and its success resets
    // the failure count.
    lg::print(lg::make_key(ss::runtime, lv::info), "still silent");
    lg::impl::fd::set_retry_interval(0);
    lg::print(lg::make_key(ss::runtime, lv::info), "back again");
    EXPECT_EQ(fd_target->failures(), 0);
    lg::impl::fd::set_retry_interval(old_interval);
    // The target must go before its descriptor is closed, or later lines could be written to a
    // number that is closed or in use again.
    lg::remove_logger(target.get());
    lg::remove_observer(observer);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "back again\n");
    ::close(descriptor);
    ::close(writable);
    ::unlink(path);
}

TEST_F(Logging, ReportErrorWritesAndNotifies)
{
    auto observer = std::make_shared<observer_t>();
    lg::add_observer(observer);
    lg::report_error("Unable to rotate logfile because of test");
    lg::print(lg::make_key(ss::runtime, lv::info), "next"); // notifications are delivered after a print
    // Guards the element access below, which would be invalid if nothing had been delivered.
    ASSERT_FALSE(observer->seen.empty());
    EXPECT_EQ(observer->seen[0].first, 1u);
    EXPECT_EQ(observer->seen[0].second, "Unable to rotate logfile because of test");
    EXPECT_EQ(masked(capture->lines()[0]),
              "ERR [PPPPP TTTTT] noname [Logger] Unable to rotate logfile because of test");
    lg::remove_observer(observer);
}

TEST_F(Logging, PrintFatalGoesToStandardErrorWithoutAStderrTarget)
{
    // The fixture's only target keeps its lines in memory, so nothing would show on the terminal.
    // In that case the fatal text also goes to standard error, bare and without a header, while
    // the target gets its usual line.
    testing::internal::CaptureStderr();
    lg::print_fatal("fatal %d", 42);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "fatal 42\n");
    EXPECT_EQ(masked(capture->lines().at(0)), "FTL [PPPPP TTTTT] noname fatal 42");
}

TEST_F(Logging, AsynchronousWriter)
{
    lg::start_async(0);
    // A second start is refused whatever its argument, and the running writer is left as it was;
    // the producers below still rely on it.
    try {
        lg::start_async(5);
        ADD_FAILURE() << "second start accepted";
    } catch (const exceptions_namespace::logger_create_exception::shell& e) {
        EXPECT_STREQ(e.what(), "asynchronous logging is started already");
    }
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                lg::print(lg::make_key(ss::runtime, lv::info), "t%d line %d", t, i);
        });
    // The producers finish before the stop, so all 4 * 200 = 800 lines have been handed over and
    // the stop has to write out whatever is still queued.
    for (auto& p : producers)
        p.join();
    lg::stop();
    // The count is exact because the writer's own start and stop lines are too detailed for this
    // target's default TRACE level. No two texts are equal, so folding removes nothing either.
    EXPECT_EQ(capture->lines().size(), 800u);
    // After stop, lines are written synchronously and the writer may start again.
    lg::print(lg::make_key(ss::runtime, lv::info), "sync");
    EXPECT_EQ(capture->lines().size(), 801u);
    lg::start_async(1);
    lg::print(lg::make_key(ss::runtime, lv::info), "async again");
    lg::stop();
    EXPECT_EQ(capture->lines().size(), 802u);
}

// Lines that come while the writer lingers after its last one, and a line after it has gone to
// sleep, are all written without a stop; the log thread keeps the order of each producer's lines.
TEST_F(Logging, WriterTakesBurstsAndWakesAfterAQuietSpell)
{
    // Polls for at most ten seconds, so a writer that never wakes fails the test instead of
    // hanging it. The size is read once more at the end, in case the last line came right at the
    // deadline.
    const auto written = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (capture->lines().size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return capture->lines().size() >= n;
    };
    lg::start_async(64);
    std::size_t expected = capture->lines().size();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i)
            lg::print(lg::make_key(ss::runtime, lv::info), "round %d line %d", round, i);
        expected += 10;
        // Waiting before any stop proves that the writer itself wrote the lines, rather than the
        // final flush.
        ASSERT_TRUE(written(expected)) << round;
        // Long enough for the writer to stop lingering and sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    lg::stop();
    std::vector<std::string> texts;
    // Keeps only this test's lines and cuts off the header, so the comparison does not depend on
    // ids or thread names.
    for (const auto& l : capture->lines())
        if (l.find("round ") != std::string::npos)
            texts.push_back(l.substr(l.find("round ")));
    ASSERT_EQ(texts.size(), 30u);
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(texts[static_cast<std::size_t>(round * 10 + i)],
                      "round " + std::to_string(round) + " line " + std::to_string(i));
}

// The writer's own lines are written at once until it ends, so a stop right
// after the start, a queue of one, or a stop among busy producers loses
// nothing and never waits on the writer.
TEST_F(Logging, WriterKnowsItselfUntilItEnds)
{
    using clock = std::chrono::steady_clock;
    // The size test comes first because the subtraction is unsigned and would wrap for a line
    // shorter than the tail.
    const auto ends_with = [](const std::string& line, const std::string& tail) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const std::int32_t capacity : {0, 1, 16}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        // The writer ends before it had a chance to run.
        auto lines = std::make_shared<capture_t>("ALL");
        lg::remove_all_targets();
        lg::add_logger(lines);
        lg::start_async(capacity);
        lg::print(lg::make_key(ss::runtime, lv::info), "line");
        // Only the stop is timed. A stop that waited on the writer for its own lines would exceed
        // the second or hang.
        auto begin = clock::now();
        lg::stop();
        EXPECT_LT(clock::now() - begin, std::chrono::seconds(1));
        std::vector<std::string> texts;
        // Cuts after the last "] ", so "... noname [Runtime] line" leaves "line".
        for (const auto& l : lines->lines())
            texts.push_back(l.substr(l.rfind("] ") + 2));
        EXPECT_EQ(texts, (std::vector<std::string>{"Logging LWP started", "line", "Logging LWP stopped"}));

        // Eight producers, stopped half-way.
        lines = std::make_shared<capture_t>("ALL");
        lg::remove_all_targets();
        lg::add_logger(lines);
        lg::start_async(capacity);
        std::atomic<int> printed{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < 8; ++t)
            producers.emplace_back([t, &printed] {
                for (int i = 0; i < 125; ++i) {
                    lg::print(lg::make_key(ss::runtime, lv::info), "t%d %d", t, i);
                    // Counted only after the print has returned, so the counter never runs ahead
                    // of the lines handed over.
                    printed.fetch_add(1);
                }
            });
        // 8 * 125 = 1000 lines are due, so the stop comes after at least 500 of them, while
        // producers may still be printing. What they print after it is written synchronously.
        while (printed.load() < 500)
            std::this_thread::yield();
        begin = clock::now();
        lg::stop();
        EXPECT_LT(clock::now() - begin, std::chrono::seconds(1));
        // Joined after the stop on purpose, and before the lines are checked, since the rest of
        // the output arrives in between.
        for (auto& p : producers)
            p.join();
        // Holds for each producer the line number expected next. Producers may interleave freely,
        // but each one's own lines must come without gaps or repeats.
        int next[8] = {};
        bool in_order = true, started = false;
        for (const auto& l : lines->lines()) {
            started = started || ends_with(l, "] Logging LWP started");
            int t = 0, i = 0;
            // Only producer lines yield both numbers; the writer's own lines are skipped here.
            if (std::sscanf(l.substr(l.rfind("] ") + 2).c_str(), "t%d %d", &t, &i) != 2)
                continue;
            // The range test precedes the array access, so an odd line fails the check instead of
            // reading out of bounds.
            in_order = in_order && t >= 0 && t < 8 && next[t] == i;
            if (t >= 0 && t < 8)
                next[t] = i + 1;
        }
        EXPECT_TRUE(started);
        EXPECT_TRUE(in_order);
        for (int t = 0; t < 8; ++t)
            EXPECT_EQ(next[t], 125) << "thread " << t;
    }
}

TEST_F(Logging, StatisticsAndListing)
{
    char path[] = "/tmp/log-target-XXXXXX";
    const int descriptor = ::mkstemp(path);
    ASSERT_GE(descriptor, 0);
    auto target = lg::add_fd_logger("ERROR", descriptor, false, false);
    lg::print(lg::make_key(ss::runtime, lv::error), "one");
    std::vector<std::string> stats;
    // Visits the controller first and then the targets in the order they were added. The
    // controller has no level of its own, shown as "*", and counts no messages here.
    lg::enumerate_targets(
        [&](const runtime::lstr_t& name, const runtime::lstr_t& level, std::uint64_t, std::uint64_t messages) {
            stats.push_back(name.str() + " " + level.str() + " " + std::to_string(messages));
        });
    // The controller, the fixture's capture and the descriptor target make three entries.
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[0], "controller:// * 0");
    EXPECT_EQ(stats[2], "handle://" + std::to_string(descriptor) + " ALL:ERROR 1");

    lg::remove_logger(capture.get());
    auto listing = std::make_shared<capture_t>("ALL");
    lg::add_logger(listing);
    // The listing is itself written as log lines under the given key, so a target has to be in
    // place to receive it.
    lg::utils::show_logs(lg::make_key(ss::logger, lv::info));
    const auto lines = listing->lines();
    auto contains = [&](const std::string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(contains("] Log controller:// level is * ("));
    EXPECT_TRUE(contains("] Log handle://" + std::to_string(descriptor) + " level is ALL:ERROR ("));
    // A count of one uses the singular, "1 message".
    EXPECT_TRUE(contains(" cached, 1 message)"));
    EXPECT_TRUE(contains("] There are "));
    // The root appears as "ALL" in listings although its registered name is empty. Ancestors are
    // listed from the nearest parent up to the root.
    EXPECT_TRUE(contains("]   Subsystem \"ALL\" is top level"));
    EXPECT_TRUE(contains("]   Subsystem \"Logger\", parent is \"ALL\""));
    EXPECT_TRUE(contains("]   Subsystem \"GOST/PK\", parent is \"GOST\" -> \"Runtime\" -> \"ALL\""));

    std::vector<std::string> subs;
    lg::enumerate_subsystems([&](lg::subsystem_id_t id, const std::string& name, const std::string& ancestors) {
        // Picks two known entries, because the full list also holds names registered by other
        // tests in the same process.
        if (id == ss::gost_pk || id == ss::root)
            subs.push_back(name + "|" + ancestors);
    });
    EXPECT_EQ(subs, (std::vector<std::string>{"ALL|", "GOST/PK|GOST -> Runtime -> ALL"}));
    lg::remove_logger(target.get());
    ::close(descriptor);
    ::unlink(path);
}

TEST_F(Logging, CallbackTarget)
{
    struct seen_t {
        lg::log_key_t key;
        std::string subsystem, tag, text, thread;
        std::uint64_t tid, number;
    };
    std::vector<seen_t> seen;
    // The callback gets the parts of a record separately: the text is formatted but has no header,
    // and the number given to print_tagged arrives as a value of its own.
    auto target = lg::add_callback_logger(
        "ERROR",
        [&](lg::log_key_t key, const runtime::lstr_t& subsystem, const runtime::lstr_t& tag,
            const runtime::lstr_t& text, const runtime::lstr_t& thread, const runtime::localtime_t&, std::uint64_t tid,
            std::uint64_t number) {
            // Copies each part into owned strings, so the checks after the print do not rely on
            // data that belonged to the call.
            seen.push_back({key, subsystem.str(), tag.str(), text.str(), thread.str(), tid, number});
        });
    lg::print_tagged(3, lg::make_key(ss::ssl, lv::error), "bad %s", "cert");
    lg::print(lg::make_key(ss::ssl, lv::info), "not for the callback");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key, lg::make_key(ss::ssl, lv::error));
    EXPECT_EQ(seen[0].subsystem, "SSL");
    EXPECT_EQ(seen[0].tag, "ERR");
    EXPECT_EQ(seen[0].text, "bad cert");
    EXPECT_EQ(seen[0].thread, "noname");
    EXPECT_EQ(seen[0].tid, static_cast<std::uint64_t>(::gettid()));
    EXPECT_EQ(seen[0].number, 3u);
    EXPECT_TRUE(std::regex_match(target->name(), std::regex("callback://0x[0-9A-F]{16}")));
    // An empty callback is refused when the target is created, not at the first message.
    try {
        lg::add_callback_logger(nullptr, lg::callback_t());
        ADD_FAILURE();
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "assertion failed: !!callback_");
    }
}

TEST_F(Logging, NothingAfterTheExitHandler)
{
    // Shutdown lasts for the rest of the process, so it runs in a child. Exit code 0 requires that
    // the log is inactive, has no targets and enables not even crit; the print in between must
    // simply return.
    EXPECT_EXIT(
        {
            lg::shutdown();
            const bool active = lg::is_active();
            lg::print(lg::make_key(ss::root, lv::crit), "after exit");
            std::exit(!active && lg::targets().empty() && lg::is_enabled(ss::root, lv::crit) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LoggingPlural, Helpers)
{
    // The flag means "exactly one". The text variant compares the whole number, so "10" is plural
    // although it begins with 1.
    EXPECT_STREQ(runtime::plural_s(true), "");
    EXPECT_STREQ(runtime::plural_s(false), "s");
    EXPECT_STREQ(runtime::plural_s_text(runtime::lstr_t("1")), "");
    EXPECT_STREQ(runtime::plural_s_text(runtime::lstr_t("10")), "s");
    EXPECT_STREQ(runtime::plural_was_were(false), "were");
    EXPECT_STREQ(runtime::plural_is_are(true), "is");
    EXPECT_STREQ(runtime::plural_has_have(false), "have");
    EXPECT_STREQ(runtime::plural_y_ies(false), "ies");
}

// The start-up reads its switches from the environment: run this program again.
std::string run_self(const std::string& filter, const std::string& environment)
{
    char exe[4096];
    // readlink does not terminate the string, so one byte is kept free for the zero added below.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // On failure the output is empty, and the callers' searches for CHILD-OK then fail.
    if (n <= 0)
        return "";
    exe[n] = '\0';
    // The shell applies the assignments to this one command only. The extra variable tells the
    // child tests that they may run, the quotes keep a path with blanks in one piece, and standard
    // error is merged in because the pipe carries standard output only.
    const std::string command = environment + " H6_LOGGING_CHILD=1 '" + exe + "' --gtest_filter=" + filter + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

TEST(LoggingStartup, InvalidDefaultLevelIsReportedAndIgnored)
{
    // The child must both report the bad value and carry on with the default, so the message and
    // the success mark are checked separately.
    const std::string output = run_self("LoggingStartupChild.DefaultLevel", "ZLVSRD_LOG_DEFAULT_LEVEL=BOGUS");
    EXPECT_NE(
        output.find("ZLVSRD_LOG_DEFAULT_LEVEL ignored: invalid level 'BOGUS' in pair 'BOGUS' in specification 'BOGUS'"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("CHILD-OK"), std::string::npos) << output;
}

TEST(LoggingStartup, DefaultLevelAndSwitches)
{
    const std::string output = run_self("LoggingStartupChild.Switches",
                                        "ZLVSRD_LOG_DEFAULT_LEVEL='DEBUG,DNS:ERROR,Net:INFO' ZLVSRD_NO_LASTREPEAT=");
    EXPECT_NE(output.find("CHILD-OK"), std::string::npos) << output;
}

TEST(LoggingStartupChild, DefaultLevel)
{
    // In a normal run the environment has not been prepared, so the test would check nothing
    // useful.
    if (!std::getenv("H6_LOGGING_CHILD"))
        GTEST_SKIP() << "runs only as a child of LoggingStartup";
    lg::startup();
    // The bad switch was ignored: the default target keeps the TRACE default.
    if (lg::is_enabled(ss::runtime, lv::trace) && !lg::is_enabled(ss::runtime, lv::trace1))
        std::fprintf(stderr, "CHILD-OK\n");
}

TEST(LoggingStartupChild, Switches)
{
    if (!std::getenv("H6_LOGGING_CHILD"))
        GTEST_SKIP() << "runs only as a child of LoggingStartup";
    lg::startup();
    // Runtime takes DEBUG from the root and DNS its own ERROR. Network would stop at INFO if "Net"
    // had matched as a prefix, so its debug answer shows that the pair had no effect.
    const bool ok = lg::is_enabled(ss::runtime, lv::debug) && !lg::is_enabled(ss::runtime, lv::debug1) &&
        lg::is_enabled(ss::dns, lv::error) && !lg::is_enabled(ss::dns, lv::warning) &&
        // "Net" was read before "Network" existed: it stays pending.
        lg::is_enabled(ss::network, lv::debug) && !lg::get_repeat_suppression();
    // The parent judges the run by this mark in the output. A failed check prints nothing, and the
    // parent's test reports it.
    if (ok)
        std::fprintf(stderr, "CHILD-OK\n");
}

} // namespace
