#pragma once
// A scheduler on a fake clock and a fake timer, with a state store in a temporary folder, a
// recording report queue and a scanner that answers as each test says.
#include <ov/scheduler/scheduler.hpp>

#include <ov/cache/deprecated.hpp>
#include <ov/cache/store.hpp>

#include <test_support/captured_log.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sched_test {

namespace pt = boost::posix_time;

// Waits are recorded; the test fires them.
class fake_timer_t : public scheduler_timer_iface {
public:
    void wait(const pt::time_duration& delay_, handler_t handler_) override
    {
        cancel();
        delay = delay_;
        handler = std::move(handler_);
        ++waits;
    }
    void cancel() override
    {
        if (auto h = std::exchange(handler, nullptr)) {
            delay.reset();
            h(boost::asio::error::operation_aborted);
        }
    }
    bool armed() const { return static_cast<bool>(handler); }

    std::optional<pt::time_duration> delay;
    handler_t handler;
    int waits = 0;
};

struct temp_dir_t {
    temp_dir_t() : path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("sched-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(path);
    }
    ~temp_dir_t() { boost::filesystem::remove_all(path); }
    boost::filesystem::path path;
};

inline pt::ptime at(const std::string& text) { return pt::time_from_string(text); }

// The groups of a schedule text: {section, key, id, type, text, number}.
struct group_t {
    std::string section, key, id, type, text, number;
};

inline std::string schedule_text(const std::vector<group_t>& groups)
{
    std::string text = std::to_string(groups.size());
    for (const auto& g : groups)
        text += " " + g.section + " " + g.key + " " + g.id + " " + g.type + " " + g.text + " " + g.number;
    return text;
}

// One item: state, the task's Action groups and the policy's Time groups as key/value pairs.
struct item_t {
    using texts_t = std::vector<std::pair<std::string, std::string>>;
    using numbers_t = std::vector<std::pair<std::string, unsigned>>;

    item_t(std::string id_, unsigned state_, texts_t action_, numbers_t time_, std::string policy_,
           std::string after_ = {})
        : id(std::move(id_)),
          state(state_),
          action(std::move(action_)),
          time(std::move(time_)),
          policy(std::move(policy_)),
          after(std::move(after_))
    {
    }

    std::string id;
    unsigned state;
    texts_t action;     // text values (quoted form); Synchronous as "0" or "1"
    numbers_t time;     // number values
    std::string policy; // Time/Class
    std::string after;  // Time/After
};

inline std::vector<group_t> groups_of(const item_t& item)
{
    std::vector<group_t> g{{"Job", "State", item.id, "1", "0", std::to_string(item.state)}};
    for (const auto& [key, value] : item.action)
        g.push_back(
            {"Action", key, item.id, key == "Synchronous" ? "2" : "0", value, key == "Synchronous" ? value : "0"});
    g.push_back({"Time", "Class", item.id, "0", item.policy, "0"});
    if (!item.after.empty())
        g.push_back({"Time", "After", item.id, "0", item.after, "0"});
    for (const auto& [key, value] : item.time)
        g.push_back({"Time", key, item.id, "1", "0", std::to_string(value)});
    return g;
}

inline std::string schedule_of(const std::vector<item_t>& items)
{
    std::vector<group_t> all;
    for (const auto& item : items) {
        auto g = groups_of(item);
        all.insert(all.end(), g.begin(), g.end());
    }
    return schedule_text(all);
}

inline std::vector<std::pair<std::string, std::string>> log_action(const std::string& name)
{
    return {{"Class", "log_job_t"}, {"Name", name}, {"Log", "hello%Sworld"}};
}

inline std::vector<std::pair<std::string, std::string>> scan_action(const std::string& name)
{
    return {{"Class", "ovscan_job_t"}, {"Name", name}, {"ScanMode", "settings"}};
}

class scheduler_fixture_t : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        log = test_support::capture_log();
        store.set_cache_directory(dir.path);
        old_files.set_directory(dir.path);
    }

    void TearDown() override
    {
        if (scheduler)
            scheduler->stop();
    }

    // A fresh scheduler (the last one, if any, is dropped without stopping).
    void make()
    {
        auto fake = std::make_unique<fake_timer_t>();
        timer = fake.get();
        scheduler_links_t links;
        links.tasks.io_context = [this]() -> boost::asio::io_context& { return io; };
        links.tasks.scan = [this](const std::string& settings, task_completion_t completion) {
            return scan(settings, std::move(completion));
        };
        links.local_now = [this] { return now; };
        links.utc_now = [this] { return utc_now ? *utc_now : local_to_utc(now); };
        links.add_jobx = [this](bool ok, const std::string& name, const std::string& id, const std::string& text) {
            results.push_back(std::string(ok ? "ok" : "failed") + "|" + name + "|" + id + "|" + text);
        };
        links.store = [this]() -> ov::cache::store_t& { return store; };
        links.cache_directory = [this]() -> ov::cache::deprecated_t& { return old_files; };
        scheduler = scheduler_t::create(std::move(links), std::move(fake));
    }

    // Runs what was posted (the tasks) without waiting.
    void run_posted()
    {
        io.restart();
        io.poll();
    }

    // The clock moves on by the armed delay and the wait completes.
    void sleep()
    {
        ASSERT_TRUE(timer->armed());
        now += *timer->delay;
        fire();
    }

    // The wait completes at the current clock.
    void fire()
    {
        auto handler = std::exchange(timer->handler, nullptr);
        timer->delay.reset();
        handler(boost::system::error_code());
        run_posted();
    }

    std::vector<std::string> take_results() { return std::exchange(results, {}); }

    boost::asio::io_context io;
    pt::ptime now = at("2024-01-05 10:00:00");
    // The UTC clock when a test sets it; otherwise now converted.
    std::optional<pt::ptime> utc_now;
    temp_dir_t dir;
    ov::cache::store_t store{"store"};
    ov::cache::deprecated_t old_files;
    std::shared_ptr<test_support::memory_log_t> log;
    std::vector<std::string> results;
    std::function<std::function<void()>(const std::string&, task_completion_t)> scan =
        [](const std::string&, task_completion_t) -> std::function<void()> { throw std::runtime_error("no scanner"); };
    fake_timer_t* timer = nullptr;
    boost::shared_ptr<scheduler_t> scheduler;
};

} // namespace sched_test
