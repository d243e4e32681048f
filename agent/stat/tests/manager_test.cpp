// The statistics manager: the statistics period of the interval setting, the STATISTICS line,
// and what it sends and queues through its links.
#include <ov/stat/manager.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/lexical_cast.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Texts are whole minutes, so "15" becomes 900 seconds, and an empty text stands for one hour. The
// conversion takes the whole text or fails: a trailing letter, a leading space or a negative
// number raises bad_lexical_cast, while "-0" still passes as zero.
TEST(StatisticsPeriod, IntervalTexts)
{
    using namespace std::chrono;
    // The last two rows sit on either side of the 64-bit limit. Twenty nines do not fit an
    // unsigned 64-bit number and fail; 18446744073709551615 is the largest that fits, and as its
    // minutes overflow nanoseconds, the period is capped at nanoseconds::max().
    const struct {
        const char* text;
        std::optional<nanoseconds> period; // none: the conversion fails
    } cases[] = {
        {"", hours(1)},
        {"0", nanoseconds(0)},
        {"15", seconds(900)},
        {"+15", seconds(900)},
        {"-0", nanoseconds(0)},
        {"1a", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"18446744073709551615", nanoseconds::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty optional differs from a period of zero: the first expects a throw, the second
        // is a valid result of the text "0".
        if (c.period)
            EXPECT_EQ(ov::stat::statistics_period(c.text), *c.period);
        else
            EXPECT_THROW(ov::stat::statistics_period(c.text), boost::bad_lexical_cast);
    }
}

// The line is separated by spaces: run, application code, the twelve values in array order, the
// duration, then the user.
TEST(StatisticsText, RunCodeCountersDurationAndQuotedUser)
{
    ov::stat::counters_t counters;
    counters.values = {15, 1, 0, 2, 1, 0, 0, 1, 0, 0, 3, 4096};
    counters.duration = 60;
    // The space in the user name is written as %S, as a plain one would split the last field in
    // two.
    EXPECT_EQ(ov::stat::statistics_text("3f2c6a4e-0000-4000-8000-000000000001", 1001, "bob smith", counters),
              "3f2c6a4e-0000-4000-8000-000000000001 1001 15 1 0 2 1 0 0 1 0 0 3 4096 60 bob%Ssmith");
    // An empty user becomes %Z, so the line keeps its number of fields.
    EXPECT_EQ(ov::stat::statistics_text("r", 7, "", counters), "r 7 15 1 0 2 1 0 0 1 0 0 3 4096 60 %Z");
}

TEST(ApplicationToString, LexNameOrNumber)
{
    EXPECT_EQ(ov::stat::application_to_string(zl::APP_LINUX_SKARN), "LinuxSkarn");
    // 777 has no name in the enumeration, so its decimal digits are the text.
    EXPECT_EQ(ov::stat::application_to_string(static_cast<zl::Application>(777)), "777");
}

namespace {

// The manager on fake links: what it sends and queues, written down as text.
struct fake_links_t : ov::stat::server_sends_iface, ov::stat::run_reports_iface {
    // Both interfaces write to this one list, so a test also checks the order between sends and
    // queued reports.
    std::vector<std::string> out;

    void send_installed(const std::string& text) override { out.push_back("INSTALLED " + text); }
    void send_modules(const std::string& text) override { out.push_back("MODULES " + text); }
    void send_virus_bases(const std::string& text) override { out.push_back("BASES " + text); }
    void send_base_status(const std::string& text) override { out.push_back("BASESTATUS " + text); }
    void send_agent_status(const std::string& text) override { out.push_back("STATUS " + text); }
    void send_c_start(std::uint32_t pid, unsigned kind, std::uint32_t code, const std::string& user,
                      const std::string& second) override
    {
        // The bar keeps an empty second text visible: "bob" with nothing after it gives "bob|".
        out.push_back("CSTART " + std::to_string(pid) + " " + std::to_string(kind) + " " + std::to_string(code) + " " +
                      user + "|" + second);
    }
    void send_c_end(std::uint32_t pid) override { out.push_back("CEND " + std::to_string(pid)); }
    void add_begin(const std::string& run_id, std::uint32_t code, const std::string& user, std::uint32_t engine,
                   std::uint32_t records) override
    {
        out.push_back("BEGIN " + run_id + " " + std::to_string(code) + " " + user + " " + std::to_string(engine) + " " +
                      std::to_string(records));
    }
    void add_end(const std::string& run_id, std::uint32_t code, std::uint32_t exit_code) override
    {
        out.push_back("END " + run_id + " " + std::to_string(code) + " " + std::to_string(exit_code));
    }
    void add_virus(const std::string& run_id, std::uint32_t code, std::uint32_t, std::uint32_t, const std::string&,
                   const std::string& object, const std::string&, const std::string&, const std::string&,
                   const std::string&) override
    {
        out.push_back("VIRUS " + run_id + " " + std::to_string(code) + " " + object);
    }
    void add_statistics(const std::string& text) override { out.push_back("STATISTICS " + text); }
};

// Members are initialized before the constructor body runs, so the links can point at them. The
// manager is declared last and so destroyed first, while the objects its links refer to still
// exist.
struct StatManager : ::testing::Test {
    StatManager()
    {
        ov::stat::links_t links;
        links.io_context = &io;
        // The aliasing constructor gives a pointer to one interface that shares ownership of the
        // whole fake; both links keep the same object alive.
        links.sends = std::shared_ptr<ov::stat::server_sends_iface>(fake, fake.get());
        links.reports = std::shared_ptr<ov::stat::run_reports_iface>(fake, fake.get());
        // The server gave a code for the file scanner only.
        links.app_code = [](zl::Application app, unsigned& code) {
            if (app != zl::APP_OVSCAN)
                return false;
            code = 1001;
            return true;
        };
        // The member is read at each call, so a test can change the interval after the manager is
        // built.
        links.interval = [this] { return interval; };
        links.mesh_slave = [this] {
            ++mesh_asked;
            return false;
        };
        links.set_discovery_payload = [this](const std::string& payload) { fake->out.push_back("PAYLOAD " + payload); };
        manager = std::make_unique<ov::stat::manager_t>(std::move(links));
    }

    boost::asio::io_context io;
    std::shared_ptr<fake_links_t> fake = std::make_shared<fake_links_t>();
    std::string interval;
    int mesh_asked = 0;
    std::unique_ptr<ov::stat::manager_t> manager;
};

TEST_F(StatManager, RunEventsGoOutOnlyForApplicationsTheServerKnows)
{
    manager->on_component_started(zl::APP_OVSCAN, 42, "bob");
    manager->on_begin(zl::APP_OVSCAN, 42, "run-1", "bob", 7, 9);
    manager->on_end(zl::APP_OVSCAN, 42, "run-1", 0);
    manager->on_component_stopped(zl::APP_OVSCAN, 42, 0);
    // No code for this application: nothing at all.
    manager->on_component_started(zl::APP_LINUX_SKARN, 43, "eve");
    manager->on_begin(zl::APP_LINUX_SKARN, 43, "run-2", "eve", 7, 9);
    manager->on_component_stopped(zl::APP_LINUX_SKARN, 43, 0);
    // The payload carries no application, so it needs no server code and goes out regardless.
    manager->on_discovery_payload("p");
    // The whole list is compared, so any entry for pid 43 would fail the test as well.
    EXPECT_EQ(fake->out,
              (std::vector<std::string>{"CSTART 42 1 1001 bob|", "BEGIN run-1 1001 bob 7 9", "END run-1 1001 0",
                                        "CEND 42", "PAYLOAD p"}));
}

TEST_F(StatManager, ConfigurationReadsTheIntervalAndTheMeshRoleTheFirstTimeOnly)
{
    interval = "15";
    manager->apply_configuration(true);
    // The counter shows that the role is asked for when the argument is true; the call with false
    // below leaves it at 1.
    EXPECT_EQ(mesh_asked, 1);
    manager->apply_configuration(false);
    EXPECT_EQ(mesh_asked, 1);
    // A text that is not a number of minutes is dropped, not raised.
    interval = "soon";
    EXPECT_NO_THROW(manager->apply_configuration(false));
    EXPECT_NO_THROW(manager->apply_configuration(true));
}

} // namespace
