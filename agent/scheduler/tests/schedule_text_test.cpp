// The schedule text: tokenizer errors and what the items become, one table each.
#include <ov/scheduler/schedule_text.hpp>

#include <runtime/text/quote.hpp>

#include <test_support/captured_log.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The six tokens of one group, in the order in which they are written. The type decides which
// value counts: "0" takes text, while "1" and "2" take number as an unsigned or a boolean. The
// unused one still needs a token, here usually "0", since the count of tokens is checked.
struct group_t {
    std::string section, key, id, type, text, number;
};

// "N" followed by the N groups of six tokens.
std::string schedule(const std::vector<group_t>& groups)
{
    // The values are not escaped here, so one with a blank must arrive as %S or it would split
    // into two tokens. A single group gives, for example, "1 Job State 7 1 0 1".
    std::string text = std::to_string(groups.size());
    for (const auto& g : groups)
        text += " " + g.section + " " + g.key + " " + g.id + " " + g.type + " " + g.text + " " + g.number;
    return text;
}

group_t text_value(const std::string& section, const std::string& key, const std::string& id, const std::string& v)
{
    return {section, key, id, "0", v, "0"};
}

group_t number_value(const std::string& section, const std::string& key, const std::string& id, unsigned v)
{
    return {section, key, id, "1", "0", std::to_string(v)};
}

// A log job of the given id, state and policy groups.
std::vector<group_t> log_job(const std::string& id, unsigned state, std::vector<group_t> policy)
{
    // The name is "Job%S" and the id, which is read as "Job 7" for id 7; the id %Z gets the plain
    // name "Job".
    std::vector<group_t> groups{number_value("Job", "State", id, state), text_value("Action", "Class", id, "log_job_t"),
                                text_value("Action", "Name", id, id == "%Z" ? "Job" : "Job%S" + id),
                                text_value("Action", "Log", id, "hello%Sworld")};
    groups.insert(groups.end(), policy.begin(), policy.end());
    return groups;
}

std::vector<group_t> join(std::initializer_list<std::vector<group_t>> parts)
{
    std::vector<group_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Gives the exception's text, or an empty string when the text was accepted, so that valid and
// refused inputs fit in one table.
std::string tokenize_error(const std::string& text)
{
    schedule_items_t items;
    try {
        tokenize_schedule(text, items);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The jobs of the sets, one line each, sorted.
std::vector<std::string> describe(const job_sets_t& sets)
{
    // The lines are sorted at the end, so expectations don't depend on the order in which the sets
    // hold their jobs.
    std::vector<std::string> lines;
    // The part shared by the kinds: id, quoted name, then "once" and the gap only where they are
    // set, for example: 1 "Job 1" gap 60.
    auto base = [](const job_t& job) {
        return job.id() + " \"" + job.name() + "\"" + (job.once_only ? " once" : "") +
            (job.random_gap ? " gap " + std::to_string(job.random_gap) : "");
    };
    for (const auto& job : sets.start_jobs)
        lines.push_back("start " + base(*job));
    for (const auto& job : sets.relative_jobs)
        lines.push_back("relative " + base(*job) + " after " + job->after + " in " + std::to_string(job->in_minutes));
    for (const auto& job : sets.periodic_jobs) {
        // The casts find the concrete kind and put its own values in front. A kind none of them
        // knows would keep the bare line and so fail the comparison.
        std::string line = base(*job) + (job->critical ? " critical" : "") + (job->use_utc ? " utc" : "");
        if (auto* j = dynamic_cast<every_n_mins_job_t*>(job.get()))
            line = "every " + std::to_string(j->minutes) + " " + line;
        else if (auto* h = dynamic_cast<hourly_job_t*>(job.get()))
            line = "hourly :" + std::to_string(h->minute) + " " + line;
        else if (auto* d = dynamic_cast<daily_job_t*>(job.get()))
            line = "daily " + boost::posix_time::to_simple_string(d->time_of_day) + " " + line;
        else if (auto* w = dynamic_cast<weekly_job_t*>(job.get()))
            line = "weekly " + std::to_string(w->weekday.as_number()) + " " +
                boost::posix_time::to_simple_string(w->time_of_day) + " " + line;
        else if (auto* m = dynamic_cast<monthly_job_t*>(job.get()))
            line = "monthly " + std::to_string(m->day) + " " + line;
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

// Each row breaks one rule of the format: a readable count, exactly one token plus six for each
// counted group, a known type, a boolean of the right form, a readable number and valid quoting.
// "-1" is not refused as a number but by the token count. With two blanks after the count, the
// empty token becomes the section, so "State" lands in the id and 7 in the type.
TEST(ScheduleText, TokenizerRefusals)
{
    // Four groups from log_job and one for the time make five, so the valid text has 31 tokens.
    // Replacing its count with 1 leaves far more than the seven tokens that count allows.
    const auto one_item = log_job("7", 1, {text_value("Time", "Class", "7", "at_start_job_t")});
    const std::string valid = schedule(one_item);
    struct {
        std::string text, error;
    } cases[] = {
        {valid, ""},
        {"0", ""},
        {"", "bad lexical cast: source type value could not be interpreted as target"},
        {"x", "bad lexical cast: source type value could not be interpreted as target"},
        {valid + " ", "invalid number of tokens"},
        // A count of 1 with two groups (13 tokens).
        {"1" + valid.substr(valid.find(' ')), "invalid number of tokens"},
        {"-1 Job State 7 1 0 1", "invalid number of tokens"},
        {"0 ", "invalid number of tokens"},
        // Adjacent blanks delimit an empty token: the groups shift.
        {"1  Job State 7 1 0", "format unrecognized: 7"},
        {"1 Job State 7 2 0 true", "bool format unrecognized: true"},
        {"1 Job State 7 5 0 1", "format unrecognized: 5"},
        {"1 Job State 7 1 0 x", "bad lexical cast: source type value could not be interpreted as target"},
        {"1 Action Name 7 0 bad%Qquote 0", "?"},
    };
    for (const auto& c : cases) {
        const std::string error = tokenize_error(c.text);
        // "?" marks a row that must be refused but whose wording is not fixed.
        if (c.error == "?") {
            EXPECT_FALSE(error.empty()) << c.text;
        } else {
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

TEST(ScheduleText, ValuesAndLastGroupWins)
{
    schedule_items_t items;
    // Shows what each type reads: %S becomes a blank in the text, the boolean comes from the last
    // token and ignores the "x", and type 3 yields an unsigned like type 1. The same State is
    // given twice, first as 1 and then as 5, and the later one stays.
    tokenize_schedule("4 Job State 7 1 0 1 Action Log 7 0 hello%Sworld 0 Time UseUTC 7 2 x 1 Job State 7 3 0 5", items);
    ASSERT_EQ(items.size(), 1u);
    // boost::get throws when the stored type differs, so these lines check the type as well as the
    // value.
    EXPECT_EQ(boost::get<unsigned>(items["7"]["Job"]["State"]), 5u);
    EXPECT_EQ(boost::get<std::string>(items["7"]["Action"]["Log"]), "hello world");
    EXPECT_TRUE(boost::get<bool>(items["7"]["Time"]["UseUTC"]));
}

// Builds items as text, sends them through the tokenizer and the parser, and compares the
// resulting jobs with one line each. An item that cannot be used must leave no job, and in the
// rows that name a log line the reason must be logged; the parser itself does not throw for it.
TEST(ScheduleText, ItemsBecomeJobs)
{
    auto time_class = [](const std::string& id, const std::string& kind) {
        return text_value("Time", "Class", id, kind);
    };
    auto hm = [](const std::string& id, unsigned h, unsigned m) {
        return std::vector<group_t>{number_value("Time", "Hour", id, h), number_value("Time", "Minute", id, m)};
    };
    // Day counts from Monday as 0, while the expected lines count from Sunday as 0. So 0 becomes
    // 1, 5 becomes 6 and 6 becomes 0; 7 is refused instead of wrapping round.
    auto weekly = [&](const std::string& id, unsigned day) {
        auto groups = log_job(id, 1, {time_class(id, "weekly_job_t"), number_value("Time", "Day", id, day)});
        auto t = hm(id, 8, 0);
        groups.insert(groups.end(), t.begin(), t.end());
        return groups;
    };
    // The states in the table combine bits: 1 is enabled, 2 critical and 4 once only. State 5
    // therefore gives an enabled once-only job, 3 a critical one, and 6 is skipped because bit 1
    // is missing. In the row with every kind, an interval of 0 minutes becomes 1, and the gap of
    // 60 given to that job does not show up in it. Hour 25 is kept as a duration, but an hour
    // count too large for one is refused.
    struct {
        const char* name;
        std::vector<group_t> groups;
        std::vector<std::string> jobs;
        std::string log; // a line the parse must write
    } cases[] = {
        {"the documented example",
         join({log_job("7", 1, {time_class("7", "daily_job_t")}), hm("7", 9, 30)}),
         {"daily 09:30:00 7 \"Job 7\""},
         ""},
        {"every kind",
         join({log_job("1", 1, {time_class("1", "at_start_job_t"), number_value("Time", "RandomGap", "1", 60)}),
               log_job("2", 5,
                       {time_class("2", "in_N_mins_after_job_t"), text_value("Time", "After", "2", "1"),
                        number_value("Time", "In", "2", 10)}),
               log_job("3", 3,
                       {time_class("3", "every_N_mins_job_t"), number_value("Time", "Every", "3", 0),
                        number_value("Time", "RandomGap", "3", 60)}),
               log_job("4", 1,
                       {time_class("4", "hourly_job_t"),
                        number_value("Time", "Minute", "4", 30),
                        {"Time", "UseUTC", "4", "2", "0", "1"}}),
               log_job("5", 1, {time_class("5", "monthly_job_t"), number_value("Time", "Day", "5", 31)}),
               hm("5", 1, 2)}),
         {"every 1 3 \"Job 3\" critical", "hourly :30 4 \"Job 4\" utc", "monthly 31 5 \"Job 5\"",
          "relative 2 \"Job 2\" once after 1 in 10", "start 1 \"Job 1\" gap 60"},
         ""},
        {"disabled", log_job("8", 6, {time_class("8", "at_start_job_t")}), {}, "Skipping disabled job with id 8"},
        {"missing state",
         {text_value("Action", "Class", "9", "log_job_t"), text_value("Action", "Name", "9", "n"),
          text_value("Action", "Log", "9", "l"), time_class("9", "at_start_job_t")},
         {},
         "Skipping unparsable item with id 9: cannot find item \"State\""},
        {"bool state",
         {{"Job", "State", "9", "2", "0", "1"}},
         {},
         "Skipping unparsable item with id 9: boost::bad_get: failed value get using boost::get"},
        {"id 0 and %Z",
         join({log_job("0", 1, {time_class("0", "at_start_job_t")}),
               log_job("%Z", 1, {time_class("%Z", "at_start_job_t")})}),
         {},
         ""},
        {"unknown task class",
         {number_value("Job", "State", "6", 1), text_value("Action", "Class", "6", "mail_job_t"),
          text_value("Action", "Name", "6", "n"), time_class("6", "at_start_job_t")},
         {},
         "Task class \"mail_job_t\" is not supported, skipped"},
        {"unknown policy",
         log_job("6", 1, {time_class("6", "yearly_job_t")}),
         {},
         "Scheduling policy \"yearly_job_t\" is not supported"},
        {"weekly Monday", weekly("w", 0), {"weekly 1 08:00:00 w \"Job w\""}, ""},
        {"weekly Saturday", weekly("w", 5), {"weekly 6 08:00:00 w \"Job w\""}, ""},
        {"weekly Sunday", weekly("w", 6), {"weekly 0 08:00:00 w \"Job w\""}, ""},
        {"weekly day 7", weekly("w", 7), {}, "Skipping unparsable item with id w: Weekday is out of range 0..6"},
        {"daily at hour 25",
         join({log_job("d", 1, {time_class("d", "daily_job_t")}), hm("d", 25, 0)}),
         {"daily 25:00:00 d \"Job d\""},
         ""},
        {"daily at more hours than a duration holds",
         join({log_job("d", 1, {time_class("d", "daily_job_t")}), hm("d", 4294967295u, 0)}),
         {},
         "Skipping unparsable item with id d: Time of day is out of range"},
        {"run task",
         {number_value("Job", "State", "r", 1),
          text_value("Action", "Class", "r", "run_job_t"),
          text_value("Action", "Name", "r", "n"),
          text_value("Action", "Path", "r", "/bin/echo"),
          text_value("Action", "Args", "r", "a%S\"b\""),
          {"Action", "Synchronous", "r", "2", "0", "1"},
          time_class("r", "at_start_job_t")},
         {"start r \"n\""},
         "Created run task: Path & args: \"/bin/echo a \\\"b\\\"\"; Synchronous: true"},
    };
    for (const auto& c : cases) {
        // The capture must begin before parsing, as the lines to be checked are written while the
        // jobs are built.
        auto log = test_support::capture_log();
        schedule_items_t items;
        tokenize_schedule(schedule(c.groups), items);
        job_sets_t sets;
        // The last argument holds pending times of relative jobs by id; here there are none.
        parse_schedule_items(sets, items, {});
        EXPECT_EQ(describe(sets), c.jobs) << c.name;
        // An empty entry means the row makes no statement about the log, not that the log must be
        // empty.
        if (!c.log.empty()) {
            EXPECT_TRUE(log->contains("[Scheduler] " + c.log)) << c.name << "\n" << log->text();
        }
    }
}

// Parsing a new schedule also tidies the set of once-only jobs that have already run. An id stays
// remembered only while its item is listed, enabled and still once only; otherwise it is
// forgotten, and the job may run again if it comes back.
TEST(ScheduleText, OnceOnlyIdsArePruned)
{
    const auto at_start = [](const std::string& id, unsigned state) {
        return log_job(id, state, {text_value("Time", "Class", id, "at_start_job_t")});
    };
    job_sets_t sets;
    sets.once_executed = {"a", "b", "c", "d"};
    // The states are sums of bits: 5 is enabled and once only, 4 is once only but not enabled, and
    // 1 is enabled alone.
    schedule_items_t items;
    // a: still once-only and enabled (skipped, remembered); b: disabled; c: enabled but no longer
    // once-only (runs, forgotten); d: not listed; e: once-only, never ran.
    tokenize_schedule(schedule(join({at_start("a", 5), at_start("b", 4), at_start("c", 1), at_start("e", 5)})), items);
    auto log = test_support::capture_log();
    parse_schedule_items(sets, items, {});
    // e is not in the set either: parsing creates its job but does not count it as executed.
    EXPECT_EQ(sets.once_executed, (std::set<std::string>{"a"}));
    // a is missing because it has run before. c appears without "once", as its new state no longer
    // has that bit.
    EXPECT_EQ(describe(sets), (std::vector<std::string>{"start c \"Job c\"", "start e \"Job e\" once"}));
    EXPECT_TRUE(log->contains("Skipping once executed job with id a"));
}

TEST(ScheduleText, RelativeJobsKeepTheirPendingTime)
{
    schedule_items_t items;
    tokenize_schedule(schedule(log_job("r", 1,
                                       {text_value("Time", "Class", "r", "in_N_mins_after_job_t"),
                                        text_value("Time", "After", "r", "x"), number_value("Time", "In", "r", 5)})),
                      items);
    // Any fixed time will do, since the test only checks that it is carried over unchanged.
    const auto when = boost::posix_time::time_from_string("2024-01-05 10:00:00");
    job_sets_t sets;
    // The map gives pending times by job id. "r" takes its own, and "other", which is not in the
    // schedule, must neither create a job nor disturb the parse.
    parse_schedule_items(sets, items, {{"r", when}, {"other", when}});
    // An ASSERT and not an EXPECT, because the next line dereferences the first element.
    ASSERT_EQ(sets.relative_jobs.size(), 1u);
    EXPECT_EQ((*sets.relative_jobs.begin())->pending_time, when);
}

// Every line that quotes the server's schedule is one line of a bounded size: an id, a class, a
// policy or a command line with a line feed, an ESC and 100 KB is escaped and cut with its length.
TEST(ScheduleText, PeerTextsReachTheLogAsOneBoundedLine)
{
    // A line feed followed by words that look like a log entry, an ESC sequence for terminals, and
    // 102400 filler bytes, so that one value tests both escaping and cutting.
    const std::string value = "a\nERROR forged\x1b[2J" + std::string(100 * 1024, 'x');
    std::string quoted;
    // The value has to be quoted to travel as a single token; its raw blanks would otherwise shift
    // the groups that follow.
    runtime::quote_append(value.data(), value.size(), quoted);
    // How the beginning must look in the log: the line feed and the ESC each appear as four
    // visible characters, a backslash, x and two hex digits.
    const std::string shown = "a\\x0AERROR forged\\x1B[2J";
    const auto time_class = [](const std::string& id, const std::string& kind) {
        return text_value("Time", "Class", id, kind);
    };
    // An id stays in its quoted form, which holds no control byte.
    const std::string quoted_id = quoted.substr(0, 20);
    // Each row puts the long value in a different field and names the beginning of the line that
    // must report it, so every one of these messages is checked for itself.
    const struct {
        std::string line;
        std::vector<group_t> groups;
    } cases[] = {
        {"Skipping disabled job with id " + quoted_id, log_job(quoted, 6, {time_class(quoted, "at_start_job_t")})},
        {"Skipping unparsable item with id " + quoted_id, {text_value("Action", "Class", quoted, "log_job_t")}},
        {"Task class \"" + shown,
         {number_value("Job", "State", "6", 1), text_value("Action", "Class", "6", quoted),
          text_value("Action", "Name", "6", "n"), time_class("6", "at_start_job_t")}},
        {"Scheduling policy \"" + shown, log_job("6", 1, {time_class("6", quoted)})},
        {"Created run task: Path & args: \"" + shown,
         {number_value("Job", "State", "r", 1),
          text_value("Action", "Class", "r", "run_job_t"),
          text_value("Action", "Name", "r", "n"),
          text_value("Action", "Path", "r", quoted),
          text_value("Action", "Args", "r", "b"),
          {"Action", "Synchronous", "r", "2", "0", "1"},
          time_class("r", "at_start_job_t")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto log = test_support::capture_log();
        schedule_items_t items;
        tokenize_schedule(schedule(c.groups), items);
        job_sets_t sets;
        parse_schedule_items(sets, items, {});
        // Set only by a line that begins as expected and also carries the " bytes)" of the length
        // note, so a text that was shown without being cut fails as well.
        bool seen = false;
        std::string starts;
        for (const auto& line : log->take()) {
            // Holds for each captured line, not just the expected one. A raw line feed, carriage
            // return or ESC anywhere would mean that the value got through unescaped.
            EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line.substr(0, 80);
            // 4296 bytes are allowed, a small part of the value's more than 100 KB, so a line
            // holding the whole value fails. The failure message prints only 80 characters for the
            // same reason.
            EXPECT_LE(line.size(), 4096u + 200u) << line.substr(0, 80);
            // Gathers the start of each line, so that a failure below shows what was logged
            // without printing the long values.
            starts += line.substr(0, 100) + "\n";
            if (line.find("[Scheduler] " + c.line) != std::string::npos)
                seen = line.find(" bytes)") != std::string::npos;
        }
        EXPECT_TRUE(seen) << starts;
    }
}
