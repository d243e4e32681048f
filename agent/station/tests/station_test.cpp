// Station identity, credentials cache and the my-info publisher over a real state store.
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/string.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <ov/cache/crypto.hpp>
#include <ov/cache/manager.hpp>

#include <ov/station/credentials_cache.hpp>
#include <ov/station/my_info.hpp>
#include <ov/station/newbie_id.hpp>

#include <test_support/temp_dir.hpp>

namespace fs = boost::filesystem;

namespace {

// Each test gets its own directory. Member order matters: dir is initialised from state_dir, and
// the manager, declared last, is destroyed before the directory object.
struct fixture_t : ::testing::Test {
    test_support::temp_dir_t state_dir{"station-state"};
    fs::path dir{state_dir.path()};
    std::unique_ptr<ov::cache::manager_t> manager;

    void SetUp() override { restart(); }
    // A new cache manager over the same directory, as after a restart of the agent.
    void restart()
    {
        // The new manager is built before the old one is released. Tests call state() again after
        // a restart instead of keeping a pointer from the old manager.
        manager = std::make_unique<ov::cache::manager_t>([this] { return dir.string(); });
        manager->configure(true);
    }
    // Plants a deprecated cache file by sealing the plaintext under the deprecated key. The
    // callback assigns rather than appends, so it relies on receiving the sealed bytes in one
    // call.
    void write_old(const std::string& name, const std::string& plain)
    {
        std::string bytes;
        ov::cache::gost_seal(reinterpret_cast<const unsigned char*>(ov::cache::deprecated_key_text()), nullptr, nullptr,
                             0, plain.data(), plain.size(),
                             [&](const void* d, unsigned long s) { bytes.assign(static_cast<const char*>(d), s); });
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a conversion reads it.
        std::ofstream(dir / name).write(bytes.data(), std::streamsize(bytes.size()));
    }
    ov::cache::State* state() { return manager->store().state(); }
};

// The old "authcache" plaintext: the cache object, whose form is its table alone.
struct old_credentials_t {
    // Borrowed, not owned: the map must outlive the archiving.
    std::map<std::string, std::pair<std::string, std::string>>* t;
    template <class A> void serialize(A& ar, const unsigned int) { ar&* t; }
};

// Accepts only the lower-case canonical form. In "0f8fad5b-d9cb-469f-a165-70867728950e" index 14
// is the version digit 4 and index 19 the variant digit a.
bool is_v4_uuid(const std::string& id)
{
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

} // namespace

using NewbieId = fixture_t;

TEST_F(NewbieId, MadeOnceAndKeptAcrossRestarts)
{
    const std::string id = ov_newbie_id_t(manager.get()).get();
    EXPECT_TRUE(is_v4_uuid(id)) << id;
    // Each call uses a new object, so an equal ID must come from the shared state and not from a
    // member.
    EXPECT_EQ(ov_newbie_id_t(manager.get()).get(), id);
    restart();
    EXPECT_EQ(ov_newbie_id_t(manager.get()).get(), id);
    // generate replaces a valid ID unconditionally, unlike get.
    const std::string fresh = ov_newbie_id_t(manager.get()).generate();
    EXPECT_TRUE(is_v4_uuid(fresh));
    EXPECT_NE(fresh, id);
    // Repetition covers many random bytes: without the masks a version digit would be right only
    // once in 16 and a variant digit once in 4.
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(is_v4_uuid(ov_newbie_id_t(manager.get()).generate()));
}

TEST_F(NewbieId, InvalidSectionIsReplaced)
{
    // The ID itself is present here, so it is the version that makes the section unusable.
    state()->mutable_newbie_id()->set_version(2);
    state()->mutable_newbie_id()->set_id("old");
    manager->store().save();
    const std::string id = ov_newbie_id_t(manager.get()).get();
    EXPECT_NE(id, "old");
    EXPECT_TRUE(is_v4_uuid(id));
    // Presence counts, not content: has_id is true for an explicitly set empty string, so get
    // returns it and generates nothing.
    state()->mutable_newbie_id()->set_id("");
    EXPECT_EQ(ov_newbie_id_t(manager.get()).get(), "");
}

TEST_F(NewbieId, OldFileIsConvertedOnceThenRemoved)
{
    std::ostringstream out;
    {
        // The inner scope destroys the archive before out.str() is taken, so anything its
        // destructor writes is included.
        boost::archive::text_oarchive archive(out);
        const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        archive << id;
    }
    write_old("newbie-id", out.str());
    EXPECT_EQ(ov_newbie_id_t(manager.get()).get(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_FALSE(fs::exists(dir / "newbie-id"));
    // With the old file gone, the same ID after a restart proves that the conversion saved the
    // section.
    restart();
    EXPECT_EQ(ov_newbie_id_t(manager.get()).get(), "0f8fad5b-d9cb-469f-a165-70867728950e");

    // An unreadable old file is removed and a new ID made.
    state()->clear_newbie_id();
    // This file is sealed properly but its plaintext is no Boost archive, so reading fails inside
    // the conversion callback. The section had to be cleared first, or get would never look at the
    // file.
    write_old("newbie-id", "no archive here");
    const std::string id = ov_newbie_id_t(manager.get()).get();
    EXPECT_TRUE(is_v4_uuid(id));
    EXPECT_FALSE(fs::exists(dir / "newbie-id"));
}

using Credentials = fixture_t;

TEST_F(Credentials, TableOperationsAndOrder)
{
    ov_credentials_cache_t cache(manager.get());
    cache.load();
    EXPECT_FALSE(cache.check("b:1"));
    try {
        cache.get("b:1");
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), zl::EC_RECORD_NOT_FOUND);
    }
    cache.save("b:1", {"login-b", "pw-b"});
    cache.save("a:1", {"login-a", "pw-a"});
    // Saving under an existing server replaces its entry, so two records remain. They are stored
    // in server order: a:1 comes first although it was saved after b:1.
    cache.save("b:1", {"login-b2", "pw-b2"});
    const auto& section = state()->credentials_cache();
    ASSERT_EQ(section.credentials_size(), 2);
    EXPECT_EQ(section.credentials(0).server(), "a:1");
    EXPECT_EQ(section.credentials(1).id(), "login-b2");

    // The test never saves the store itself, so what is loaded next was written by the cache's own
    // save.
    restart();
    ov_credentials_cache_t loaded(manager.get());
    loaded.load();
    EXPECT_EQ(loaded.get("b:1"), std::make_pair(std::string("login-b2"), std::string("pw-b2")));
    loaded.remove("a:1");
    EXPECT_EQ(state()->credentials_cache().credentials_size(), 1);
}

TEST_F(Credentials, StoredSectionRules)
{
    auto* section = state()->mutable_credentials_cache();
    section->set_version(1);
    // A null password leaves the field unset, which differs from setting it to an empty string.
    auto add = [&](const char* server, const char* id, const char* password) {
        auto* c = section->add_credentials();
        c->set_version(1);
        c->set_server(server);
        c->set_id(id);
        if (password)
            c->set_password(password);
    };
    // Three records give one table entry: s:2 is skipped for lack of a password, and the first of
    // the two s:1 records wins.
    add("s:1", "first", "p1");
    add("s:2", "nopw", nullptr);
    add("s:1", "second", "p2");
    manager->store().save();
    ov_credentials_cache_t cache(manager.get());
    cache.load();
    EXPECT_EQ(cache.table().size(), 1u);
    EXPECT_EQ(cache.get("s:1").first, "first");

    // The section pointer is still usable because the manager was not restarted. An unsupported
    // version discards the whole section, not just its entries.
    section->set_version(2);
    manager->store().save();
    ov_credentials_cache_t other(manager.get());
    other.load();
    EXPECT_TRUE(other.table().empty());
    EXPECT_FALSE(state()->has_credentials_cache());
}

TEST_F(Credentials, OldFileIsConvertedOnceThenRemoved)
{
    std::ostringstream out;
    {
        // The old file is the archive of the cache object, whose form is its table alone.
        boost::archive::text_oarchive archive(out);
        std::map<std::string, std::pair<std::string, std::string>> table = {{"h:2193", {"l", "p"}}};
        // The holder is archived instead of the bare map so that the text carries the object's own
        // archive framing around the table.
        old_credentials_t holder{&table};
        archive << holder;
    }
    write_old("authcache", out.str());
    ov_credentials_cache_t cache(manager.get());
    cache.load();
    EXPECT_TRUE(cache.check("h:2193"));
    EXPECT_FALSE(fs::exists(dir / "authcache"));
    EXPECT_EQ(state()->credentials_cache().credentials(0).password(), "p");
    write_old("authcache", out.str());
    cache.load(); // the section exists: the old file is left alone
    EXPECT_TRUE(fs::exists(dir / "authcache"));
}

using MyInfo = fixture_t;

namespace {

// Runs a publisher against fixed identities and records what it sends and when. The callbacks
// capture this object and the manager by reference, so it must stay in place and the manager must
// outlive it. info is declared last and so is destroyed before io and the vectors it uses.
struct publisher_t {
    boost::asio::io_context io;
    std::vector<zl::OVAgentAppInfo> sent;
    std::vector<std::chrono::steady_clock::time_point> sent_at;
    bool fallback = false;
    std::unique_ptr<ov_my_info_publisher_t> info;

    explicit publisher_t(ov::cache::manager_t& manager)
    {
        ov_my_info_links_t links;
        links.store = [&manager]() -> ov::cache::store_t& { return manager.store(); };
        // Reads the flag at call time, so a test can switch modes between publications.
        links.is_fallback = [this] { return fallback; };
        links.station_id = [] { return std::string("station-1"); };
        links.user_cert_ids = [] { return std::vector<std::string>{"u1", "u2"}; };
        links.server_cert_ids = [] { return std::vector<std::string>{"s1"}; };
        links.send_my_info = [this](const zl::OVAgentAppInfo& i) {
            sent.push_back(i);
            sent_at.push_back(std::chrono::steady_clock::now());
        };
        info = std::make_unique<ov_my_info_publisher_t>(io, links);
    }
};

} // namespace

TEST_F(MyInfo, BurstIsPublishedOnceAfterTheDelay)
{
    publisher_t p(*manager);
    // Taken before the first change, so the measured interval contains the whole delay and a slow
    // machine can only lengthen it.
    const auto start = std::chrono::steady_clock::now();
    p.info->set_connecting("srv:2193");
    p.info->set_accepted("srv:2193");
    // Returns once the timer has fired and no work is left. Both changes fall within one delay, so
    // a single message carries only the final accepted state.
    p.io.run();
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_GE(p.sent_at[0] - start, std::chrono::milliseconds(250));
    EXPECT_EQ(p.sent[0].accepted_by_server(), "srv:2193");
    EXPECT_FALSE(p.sent[0].has_connecting_with_server());
    ASSERT_TRUE(p.sent[0].has_station());
    EXPECT_EQ(p.sent[0].station().id(), "station-1");
    EXPECT_EQ(p.sent[0].station().user_cert_id_size(), 2);
    EXPECT_EQ(p.sent[0].config_mode(), zl::CONFIG_MODE_SPECIFIED);
    EXPECT_EQ(state()->my_info().state(), ov::cache::MyInfo::ACCEPTED);

    // A second change arms the timer again; two publications are at least 250 ms apart.
    p.fallback = true;
    // In fallback mode the message still names the server but leaves out the station identity.
    p.info->set_connecting("other:1");
    // A finished run leaves the io_context stopped; without restart the next run would return at
    // once and send nothing.
    p.io.restart();
    p.io.run();
    ASSERT_EQ(p.sent.size(), 2u);
    EXPECT_GE(p.sent_at[1] - p.sent_at[0], std::chrono::milliseconds(250));
    EXPECT_EQ(p.sent[1].connecting_with_server(), "other:1");
    EXPECT_FALSE(p.sent[1].has_station());
    EXPECT_EQ(p.sent[1].config_mode(), zl::CONFIG_MODE_FALLBACK);
}

TEST_F(MyInfo, RingKeepsTheLastSixteenEvents)
{
    publisher_t p(*manager);
    // Events e0 to e16 overflow the ring by one: e0 drops out, e1 becomes entry 0, and e16 with 16
    // * 1000 = 16000 ms is entry 15.
    for (int i = 0; i < 17; ++i)
        p.info->log_paused("e" + std::to_string(i), 1000u * i);
    p.io.run();
    ASSERT_EQ(p.sent.size(), 1u);
    ASSERT_EQ(p.sent[0].log_size(), 16);
    EXPECT_EQ(p.sent[0].log(0).endpoint(), "e1");
    EXPECT_EQ(p.sent[0].log(15).paused_ms(), 16000u);
    // No state was stored: the publication repaired the record to standalone.
    EXPECT_EQ(state()->my_info().state(), ov::cache::MyInfo::STANDALONE);
    EXPECT_FALSE(p.sent[0].has_station());
}

TEST_F(MyInfo, InvalidRecordIsRepairedAndDestructionCancels)
{
    // With version 2 the stored ACCEPTED state must not be believed: the message has no mode set,
    // and the record is rewritten as version 1.
    state()->mutable_my_info()->set_version(2);
    state()->mutable_my_info()->set_state(ov::cache::MyInfo::ACCEPTED);
    manager->store().save();
    publisher_t p(*manager);
    p.info->schedule_publish();
    p.io.run();
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0].mode_case(), zl::OVAgentAppInfo::MODE_NOT_SET);
    EXPECT_EQ(state()->my_info().version(), 1u);

    // Arms a publication, then destroys the publisher before the loop runs. The restart is
    // essential: on a stopped io_context the count would stay at 1 even if the timer were still
    // pending.
    p.info->log_connected("x");
    p.info.reset();
    p.io.restart();
    p.io.run();
    EXPECT_EQ(p.sent.size(), 1u);
}
