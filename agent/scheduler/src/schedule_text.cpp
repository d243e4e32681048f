// The schedule text: tokenizer and the parsers of items, tasks and time policies.
#include <ov/scheduler/schedule_text.hpp>

#include <runtime/text/quote.hpp>

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <limits>
#include <vector>

#include "scheduler_log.hpp"

namespace pt = boost::posix_time;

namespace {

// Bits of the number under "State" in the "Job" section. For example, 5 is an enabled job that
// runs once and is not critical.
constexpr unsigned state_enabled = 1;
constexpr unsigned state_critical = 2;
constexpr unsigned state_once_only = 4;

// The returned reference points into the section, so it must not outlive it.
const schedule_value_t& find(const schedule_section_t& section, const std::string& key)
{
    const auto found = section.find(key);
    if (found == section.end())
        throw not_found_t(key);
    return found->second;
}

// The stored type must be exactly T: boost::get raises bad_get otherwise, so a number 1 does not
// pass for a bool. For an item of a schedule such an exception means that this item is skipped.
template <class T> const T& get(const schedule_section_t& section, const std::string& key)
{
    return boost::get<T>(find(section, key));
}

// The fallback covers a missing key alone. A key that is present with another type still throws,
// so a malformed value is not silently replaced by the default.
template <class T> T get_or(const schedule_section_t& section, const std::string& key, T fallback)
{
    const auto found = section.find(key);
    return found == section.end() ? fallback : boost::get<T>(found->second);
}

// Every blank ends a token: adjacent blanks give an empty token between them.
std::vector<std::string> split_at_blanks(const std::string& text)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = text.find(' ', start);
        // The text "1 a  b" gives "1", "a", "" and "b". The empty token matters to
        // tokenize_schedule, where a field is known by its place in the group.
        tokens.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        // The last token is added before this test, so a text without blanks gives one token and
        // an empty text gives one empty token.
        if (blank == std::string::npos)
            return tokens;
        start = blank + 1;
    }
}

// Hours and minutes have no range of their own: they add up as a duration. A sum that a duration
// cannot hold (microseconds in 64 bits) is refused.
pt::time_duration time_of_day(const schedule_section_t& time)
{
    // Held in 64 bits so that the multiplication by 60 cannot wrap for a large unsigned hour. Hour
    // 7 with minute 90 is accepted and gives 510 minutes, that is 08:30.
    const std::uint64_t hour = get<unsigned>(time, "Hour");
    const std::uint64_t minutes = hour * 60 + get<unsigned>(time, "Minute");
    // The divisor is the number of microseconds in a minute. The limit is about 1.5e11 minutes,
    // which the largest 32-bit hour times 60 does exceed, so the test below can fail for real
    // input.
    constexpr std::uint64_t most_minutes = std::numeric_limits<std::int64_t>::max() / 60'000'000;
    if (minutes > most_minutes)
        throw std::runtime_error("Time of day is out of range");
    return pt::minutes(static_cast<std::int64_t>(minutes));
}

} // namespace

not_found_t::not_found_t(const std::string& key) : std::runtime_error("cannot find item \"" + key + "\"") {}

const schedule_section_t& schedule_section(const schedule_item_t& item, const std::string& name)
{
    // Static, so the returned reference stays valid for any caller. A missing section then behaves
    // like one without keys: the first required key raises not_found_t, which names that key.
    static const schedule_section_t empty;
    const auto found = item.find(name);
    return found == item.end() ? empty : found->second;
}

// The text is a count followed by that many groups of six tokens: section, key, item id, type,
// quoted string and plain value. The group 'Job State 7 1 "" 5' stores the number 5 under item 7,
// section Job, key State. On an exception items may be partly filled, so it must not be used then.
void tokenize_schedule(const std::string& text, schedule_items_t& items)
{
    items.clear();
    const std::vector<std::string> tokens = split_at_blanks(text);
    if (tokens.empty())
        throw std::runtime_error("empty schedule");
    const auto count = boost::lexical_cast<std::uint64_t>(tokens[0]);
    // Thirteen tokens make (13 - 1) / 6 = 2 groups, and the first token must then be 2. A lone "0"
    // is a valid schedule with no items, which replaces the running jobs with none.
    const std::size_t groups = (tokens.size() - 1) / 6;
    if ((tokens.size() - 1) % 6 != 0 || groups != count)
        throw std::runtime_error("invalid number of tokens");
    for (std::size_t g = 0; g < groups; ++g) {
        // Points at the first of the group's six tokens. The check above guarantees that t[5]
        // exists.
        const std::string* t = &tokens[1 + 6 * g];
        const std::string& type = t[3];
        schedule_value_t value;
        if (type == "0") {
            std::string unquoted;
            // Unquoting comes after the split, so a string value must not hold a raw blank: it
            // would shift all the tokens after it.
            runtime::unquote(runtime::lstr_t(t[4]), unquoted);
            value = std::move(unquoted);
        } else if (type == "1" || type == "3" || type == "4") {
            // These three types are stored alike as unsigned, so later code reads them all with
            // get<unsigned>. Text that is no number throws and refuses the whole schedule, not
            // just this item.
            value = boost::lexical_cast<unsigned int>(t[5]);
        } else if (type == "2") {
            if (t[5] == "1")
                value = true;
            else if (t[5] == "0")
                value = false;
            else
                throw std::runtime_error("bool format unrecognized: " + t[5]);
        } else {
            throw std::runtime_error("format unrecognized: " + type);
        }
        // The maps create missing items and sections on the way. When the same item, section and
        // key come twice, the later value wins.
        items[t[2]][t[0]][t[1]] = std::move(value);
    }
}

// Returns null for a class it does not know, which callers must check, and throws when a required
// key is missing or has the wrong type. The caller's intrusive_ptr takes over the new task.
boost::intrusive_ptr<ov_task_t> parse_task(const std::string& id, const schedule_section_t& action)
{
    const std::string& kind = get<std::string>(action, "Class");
    const std::string& name = get<std::string>(action, "Name");
    if (kind == "log_job_t")
        return new log_task_t(name, id, get<std::string>(action, "Log"));
    if (kind == "ovscan_job_t")
        return new ovscan_task_t(name, id, get<std::string>(action, "ScanMode"));
    // Path and arguments are joined with one blank into a single command line, so the path must
    // already be quoted as the command line needs it. Empty arguments leave a trailing blank.
    if (kind == "run_job_t")
        return new run_task_t(name, id, get<std::string>(action, "Path") + " " + get<std::string>(action, "Args"),
                              get<bool>(action, "Synchronous"));
    scheduler_log::write(SX_LOG_DEBUG,
                         [&] { return "Task class " + scheduler_log::quoted(kind) + " is not supported, skipped"; });
    return nullptr;
}

// Builds the job for the policy class and puts it into the matching set. Insertion is the last
// step, so an exception for a missing or bad key leaves the sets as they were.
void parse_job_policy(job_sets_t& sets, const schedule_section_t& time, bool critical, bool once_only,
                      const pt::ptime& pending, const boost::intrusive_ptr<ov_task_t>& task)
{
    const std::string& kind = get<std::string>(time, "Class");
    const unsigned gap = get_or<unsigned>(time, "RandomGap", 0);
    // Start jobs and relative jobs return before UseUTC is read and do not take the critical flag:
    // one runs at configuration, the other after another job's end.
    if (kind == "at_start_job_t") {
        sets.start_jobs.insert(new at_start_job_t(task, once_only, gap));
        return;
    }
    if (kind == "in_N_mins_after_job_t") {
        boost::intrusive_ptr<relative_job_t> job(
            new relative_job_t(task, once_only, gap, get<std::string>(time, "After"), get<unsigned>(time, "In")));
        // A countdown already running under the former schedule goes on with its old time. Without
        // this, each new schedule would cancel the wait until the preceding job ends again. The
        // value is not_a_date_time when nothing was pending.
        job->pending_time = pending;
        sets.relative_jobs.insert(job);
        return;
    }
    const bool utc = get_or<bool>(time, "UseUTC", false);
    boost::intrusive_ptr<periodic_job_t> job;
    if (kind == "every_N_mins_job_t") {
        // RandomGap has no effect on this kind; its constructor passes 0 to the base.
        job = new every_n_mins_job_t(task, critical, once_only, utc, get<unsigned>(time, "Every"));
    } else if (kind == "hourly_job_t") {
        job = new hourly_job_t(task, critical, once_only, utc, gap, get<unsigned>(time, "Minute"));
    } else if (kind == "daily_job_t") {
        job = new daily_job_t(task, critical, once_only, utc, gap, time_of_day(time));
    } else if (kind == "weekly_job_t") {
        // The server counts from Monday (0) to Sunday (6); boost from Sunday (0).
        const unsigned day = get<unsigned>(time, "Day");
        // Monday 0 becomes 1, Saturday 5 becomes 6 and Sunday 6 becomes 0. Day 7 would become 8
        // and is refused below, before greg_weekday is built from it.
        const unsigned weekday = day == 6 ? 0 : day + 1;
        if (weekday > 6)
            throw std::runtime_error("Weekday is out of range 0..6");
        job = new weekly_job_t(task, critical, once_only, utc, gap, time_of_day(time),
                               boost::gregorian::greg_weekday(static_cast<unsigned short>(weekday)));
    } else if (kind == "monthly_job_t") {
        // The day is not checked here. One beyond the month's end means its last day, and 0 shows
        // up when the run is planned, where the job is marked invalid.
        job = new monthly_job_t(task, critical, once_only, utc, gap, time_of_day(time),
                                static_cast<std::int32_t>(get<unsigned>(time, "Day")));
    } else {
        scheduler_log::write(SX_LOG_ERROR,
                             [&] { return "Scheduling policy " + scheduler_log::quoted(kind) + " is not supported"; });
        return;
    }
    sets.periodic_jobs.insert(job);
}

// Each item is parsed on its own, so a bad one is logged and skipped while the others are still
// scheduled. The caller must fill once_executed beforehand, as it decides which one-time jobs are
// left out.
void parse_schedule_items(job_sets_t& sets, const schedule_items_t& items, const relative_times_t& pending)
{
    // Collects the ids worth remembering, so the list does not grow without end. If A and B have
    // run and the new schedule has A alone, just A is kept, and B would run again if it came back
    // later. An item that is disabled or no longer marked as one-time is forgotten too.
    std::set<std::string> executed;
    for (const auto& entry : items) {
        // Named, not bound: the log lines below capture it.
        const std::string& id = entry.first;
        const schedule_item_t& item = entry.second;
        if (id == "%Z" || id == "0")
            continue;
        try {
            // An item without a "Job" section or a "State" key throws here and is skipped as
            // unparsable.
            const unsigned flags = get<unsigned>(schedule_section(item, "Job"), "State");
            if (!(flags & state_enabled)) {
                scheduler_log::write(SX_LOG_DEBUG,
                                     [&] { return "Skipping disabled job with id " + scheduler_log::shown(id); });
                continue;
            }
            if ((flags & state_once_only) && sets.once_executed.count(id)) {
                executed.insert(id);
                scheduler_log::write(SX_LOG_DEBUG,
                                     [&] { return "Skipping once executed job with id " + scheduler_log::shown(id); });
                continue;
            }
            const auto task = parse_task(id, schedule_section(item, "Action"));
            if (!task)
                continue;
            const auto remembered = pending.find(id);
            // The masked flags are numbers such as 2 or 4 and become true when passed as bool.
            parse_job_policy(sets, schedule_section(item, "Time"), flags & state_critical, flags & state_once_only,
                             remembered == pending.end() ? pt::ptime() : remembered->second, task);
        } catch (const std::exception& e) {
            scheduler_log::write(SX_LOG_ERROR, [&] {
                return "Skipping unparsable item with id " + scheduler_log::shown(id) + ": " +
                    scheduler_log::shown(e.what());
            });
        }
    }
    // Replaced after the walk, since the test for executed jobs reads the old set until the last
    // item.
    sets.once_executed = std::move(executed);
}
