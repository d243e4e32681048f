// Next runs of 10,000 scheduled jobs (daily, weekly and monthly, half of them in UTC) over a
// simulated year, against a bare loop of as many mktime and gmtime_r calls.
#include <ov/scheduler/periodic_job.hpp>

#include <framework/log.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "ratio.hpp"

namespace {

namespace pt = boost::posix_time;

constexpr int job_count = 10000;

std::vector<boost::intrusive_ptr<periodic_job_t>> make_jobs()
{
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    sx_log_threshold = SX_LOG_ERROR + 1;
    std::vector<boost::intrusive_ptr<periodic_job_t>> jobs;
    boost::intrusive_ptr<ov_task_t> task(new log_task_t("bench", "1", "text"));
    for (int i = 0; i < job_count; ++i) {
        const bool utc = i % 2 == 1;
        const auto time_of_day = pt::hours(i % 24) + pt::minutes(i % 60);
        switch (i % 3) {
        case 0:
            jobs.push_back(new daily_job_t(task, false, false, utc, 0, time_of_day));
            break;
        case 1:
            jobs.push_back(new weekly_job_t(task, false, false, utc, 0, time_of_day,
                                            boost::gregorian::greg_weekday(static_cast<unsigned short>(i % 7))));
            break;
        default:
            jobs.push_back(new monthly_job_t(task, false, false, utc, 0, time_of_day, 1 + i % 31));
        }
    }
    return jobs;
}

const pt::ptime year_start = pt::time_from_string("2024-01-01 00:00:00");
const pt::ptime year_end = pt::time_from_string("2025-01-01 00:00:00");

// Every job from the first of January on, handled at each of its runs until the year is over;
// the number of runs computed.
long run_year(std::vector<boost::intrusive_ptr<periodic_job_t>>& jobs)
{
    long computed = 0;
    for (auto& job : jobs) {
        job->schedule_afresh(job->use_utc ? local_to_utc(year_start) : year_start);
        ++computed;
        while (job->next_time < year_end) {
            const pt::ptime now = job->next_time;
            job->reschedule(job->use_utc ? local_to_utc(now) : now);
            ++computed;
        }
    }
    return computed;
}

long computations_per_year()
{
    static const long count = [] {
        auto jobs = make_jobs();
        return run_year(jobs);
    }();
    return count;
}

void BM_NextRunsOfAYear(benchmark::State& state)
{
    auto jobs = make_jobs();
    long computed = 0;
    for (auto _ : state) {
        computed = run_year(jobs);
        benchmark::DoNotOptimize(computed);
    }
    state.counters["runs"] = static_cast<double>(computed);
    state.SetItemsProcessed(state.iterations() * computed);
}

// As many local-to-UTC conversions as the year has next runs, without any scheduling.
void BM_BareMktimeGmtime(benchmark::State& state)
{
    make_jobs();
    const long count = computations_per_year();
    for (auto _ : state) {
        std::tm fields{};
        fields.tm_year = 124;
        fields.tm_mday = 1;
        long sum = 0;
        for (long i = 0; i < count; ++i) {
            fields.tm_hour = static_cast<int>(i % 24);
            fields.tm_mday = 1 + static_cast<int>(i % 28);
            fields.tm_isdst = -1;
            const std::time_t t = std::mktime(&fields);
            std::tm utc{};
            ::gmtime_r(&t, &utc);
            sum += utc.tm_hour;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["runs"] = static_cast<double>(count);
    state.SetItemsProcessed(state.iterations() * count);
}

} // namespace

BENCHMARK(BM_NextRunsOfAYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMktimeGmtime)->Unit(benchmark::kMillisecond);
BENCH_RATIO(BM_NextRunsOfAYear, BM_BareMktimeGmtime);
BENCH_RATIO_MAIN();
