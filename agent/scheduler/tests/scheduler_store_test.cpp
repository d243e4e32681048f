// The scheduler's jobs in the state cache: archives written by hand from the class table, the
// versions of stored classes, refused sections and the older files.
#include "scheduler_fixture.hpp"

#include <ov/cache/crypto.hpp>

#include <fstream>

using namespace sched_test;

using scheduler_store = scheduler_fixture_t;

namespace {

// boost.serialization text archives (library version 19). Every class appears with its
// tracking level and class version the first time; a pointer first names its class (an id in
// order of first appearance, with the export key for a polymorphic class that is not
// registered), then the object's id; time_duration is "special h m s fraction" (class version
// 1), a ptime its date as an ISO text followed by its time of day.
const std::string header = "22 serialization::archive 19 ";

// The start set: one at-start job (registered: class id 0) with a log task, once-only, random
// gap 10 with the offset 7 s.
const std::string start_archive = header +
    "0 0 1 0 "                // set: tracking 0, version 0; count 1, item version 0
    "0 0 "                    // intrusive pointer: version 0
    "0 1 0\n0 "               // at_start_job_t: class 0, tracking 1, version 0; object 0
    "0 3 "                    // job_t: version 3
    "0 0 "                    // intrusive pointer to the task
    "5 10 log_task_t 1 0\n1 " // class 5 by its key, version 0; object 1
    "0 2 5 Hello 2 42 2 hi "  // ov_task_t version 2: name, id; log text
    "1 "                      // once_only
    "0 1 0 0 0 7 0 "          // random_offset 7 s
    "10\n";                   // random_gap

// The start set with a second at-start job (object 2) after the first: the second's pointer and
// what follows it.
std::string two_start_jobs(const std::string& second)
{
    return header + "0 0 2 0 0 0 0 1 0\n0 0 3 0 0 5 10 log_task_t 1 0\n1 0 2 5 Hello 2 42 2 hi 1 0 1 0 0 0 7 0 10\n" +
        second;
}

// The rest of the second job after its task's object number: a log task, once-only, offset 7 s,
// gap 10.
const std::string other_task = "5 Other 2 43 2 hi 1 0 0 0 7 0 10\n";

// The periodic set: one job of the kind (class id 2 by its key), critical, next run
// 2024-01-06 09:30, in UTC, with a log task; `own` is the kind's class version followed by its
// own members.
std::string periodic_archive(const std::string& kind, const std::string& own)
{
    const std::size_t blank = own.find(' ');
    return header + "0 0 1 0 0 0 " + // set, count 1, pointer
        "2 " + std::to_string(kind.size()) + " " + kind + " 1 " + own.substr(0, blank) + "\n0 " +
        "0 2 "                           // periodic_job_t: version 2
        "0 3 0 0 "                       // job_t: version 3; task pointer
        "6 10 log_task_t 1 0\n1 "        // the task: class 6; object 1
        "0 2 3 Log 1 1 11 hello world "  // name "Log", id "1", text
        "0 "                             // once_only
        "0 1 0 0 0 0 0 "                 // random_offset 0
        "0 "                             // random_gap
        "1 "                             // critical
        "0 0 0 0 8 20240106 0 9 30 0 0 " // next_time
        "1 " +                           // use_utc
        own.substr(blank + 1) +
        "\n";
}

} // namespace

TEST_F(scheduler_store, HandWrittenArchivesLoadAndAreWrittenTheSame)
{
    struct {
        const char* kind;
        std::string members; // the class version, then the members of the kind
        std::string expect;
    } kinds[] = {
        {"every_n_mins_job_t", "0 15", "every 15"},
        {"hourly_job_t", "0 30", "hourly 30"},
        {"daily_job_t", "0 0 9 30 0 0", "daily 09:30:00"},
        {"weekly_job_t", "0 0 9 30 0 0 0 0 6", "weekly Sat 09:30:00"},
        {"monthly_job_t", "2 0 9 30 0 0 31", "monthly 31 09:30:00"},
    };
    for (const auto& k : kinds) {
        const std::string periodic = periodic_archive(k.kind, k.members);
        ov::cache::Scheduler section;
        section.set_version(1);
        section.set_start(start_archive);
        section.set_periodic(periodic);
        section.set_once_executed(header + "0 0 2 0 1 a 1 b\n");
        section.set_relative(header +
                             "0 0 1 0 0 0 0 1 0\n0 0 3 0 0 5 10 log_task_t 1 0\n1 0 2 3 Rel 1 4 4 text 0 0 "
                             "1 0 0 0 0 0 0 1 1 7\n");
        *store.state()->mutable_scheduler() = section;
        make();
        now = at("2024-01-06 08:00:00");
        scheduler->configure(true);
        const auto& jobs = scheduler->jobs();
        ASSERT_EQ(jobs.periodic_jobs.size(), 1u) << k.kind << "\n" << log->text();
        const periodic_job_t& job = **jobs.periodic_jobs.begin();
        EXPECT_EQ(job.name(), "Log");
        EXPECT_EQ(job.id(), "1");
        EXPECT_TRUE(job.critical && job.use_utc && !job.broken) << k.kind;
        std::string what;
        if (auto* e = dynamic_cast<const every_n_mins_job_t*>(&job))
            what = "every " + std::to_string(e->minutes);
        else if (auto* h = dynamic_cast<const hourly_job_t*>(&job))
            what = "hourly " + std::to_string(h->minute);
        else if (auto* d = dynamic_cast<const daily_job_t*>(&job))
            what = "daily " + pt::to_simple_string(d->time_of_day);
        else if (auto* w = dynamic_cast<const weekly_job_t*>(&job))
            what = std::string("weekly ") + w->weekday.as_short_string() + " " + pt::to_simple_string(w->time_of_day);
        else if (auto* m = dynamic_cast<const monthly_job_t*>(&job))
            what = "monthly " + std::to_string(m->day) + " " + pt::to_simple_string(m->time_of_day);
        EXPECT_EQ(what, k.expect);
        ASSERT_EQ(jobs.start_jobs.size(), 1u);
        const at_start_job_t& start = **jobs.start_jobs.begin();
        EXPECT_EQ(start.name(), "Hello");
        EXPECT_EQ(start.id(), "42");
        EXPECT_EQ(dynamic_cast<const log_task_t&>(*start.task).text(), "hi");
        EXPECT_TRUE(start.once_only);
        EXPECT_EQ(start.random_gap, 10u);
        EXPECT_EQ(start.random_offset, pt::seconds(7));
        EXPECT_EQ(jobs.once_executed, (std::set<std::string>{"a", "b"}));
        ASSERT_EQ(jobs.relative_jobs.size(), 1u);
        EXPECT_EQ((*jobs.relative_jobs.begin())->after, "1");
        EXPECT_EQ((*jobs.relative_jobs.begin())->in_minutes, 7u);

        // Written again before anything ran or was rescheduled: the same texts.
        for (auto& job_ : jobs.periodic_jobs)
            job_->next_time = at("2024-01-06 09:30:00");
        scheduler->serialize();
        const auto& written = store.state()->scheduler();
        EXPECT_EQ(written.start(), start_archive);
        EXPECT_EQ(written.periodic(), periodic) << k.kind;
        EXPECT_EQ(written.once_executed(), section.once_executed());
        EXPECT_EQ(written.relative(), section.relative());
        scheduler->stop();
        scheduler.reset();
    }
}

// The second job of a set names its task's class by the number it got first, as boost writes it.
TEST_F(scheduler_store, ClassesMetBeforeAreNamedByTheirNumbers)
{
    const std::string archive = two_start_jobs("0\n2 5\n3 " + other_task);
    ov::cache::Scheduler section;
    section.set_version(1);
    section.set_start(archive);
    section.set_periodic(header + "0 0 0 0\n");
    *store.state()->mutable_scheduler() = section;
    make();
    scheduler->configure(true);
    std::set<std::string> names;
    for (const auto& job : scheduler->jobs().start_jobs)
        names.insert(job->name());
    EXPECT_EQ(names, (std::set<std::string>{"Hello", "Other"})) << log->text();
    scheduler->stop();
}

TEST_F(scheduler_store, StoredClassVersions)
{
    // A monthly job of class version 1 has no day: broken, never run.
    ov::cache::Scheduler section;
    section.set_version(1);
    section.set_start(header + "0 0 0 0\n");
    section.set_periodic(periodic_archive("monthly_job_t", "1 0 9 30 0 0"));
    *store.state()->mutable_scheduler() = section;
    make();
    scheduler->configure(true);
    EXPECT_TRUE(log->contains("3|[Scheduler] Skip broken task \"Log\""));
    ASSERT_EQ(scheduler->jobs().periodic_jobs.size(), 1u);
    EXPECT_TRUE((*scheduler->jobs().periodic_jobs.begin())->broken);
    EXPECT_EQ(*timer->delay, pt::minutes(30));
    for (int i = 0; i < 3; ++i)
        sleep();
    EXPECT_TRUE(results.empty());
    scheduler->stop();
    scheduler.reset();

    // A job of class version 2 has no random offset or gap.
    section.set_start(header + "0 0 1 0 0 0 0 1 0\n0 0 2 0 0 5 10 log_task_t 1 0\n1 0 2 1 S 1 9 1 x 0\n");
    section.set_periodic(header + "0 0 0 0\n");
    *store.state()->mutable_scheduler() = section;
    make();
    scheduler->configure(true);
    ASSERT_EQ(scheduler->jobs().start_jobs.size(), 1u) << log->text();
    const auto& start = **scheduler->jobs().start_jobs.begin();
    EXPECT_EQ(start.random_offset, pt::seconds(0));
    EXPECT_EQ(start.random_gap, 0u);
    // With no offset it ran at start.
    run_posted();
    EXPECT_EQ(take_results(), (std::vector<std::string>{"ok|S|9|Success"}));
}

TEST_F(scheduler_store, RefusedSectionsAreCleared)
{
    struct {
        const char* name;
        unsigned version;
        bool start, periodic;
        std::string archive;
        std::string error;
    } cases[] = {
        {"version 2", 2, true, true, header + "0 0 0 0\n", "scheduler: Data file corrupted"},
        {"no periodic", 1, true, false, header + "0 0 0 0\n", "scheduler: Data file corrupted"},
        {"broken archive", 1, true, true, "22 serialization::archive 19 0 0 1 0 0 0 7 1 0\n", ""},
        {"not an archive", 1, true, true, "hello", "input stream error"},
        // Numbers that boost would take on trust: a class number beyond its table, a class
        // never read through a pointer (the set), a class named again under a new number, a
        // pointer to an object read as another class (the first job's task), a text longer than
        // the archive.
        {"class number beyond", 1, true, true, header + "0 0 1 0 0 0 7 10 log_task_t 1 0\n0 0 0\n",
         "unregistered class"},
        {"class without pointers", 1, true, true, header + "0 0 1 0 0 0 1\n0 0 0\n", "unregistered class"},
        {"class named again", 1, true, true, two_start_jobs("0\n2 0 7 10 log_task_t 1 0\n3 " + other_task),
         "unregistered class"},
        {"object of another class", 1, true, true, two_start_jobs("0\n1\n"), "unregistered class"},
        {"text beyond the end", 1, true, true,
         header + "0 0 1 0 0 0 0 1 0\n0 0 3 0 0 5 10 log_task_t 1 0\n1 0 2 4000000000 Hello", "input stream error"},
    };
    for (const auto& c : cases) {
        ov::cache::Scheduler section;
        section.set_version(c.version);
        if (c.start)
            section.set_start(c.archive);
        if (c.periodic)
            section.set_periodic(c.archive);
        *store.state()->mutable_scheduler() = section;
        log->clear();
        make();
        scheduler->configure(true);
        EXPECT_TRUE(log->contains("4|[Scheduler] Cannot load scheduler jobs: " + c.error)) << c.name << log->text();
        EXPECT_FALSE(store.state()->has_scheduler()) << c.name;
        // The file holds the cleared section too.
        ov::cache::store_t reread("store");
        reread.set_cache_directory(dir.path);
        EXPECT_FALSE(reread.state()->has_scheduler()) << c.name;
        scheduler->stop();
        scheduler.reset();
    }
}

// A next run is stored as a date and a time of day; only a time between the years 1400 and 9999
// can be written back, and one that reads outside them refuses the section. So does a duration
// (here a daily job's time of day) or a time whose count of ticks overflows 64 bits.
TEST_F(scheduler_store, TimesThatCannotBeCountedOrWrittenAreRefused)
{
    const std::string stored_next = "8 20240106 0 9 30 0 0";
    struct {
        const char* next;   // the stored date, then the time of day
        const char* of_day; // the daily job's time of day: special, hours, minutes, seconds, fraction
        bool refused;
    } cases[] = {
        {"8 99991231 0 23 59 59 999999", "0 9 30 0 0", false},            // the last time that can be written
        {"8 14000101 0 0 0 0 0", "0 9 30 0 0", false},                    // the first
        {"8 99991231 0 24 0 0 0", "0 9 30 0 0", true},                    // 10000-01-01 00:00
        {"8 20240106 0 90240106 0 0 0", "0 9 30 0 0", true},              // ten thousand years on
        {"8 14000101 0 -1 0 0 0", "0 9 30 0 0", true},                    // 1399-12-31 23:00
        {"8 20240106 0 9024010600 9 30 0", "0 9 30 0 0", true},           // its microseconds overflow
        {"8 99991231 0 2562047788 0 0 0", "0 9 30 0 0", true},            // fits alone, not after the date
        {"8 20240106 0 9 30 0 0", "0 9223372036854775807 0 0 0", true},   // its seconds overflow
        {"8 20240106 0 9 30 0 0", "0 9024010600 0 0 0", true},            // its microseconds
        {"8 20240106 0 9 30 0 0", "0 2562047788 0 0 999999999999", true}, // with the fraction
        {"8 20240106 0 9 30 0 0", "0 -9223372036854775808 0 0 0", true},  // no absolute value
        {"8 20240106 0 9 30 0 0", "0 0 0 0 -9223372036854775808", true},
    };
    for (const auto& c : cases) {
        ov::cache::Scheduler section;
        section.set_version(1);
        section.set_start(header + "0 0 0 0\n");
        std::string periodic = periodic_archive("daily_job_t", std::string("0 ") + c.of_day);
        periodic.replace(periodic.find(stored_next), stored_next.size(), c.next);
        section.set_periodic(periodic);
        *store.state()->mutable_scheduler() = section;
        log->clear();
        make();
        scheduler->configure(true);
        EXPECT_EQ(log->contains("4|[Scheduler] Cannot load scheduler jobs: input stream error"), c.refused)
            << c.next << " / " << c.of_day << "\n"
            << log->text();
        EXPECT_EQ(scheduler->jobs().periodic_jobs.size(), c.refused ? 0u : 1u) << c.next << " / " << c.of_day;
        EXPECT_EQ(store.state()->has_scheduler(), !c.refused) << c.next << " / " << c.of_day;
        scheduler->serialize();
        scheduler->stop();
        scheduler.reset();
    }
}

TEST_F(scheduler_store, OldStartFileIsConvertedAndRemoved)
{
    // The older file: the start set's archive, enciphered with its digest.
    std::string sealed;
    ASSERT_TRUE(
        ov::cache::gost_seal(reinterpret_cast<const unsigned char*>(ov::cache::deprecated_key_text()), nullptr, nullptr,
                             0, start_archive.data(), start_archive.size(),
                             [&](const void* d, unsigned long n) { sealed.assign(static_cast<const char*>(d), n); }));
    std::ofstream(dir.path / "start", std::ios::binary) << sealed;
    std::ofstream(dir.path / "periodic", std::ios::binary) << "not sealed";
    make();
    scheduler->configure(true);
    // Each converted file is written to the store as a schedule is, and said so before it is
    // reported converted.
    const std::string text = log->text();
    const auto written = text.find("0|[Scheduler] Scheduler: serializing scheduler jobs\n");
    ASSERT_NE(written, std::string::npos) << text;
    EXPECT_LT(written, text.find("[Scheduler] Converted scheduler start jobs cache")) << text;
    EXPECT_TRUE(log->contains("[Scheduler] Converted scheduler start jobs cache")) << log->text();
    EXPECT_TRUE(log->contains("4|[Scheduler] Cannot load periodic jobs from deprecated cache: "));
    EXPECT_FALSE(boost::filesystem::exists(dir.path / "start"));
    EXPECT_FALSE(boost::filesystem::exists(dir.path / "periodic"));
    ASSERT_EQ(scheduler->jobs().start_jobs.size(), 1u);
    ov::cache::store_t reread("store");
    reread.set_cache_directory(dir.path);
    EXPECT_EQ(reread.state()->scheduler().start(), start_archive);
}

TEST_F(scheduler_store, CriticalJobsMissedWhileDownRunAtStart)
{
    make();
    scheduler->configure(true);
    scheduler->set_schedule(schedule_of({{"c", 3, log_action("Critical"), {{"Hour", 9}, {"Minute", 0}}, "daily_job_t"},
                                         {"n", 1, log_action("Plain"), {{"Hour", 9}, {"Minute", 0}}, "daily_job_t"},
                                         {"s", 1, log_action("Start"), {}, "at_start_job_t"}}));
    scheduler->stop();
    scheduler.reset();
    // Down for two days.
    now = at("2024-01-07 12:00:00");
    make();
    scheduler->configure(true);
    run_posted();
    auto ran = take_results();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"ok|Critical|c|Success", "ok|Start|s|Success"}));
    EXPECT_TRUE(log->contains("[Scheduler] Critical task \"Critical\" missed, will be run now"));
    for (const auto& job : scheduler->jobs().periodic_jobs)
        EXPECT_EQ(job->next_time, at("2024-01-08 09:00:00"));
}

// A period that puts the next run beyond the last time a job can be stored (the year 9999) skips
// that item alone: the rest of the new schedule replaces the old one in the store, and it is what
// runs after a restart. -1 reads as the largest unsigned number.
TEST_F(scheduler_store, AnItemWhoseNextRunCannotBeStoredIsSkippedAlone)
{
    for (const char* every : {"4294967295", "-1"}) {
        SCOPED_TRACE(every);
        make();
        scheduler->configure(true);
        scheduler->set_schedule(
            schedule_of({{"old", 1, log_action("Old"), {{"Hour", 9}, {"Minute", 0}}, "daily_job_t"}}));
        std::vector<group_t> groups = groups_of({"good", 1, log_action("Good"), {{"Every", 15}}, "every_N_mins_job_t"});
        std::vector<group_t> bad = groups_of({"bad", 1, log_action("Bad"), {{"Every", 0}}, "every_N_mins_job_t"});
        bad.back().number = every;
        groups.insert(groups.begin(), bad.begin(), bad.end());
        log->clear();
        scheduler->set_schedule(schedule_text(groups));
        EXPECT_TRUE(
            log->contains("4|[Scheduler] Skipping unparsable item with id bad: Year is out of valid range: 1400..9999"))
            << log->text();
        EXPECT_FALSE(log->contains("Cannot store the schedule")) << log->text();
        ASSERT_EQ(scheduler->jobs().periodic_jobs.size(), 1u);
        EXPECT_EQ((*scheduler->jobs().periodic_jobs.begin())->name(), "Good");

        scheduler->stop();
        scheduler.reset();
        make();
        scheduler->configure(true);
        ASSERT_EQ(scheduler->jobs().periodic_jobs.size(), 1u);
        const auto& job = *scheduler->jobs().periodic_jobs.begin();
        EXPECT_EQ(job->name(), "Good");
        EXPECT_EQ(job->next_time, at("2024-01-05 10:15:00"));
        scheduler->stop();
        scheduler.reset();
        store.state()->clear_scheduler();
    }
}
