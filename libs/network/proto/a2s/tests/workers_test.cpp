// The inventory senders in the protocol client over a stand-in session: start conditions, the
// timer's work and what reaches the server. The timers' waits are driven by calling on_timer and
// on_tick, as their expiries would.
#include <test_support/a2s_fake_session.hpp>

#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>

#include <network/proto/a2s/env_worker.hpp>
#include <network/proto/a2s/filesystem_worker.hpp>
#include <network/proto/a2s/wifi_worker.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using a2s_test::client_fixture_t;
using namespace network::proto::a2s;

namespace {

// The interval is in runtime ticks, not seconds; the log further down prints it as 01:00:00.
constexpr std::int64_t hour = 3600 * runtime::ticks_per_second;

// Keeps the confirmed hashes in memory under a section number and a server name. The map is public
// so that a test can read what the worker stored; the worker shares ownership of the object
// through configure.
class env_store_t : public if_env_storage {
public:
    void store(std::int32_t k, const std::string& name, const std::string& text) override { values[{k, name}] = text; }
    void load(std::int32_t k, const std::string& name, std::string& text) override
    {
        // Looks the key up with find, so loading an unknown section yields an empty text and adds
        // no entry to the map.
        const auto at = values.find({k, name});
        text = at == values.end() ? std::string() : at->second;
    }
    std::map<std::pair<std::int32_t, std::string>, std::string> values;
};

// Has a number alone as its key and no server name, so the stored address text is not tied to one
// connection. Loading an absent number gives an empty text here too.
class wifi_store_t : public if_wifi_storage {
public:
    void store(std::int32_t k, const std::string& text) override { values[k] = text; }
    void load(std::int32_t k, std::string& text) override { text = values.count(k) ? values[k] : std::string(); }
    std::map<std::int32_t, std::string> values;
};

// The lines written since the opening ones, each cut at its CR LF.
std::vector<std::string> heads(client_fixture_t& f)
{
    // Runs the handlers that are ready, so sends already posted reach the session before its lines
    // are read. It does not wait, so a timer armed for later stays pending.
    f.io.poll();
    std::vector<std::string> out;
    // Drops the client's own opening lines by their prefix. A command with a body keeps only its
    // command line, so its payload has to be checked some other way.
    for (const auto& line : f.session->lines())
        if (line.rfind("OFFLINEDONE", 0) != 0 && line.rfind("SFTPVFSLIST", 0) != 0 && line.rfind("NETADDRESS", 0) != 0)
            out.push_back(line.substr(0, line.find("\r\n")));
    // Clearing makes each call return only what was written since the previous one; an empty
    // result therefore means that nothing was sent in between.
    f.session->clear_lines();
    return out;
}

} // namespace

// Follows one worker through two sessions: first announcement, the server's confirmation, silence
// while nothing changes, announcement after a reconnect and forced resending. The steps build on
// each other, as the hashes stored in the first session decide what the second one sends.
TEST(InventoryWorkers, EnvironmentSessions)
{
    test_support::temp_dir_t dir("env-worker");
    ::mkdir(dir.file("proc").c_str(), 0755);
    test_support::write_file(dir.file("proc/cpuinfo"), "processor : 0\nmodel name : Sample CPU\n");
    client_fixture_t f;
    // The sources point into the temporary directory, where only proc/cpuinfo exists, so the
    // result does not depend on the machine that runs the test.
    auto worker = std::make_shared<client::env_worker>(f.io.get_executor(),
                                                       env_sources_t{dir.file("proc"), dir.file("sys"), {}, {}});
    worker->attach(f.client);
    auto storage = std::make_shared<env_store_t>();
    // The first call reports true, a repeated one with the same storage and interval false. It
    // comes before the connection because the start is decided when the session connects.
    EXPECT_TRUE(worker->configure(storage, hour));
    EXPECT_FALSE(worker->configure(storage, hour));

    f.session->raise_connected();
    ASSERT_TRUE(worker->started());
    worker->on_timer({});
    worker->on_tick();
    const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
    auto lines = heads(f);
    // No packages on this fixture host: software hashes like nothing stored and is announced.
    ASSERT_EQ(lines.size(), 2u);
    // The number after T depends on the collected hardware text, so only the start and the end of
    // the line are compared.
    EXPECT_EQ(lines[0].rfind("FLATENV T", 0), 0u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " hw");
    EXPECT_EQ(lines[1], "FLATENV N sw " + empty + " kb " + empty);

    // The tick with nothing due sends nothing; the server's confirmations stop the resending.
    test_support::log_capture_t log("TextProto/Client/A2S/Periodical:DEBUG3");
    worker->on_tick();
    EXPECT_TRUE(log.contains("Environment periodic timer has nothing to do"));
    const std::string name = "tcp://192.0.2.1:2193";
    // A second collector over the same sources supplies the expected hash, so no hash of the
    // sample CPU has to be written into the test.
    hw_collection_t hw({dir.file("proc"), dir.file("sys"), {}, {}});
    hw.collect();
    // With two parameters, a section and its hash, this is a confirmation: the hash is stored for
    // this server. With the section alone, as further down, it asks for the content again.
    worker->on_flatenvrc({"hw", hw.hash()});
    worker->on_flatenvrc({"sw", empty});
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ((storage->values[{0, name}]), hw.hash());
    // Asks for a full pass over unchanged data. The hashes match what is stored, so the tick only
    // logs that the environment was sent earlier.
    worker->request(env_all);
    worker->on_tick();
    EXPECT_TRUE(heads(f).empty());
    EXPECT_TRUE(log.contains("Environment for server \"" + name + "\" was sent earlier"));

    // A new session announces all three at once; a resend request sends its body alone.
    f.session->raise_disconnected();
    EXPECT_FALSE(worker->started());
    f.session->raise_connected();
    worker->on_timer({});
    worker->on_tick();
    // The hardware body is not repeated: its hash is already stored from the first session, so one
    // line without a body carries all three hashes.
    EXPECT_EQ(heads(f), std::vector<std::string>{"FLATENV N hw " + hw.hash() + " sw " + empty + " kb " + empty});
    // The section name is accepted in upper case although the worker itself writes it in lower
    // case.
    worker->on_flatenvrc({"SW"});
    worker->on_tick();
    EXPECT_EQ(heads(f), std::vector<std::string>{"FLATENV T20 sw"});
    // A full pass due at the same tick, as at a one-minute period, keeps the request standing.
    worker->on_flatenvrc({"SW"});
    // The order matters: the full pass is requested after the resend and before the tick. If it
    // replaced the resend, the unchanged hash would leave nothing to send, as in the first
    // session.
    worker->request(env_all);
    worker->on_tick();
    EXPECT_EQ(heads(f), std::vector<std::string>{"FLATENV T20 sw"});
}

TEST(InventoryWorkers, StartConditions)
{
    // The rows sit on both sides of each version limit: the environment starts at 3.1, so 3.0
    // fails, and the file systems at 3.60, so 3.59 fails. Each of the last three rows names a
    // capability word that turns off exactly one sender at 3.62.
    const struct {
        std::uint32_t major, minor;
        const char* capability;
        bool environment, filesystems, geolocation;
    } cases[] = {
        {3, 0, "", false, false, true},      {3, 1, "", true, false, true},
        {3, 59, "", true, false, true},      {3, 60, "", true, true, true},
        {3, 62, "NOENV", false, true, true}, {3, 62, "NOFSLIST", true, false, true},
        {3, 62, "NOGEO", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " " + c.capability);
        client_fixture_t f;
        // Version and capability words are set before the connection is raised, since the senders
        // check them at that moment.
        f.session->major = c.major;
        f.session->minor = c.minor;
        if (*c.capability)
            f.session->capabilities.insert(c.capability);
        auto env = std::make_shared<client::env_worker>(f.io.get_executor());
        auto fs = std::make_shared<client::filesystem_worker>(f.io.get_executor());
        auto geo = std::make_shared<client::wifi_worker>(f.io.get_executor());
        env->attach(f.client);
        fs->attach(f.client);
        geo->attach(f.client);
        // The file-system sender gets no configure call, as it needs no storage to start.
        env->configure(std::make_shared<env_store_t>(), hour);
        geo->configure(std::make_shared<wifi_store_t>(), hour);
        test_support::log_capture_t log("TextProto/Client/A2S/Periodical:DEBUG3");
        f.session->raise_connected();
        EXPECT_EQ(env->started(), c.environment);
        EXPECT_EQ(fs->started(), c.filesystems);
        EXPECT_EQ(geo->started(), c.geolocation);
        if (!c.geolocation) {
            EXPECT_TRUE(log.contains("Server does not support WiFi geo location or it was disabled"));
        }
    }
    // Without a storage (or with a zero interval) the senders stay off.
    client_fixture_t f;
    auto env = std::make_shared<client::env_worker>(f.io.get_executor());
    auto geo = std::make_shared<client::wifi_worker>(f.io.get_executor());
    env->attach(f.client);
    geo->attach(f.client);
    // Here the environment sender has a storage but a zero interval, while the geolocation sender
    // is never configured.
    env->configure(std::make_shared<env_store_t>(), 0);
    test_support::log_capture_t log("TextProto/Client/A2S/Periodical:DEBUG3");
    f.session->raise_connected();
    EXPECT_FALSE(env->started());
    EXPECT_FALSE(geo->started());
    // The client's own two senders, which nobody configured, say the same.
    EXPECT_EQ(log.count("ignore start because of it was not initialized or it was disabled"), 4u);
}

TEST(InventoryWorkers, FileSystemsAndAddressesOnlyWhenChanged)
{
    client_fixture_t f;
    auto fs = std::make_shared<client::filesystem_worker>(f.io.get_executor());
    auto geo = std::make_shared<client::wifi_worker>(f.io.get_executor());
    fs->attach(f.client);
    geo->attach(f.client);
    auto storage = std::make_shared<wifi_store_t>();
    geo->configure(storage, hour);
    // The lambda below captures this list by reference, so a later change to it is what the next
    // run sees.
    volume_list_t volumes = {{"/", "/dev/sda1", 20480, 10240}};
    fs->list_volumes = [&] { return volumes; };
    std::vector<const char*> addresses = {"93.184.216.34", "10.1.2.3", "198.18.0.1"};
    geo->list_interfaces = [&] {
        network::utils::interface_list list;
        for (const char* text : addresses) {
            network::utils::interface_t i;
            in_addr a{};
            ::inet_pton(AF_INET, text, &a);
            i.address = network::sockaddr_t(a);
            i.up = true;
            list.push_back(i);
        }
        return list;
    };
    f.session->raise_connected();
    fs->on_timer({});
    geo->on_timer({});
    auto lines = heads(f);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FILESYSTEMS / /dev/sda1 20480 10240");
    EXPECT_EQ(lines[1].substr(0, 14), "GEOLOCATION 3 ");
    // Skips the 14 characters of the command and its first parameter, then a field of 36
    // characters whose value is not compared.
    EXPECT_EQ(lines[1].substr(14 + 36), " 198.18.0.1 93.184.216.34");
    EXPECT_EQ(storage->values[3], "198.18.0.1 93.184.216.34");
    fs->on_timer({});
    geo->on_timer({});
    EXPECT_TRUE(heads(f).empty());
    // A drop of 4 in the available space, from 10240 to 10236, is enough for the list to be sent
    // again.
    volumes[0].available = 10236;
    fs->on_timer({});
    EXPECT_EQ(heads(f), std::vector<std::string>{"FILESYSTEMS / /dev/sda1 20480 10236"});
    // The stored payload survives the session; the file-system list is sent again after a start.
    f.session->raise_disconnected();
    f.session->raise_connected();
    // Only the private address is left, so there is nothing to report: no line is sent and the
    // stored text is not overwritten with an empty one.
    addresses = {"10.1.2.3"};
    fs->on_timer({});
    geo->on_timer({});
    lines = heads(f);
    EXPECT_EQ(lines, std::vector<std::string>{"FILESYSTEMS / /dev/sda1 20480 10236"});
    EXPECT_EQ(storage->values[3], "198.18.0.1 93.184.216.34");
}

// The durations are runtime ticks: a start arms the first run 3 seconds ahead and logs the hour
// the worker waits between runs; nothing runs in the first second on the real clock.
TEST(InventoryWorkers, FirstRunThreeSecondsAfterTheStart)
{
    client_fixture_t f;
    auto fs = std::make_shared<client::filesystem_worker>(f.io.get_executor());
    auto env = std::make_shared<client::env_worker>(f.io.get_executor());
    fs->attach(f.client);
    env->attach(f.client);
    env->configure(std::make_shared<env_store_t>(), hour);
    // Gives the sender a volume to report, so a run that came too early would show up as a line.
    fs->list_volumes = [] { return volume_list_t{{"/", "/dev/sda1", 20480, 10240}}; };
    test_support::log_capture_t log("TextProto/Client/A2S/Periodical:DEBUG3");
    f.session->raise_connected();
    ASSERT_TRUE(fs->started());
    ASSERT_TRUE(env->started());
    EXPECT_TRUE(log.contains("Schedule filesystem information timer for 03.000"));
    EXPECT_TRUE(log.contains("Schedule flat environment timer for 03.000"));
    EXPECT_TRUE(log.contains("Sender of 'flat environment' do start (interval: 01:00:00)"));
    EXPECT_TRUE(log.contains("Sender of 'filesystem information' do start (interval: 01:00:00)"));
    // This really waits one second. A duration taken in too small a unit would expire within it,
    // while the correct 3 seconds leave both timers pending.
    f.io.run_for(std::chrono::seconds(1));
    EXPECT_FALSE(log.contains("Filesystem information timer expired"));
    EXPECT_TRUE(heads(f).empty());
    // Both first runs are still pending here, so the senders are stopped before the fixture goes
    // away.
    fs->stop();
    env->stop();
}
