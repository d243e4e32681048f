// Next runs of the whole scheduler on a simulated machine (a UTC clock, the local wall clock of
// the Berlin zone, sleeps measured on the local clock) against an oracle written in Python
// from the same rules (next_run_oracle.py, zoneinfo over tzdata). The cases are in
// next_run_cases.json.
#include "scheduler_fixture.hpp"

#include <test_support/run_command.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

using namespace sched_test;

namespace {

// AGENT_SOURCE_DIR must be set: getenv returns null otherwise, and a std::string cannot be built
// from null.
std::string source_dir() { return std::string(std::getenv("AGENT_SOURCE_DIR")) + "/agent/scheduler/tests/"; }

std::time_t epoch_of_local(const pt::ptime& local)
{
    std::tm fields = pt::to_tm(local);
    // -1 leaves it to mktime to find out whether summer time applies at that local time.
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

// The result carries no zone offset, so the two passes of the repeated autumn hour give equal
// values; the UTC time recorded with each run tells them apart.
pt::ptime local_of(std::time_t t)
{
    std::tm fields{};
    ::localtime_r(&t, &fields);
    return pt::ptime_from_tm(fields);
}

pt::ptime utc_of(std::time_t t) { return pt::from_time_t(t); }

// One schedule item of the case's policy with a log task.
std::string schedule_for(const nlohmann::json& c)
{
    std::vector<group_t> groups{{"Job", "State", "1", "1", "0", "1"},
                                {"Action", "Class", "1", "0", "log_job_t", "0"},
                                {"Action", "Name", "1", "0", "Job", "0"},
                                {"Action", "Log", "1", "0", "run", "0"},
                                {"Time", "Class", "1", "0", c.at("policy").get<std::string>(), "0"}};
    // A boolean becomes a group of type 2 and another value one of type 1, its value in the last
    // token: a RandomGap of 60 gives "Time RandomGap 1 1 0 60".
    for (const auto& [key, value] : c.at("time").items()) {
        if (value.is_boolean())
            groups.push_back({"Time", key, "1", "2", "0", value.get<bool>() ? "1" : "0"});
        else
            groups.push_back({"Time", key, "1", "1", "0", std::to_string(value.get<unsigned>())});
    }
    return schedule_text(groups);
}

} // namespace

class next_run_oracle : public scheduler_fixture_t {
protected:
    // Runs the case on the scheduler; returns [run time, next run after it, run time in UTC] per
    // run.
    nlohmann::json simulate(const nlohmann::json& c, long& offset)
    {
        std::time_t t = epoch_of_local(pt::time_from_string(c.at("start").get<std::string>()));
        // 0: no suspend (or done).
        std::time_t suspend_at = c.contains("suspend")
            ? epoch_of_local(pt::time_from_string(c.at("suspend").at("at").get<std::string>()))
            : 0;
        now = local_of(t);
        utc_now = utc_of(t);
        make();
        scheduler->configure(true);
        scheduler->set_schedule(schedule_for(c));
        EXPECT_EQ(scheduler->jobs().periodic_jobs.size(), 1u);
        // The reference is kept for the whole loop, so job.next_time shows the result of each
        // rescheduling.
        const periodic_job_t& job = **scheduler->jobs().periodic_jobs.begin();
        // The offset is random, so it is handed back for the oracle to compute with the same one.
        offset = job.random_offset.total_seconds();
        nlohmann::json runs = nlohmann::json::array();
        const unsigned wanted = c.at("runs").get<unsigned>();
        const unsigned max_wakes = c.value("wakes", 100000u);
        // A wake that yields no result is not a run, so wakes are limited separately; otherwise a
        // job that never runs would loop forever.
        for (unsigned wakes = 0; runs.size() < wanted && wakes < max_wakes; ++wakes) {
            if (!timer->armed()) {
                ADD_FAILURE() << "no wait armed";
                break;
            }
            t += timer->delay->total_seconds();
            // The suspend happens once, at the first wake at or after its time. With a wake due at
            // 1000, a suspend at 990 and 3600 seconds, t becomes 4600.
            if (suspend_at != 0 && t >= suspend_at) {
                t += c.at("suspend").at("seconds").get<long>();
                suspend_at = 0;
            }
            // Both clocks must be moved before fire(), as the scheduler reads them while it
            // handles the wake.
            now = local_of(t);
            utc_now = utc_of(t);
            fire();
            // next_time is read after fire(), so it already names the run that follows this one.
            if (!take_results().empty())
                runs.push_back(
                    {pt::to_simple_string(now), pt::to_simple_string(job.next_time), pt::to_simple_string(*utc_now)});
        }
        scheduler->stop();
        scheduler.reset();
        return runs;
    }
};

TEST_F(next_run_oracle, MatchesThePythonOracle)
{
    std::ifstream in(source_dir() + "next_run_cases.json");
    ASSERT_TRUE(in) << source_dir();
    nlohmann::json cases = nlohmann::json::parse(in);
    std::map<std::string, nlohmann::json> ours;
    for (auto& c : cases) {
        long offset = 0;
        ours[c.at("name")] = simulate(c, offset);
        // Passes the drawn offset to the Python side through the case file.
        c["offset"] = offset;
        if (c.at("time").contains("RandomGap")) {
            EXPECT_TRUE(offset >= 1 && offset <= c.at("time").at("RandomGap").get<long>()) << offset;
        }
    }
    const std::string input = (dir.path / "cases.json").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(input) << cases.dump();
    const auto oracle = test_support::run_command("python3 " + source_dir() + "next_run_oracle.py " + input);
    ASSERT_EQ(oracle.status, 0) << oracle.out;
    const nlohmann::json expected = nlohmann::json::parse(oracle.out);
    for (const auto& c : cases) {
        const std::string name = c.at("name");
        EXPECT_EQ(ours[name], expected.at(name)) << name;
        // Catches a case that used up its wakes too early, even if the oracle stopped short as
        // well.
        EXPECT_EQ(ours[name].size(), c.at("runs").get<std::size_t>()) << name;
    }
}
