// The environment storage over the state cache: pairs of connection name and category kept apart,
// replaced in place, read back after a restart and by the independent decoder.
#include <ov/connector/env_storage.hpp>

#include "state_cache_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace {

using stored_t = std::vector<std::tuple<std::int32_t, std::string, std::string>>;

// The rows share names across keys and keys across names, so a storage that looked at only one
// half of the pair would mix them up. An empty name, a negative key and the lowest 32-bit key
// cover the edges.
const stored_t stored{
    {0, "ov.example:2193", "0123456789abcdef0123456789abcdef"},
    {1, "ov.example:2193", "fedcba9876543210fedcba9876543210"},
    {0, "backup.example:2193", "11111111111111111111111111111111"},
    {-1, "", "all"},
    {INT32_MIN, "ov.example:2193", "lowest"},
};

// What load gives; starts from a text that is not empty, which load must replace.
std::string loaded(env_storage_t& storage, std::int32_t key, const std::string& name)
{
    std::string text = "stale";
    storage.load(key, name, text);
    return text;
}

class EnvStorage : public ::testing::Test {
protected:
    // Uses a storage object of its own that is gone on return, so expect_all() can find the texts
    // only through the cache's store.
    void store_all()
    {
        env_storage_t storage(cache_.store());
        for (const auto& [key, name, text] : stored)
            storage.store(key, name, text);
    }

    void expect_all()
    {
        env_storage_t storage(cache_.store());
        for (const auto& [key, name, text] : stored)
            EXPECT_EQ(loaded(storage, key, name), text) << key << " " << name;
        // Pairs never stored, also those crossing a stored name with a stored key.
        EXPECT_EQ(loaded(storage, 1, "backup.example:2193"), "");
        // Key 2 is stored nowhere, though the name is; the next two checks take a stored key with
        // an unknown and with an empty name.
        EXPECT_EQ(loaded(storage, 2, "ov.example:2193"), "");
        EXPECT_EQ(loaded(storage, 0, "unknown"), "");
        EXPECT_EQ(loaded(storage, 0, ""), "");
    }

    // GoogleTest builds a new fixture for each test, so no test sees what another one stored.
    connector_test::state_cache_t cache_;
};

TEST_F(EnvStorage, NothingStoredLoadsEmptyWithoutCreatingTheSection)
{
    env_storage_t storage(cache_.store());
    EXPECT_EQ(loaded(storage, 0, "ov.example:2193"), "");
    EXPECT_EQ(loaded(storage, -1, ""), "");
    // A load that reached the section through a mutable accessor would create it, and this check
    // would catch that.
    EXPECT_FALSE(cache_.store().state()->has_env_storage());
}

TEST_F(EnvStorage, PairsAreKeptApartAndSurviveARestart)
{
    store_all();
    // Checked before the reopening too, which tells pairs mixed up in memory from texts lost on
    // the way to the file.
    expect_all();
    cache_.reopen();
    expect_all();
}

TEST_F(EnvStorage, StoringAgainReplacesTheText)
{
    env_storage_t storage(cache_.store());
    storage.store(2, "ov.example:2193", "first");
    storage.store(2, "ov.example:2193", "second");
    cache_.reopen();
    // The reopened cache gets a new storage object; the earlier one was made over the store as it
    // was before.
    env_storage_t reopened(cache_.store());
    EXPECT_EQ(loaded(reopened, 2, "ov.example:2193"), "second");
    // The right text alone would not show that the first entry is gone; the count of one does.
    EXPECT_EQ(cache_.store().state()->env_storage().storage().at("ov.example:2193").entry().size(), 1);
}

TEST_F(EnvStorage, TheStoredSectionReadsBackWithTheIndependentDecoder)
{
    env_storage_t storage(cache_.store());
    // Key 1 is stored before key 0, yet the expected text lists 0 first: the decoded order does
    // not follow the order of storing.
    storage.store(1, "ov.example:2193", "fedcba");
    storage.store(0, "ov.example:2193", "abcdef");
    const std::string text = cache_.decoded();
    // Searched for as a part of the text, so other sections of the state may stand around it.
    EXPECT_NE(text.find("env_storage {\n"
                        "  storage {\n"
                        "    key: \"ov.example:2193\"\n"
                        "    value {\n"
                        "      entry {\n"
                        "        key: 0\n"
                        "        value: \"abcdef\"\n"
                        "      }\n"
                        "      entry {\n"
                        "        key: 1\n"
                        "        value: \"fedcba\"\n"
                        "      }\n"
                        "    }\n"
                        "  }\n"
                        "}"),
              std::string::npos)
        << text;
}

TEST_F(EnvStorage, EveryStoreSavesAndAFailedSaveIsRaised)
{
    env_storage_t storage(cache_.store());
    storage.store(0, "ov.example:2193", "saved");
    // A save covers the whole state, so an unfinished section that has nothing to do with this
    // storage is enough to make the next store fail.
    cache_.store().state()->mutable_scheduler(); // incomplete: every save fails
    EXPECT_THROW(storage.store(1, "ov.example:2193", "unsaved"), boost::system::system_error);
    // Reopening drops what was only in memory, the unfinished section included. What loads
    // afterwards comes from the last save that succeeded: the first text is there, the second is
    // not.
    cache_.reopen();
    env_storage_t reopened(cache_.store());
    EXPECT_EQ(loaded(reopened, 0, "ov.example:2193"), "saved");
    EXPECT_EQ(loaded(reopened, 1, "ov.example:2193"), "");
}

} // namespace
