// The state cache messages: completeness, unknown values and map entries.
#include <string>

#include <gtest/gtest.h>

#include <cache.pb.h>

using namespace ov::cache;

TEST(CacheSchema, MinimalStateAndCompleteness)
{
    State state;
    state.set_version(1);
    // Tag 0x08 is field 1 as a varint and 0x01 its value, so an otherwise unset state takes two
    // bytes.
    EXPECT_EQ(state.SerializeAsString(), std::string("\x08\x01", 2));
    State back;
    ASSERT_TRUE(back.ParseFromString(std::string("\x08\x01", 2)));
    EXPECT_FALSE(back.has_my_info());

    // A scheduler section without its version: parses partially, but the state is incomplete.
    const std::string bytes("\x08\x01\x1a\x02\x12\x00", 6);
    // 0x1a opens field 3 with a length of 2, holding an empty field 2 (0x12 0x00). The explicit
    // size 6 keeps the final zero byte in the string.
    State partial;
    EXPECT_TRUE(partial.ParsePartialFromString(bytes));
    EXPECT_FALSE(partial.IsInitialized());
    // ParseFromString also checks required fields, so it refuses the bytes that
    // ParsePartialFromString accepted.
    EXPECT_FALSE(State().ParseFromString(bytes));
}

TEST(CacheSchema, UnknownEnumValueIsKeptAndWrittenBack)
{
    const std::string bytes("\x08\x01\x70\x07", 4); // version 1, mesh_mode 7
    OVConnectionSettings settings;
    ASSERT_TRUE(settings.ParseFromString(bytes));
    // A proto2 parser puts an undeclared enum number among the unknown fields, so the field reads
    // as unset and its getter gives the default.
    EXPECT_FALSE(settings.has_mesh_mode());
    EXPECT_EQ(settings.mesh_mode(), INVALID_MESH_MODE);
    settings.set_server("h:1");
    const std::string out = settings.SerializeAsString();
    // Unknown fields are written after the known ones, so 0x70 0x07 still ends the output although
    // server was set later.
    EXPECT_EQ(out.substr(out.size() - 2), std::string("\x70\x07", 2));
}

TEST(CacheSchema, DefaultsAndMapEntries)
{
    DeprecatedOVConnection connection;
    EXPECT_EQ(connection.server_port(), 2193u);
    EXPECT_FALSE(connection.newbie() || connection.wrong_public_key() || connection.without_public_key());
    DeprecatedOVAgentAppInfo info;
    EXPECT_FALSE(info.IsInitialized());
    EXPECT_EQ(info.state(), OV_STANDALONE);

    EnvStorage first, second;
    (*(*first.mutable_storage())["net"].mutable_entry())[1] = "old";
    (*(*second.mutable_storage())["net"].mutable_entry())[1] = "new";
    EnvStorage merged;
    // Parsing concatenated messages merges them; for a repeated map key the later entry wins.
    ASSERT_TRUE(merged.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
    EXPECT_EQ(merged.storage().at("net").entry().at(1), "new");

    // An undeclared field survives a round trip.
    EnterpriseNetworkConfig network;
    // 0x2a is field 5, length-delimited, with one byte, "x".
    ASSERT_TRUE(network.ParseFromString(std::string("\x2a\x01x", 3)));
    EXPECT_EQ(network.SerializeAsString(), std::string("\x2a\x01x", 3));
}
