// The sealed state store, its envelope and cipher, and the older per-section files.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <framework/error.hpp>
#include <runtime/crypto/gost_cipher.hpp>
#include <runtime/crypto/hash.hpp>

#include <ov/cache/crypto.hpp>
#include <ov/cache/deprecated.hpp>
#include <ov/cache/manager.hpp>

#include <test_support/captured_log.hpp>
#include <test_support/child_process.hpp>
#include <test_support/folder_swap.hpp>
#include <test_support/temp_dir.hpp>

namespace fs = boost::filesystem;
using namespace ov::cache;

namespace {

// The store's directory of one test.
struct temp_dir_t {
    // Declared before path, because members are initialised in order of declaration and path is
    // taken from dir.
    test_support::temp_dir_t dir{"state-cache"};
    fs::path path{dir.path()};
};

std::string read_bytes(const fs::path& p) { return test_support::read_file(p.string()); }

void write_bytes(const fs::path& p, const std::string& bytes) { test_support::write_file(p.string(), bytes); }

// Collects what the store moved aside: the names that begin with "store.damaged-". rfind with
// position 0 can match only at the start of a name, so it works as a prefix test. The order of the
// result is whatever the directory gives, so callers check the count and use a single entry.
std::vector<fs::path> damaged_files(const fs::path& dir)
{
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("store.damaged-", 0) == 0)
            out.push_back(entry.path());
    return out;
}

// Gives the bare number, without its error category, so that it can be compared with the zl
// constants.
int zl_code(const boost::system::system_error& e) { return e.code().value(); }

// Runs the independent decoder over a store and returns its output.
std::string decode_with_python(const fs::path& store)
{
    // The decoder's error output is joined to its normal output, so a check that prints the
    // decoded text on failure also shows why the decoder stopped.
    const std::string cmd = std::string(CACHE_TEST_PYTHON) + " " + CACHE_TEST_PEERS_DIR + "/cache_decode.py " +
        CACHE_TEST_SCHEMA_PYTHON_DIR + " " + store.string() + " 2>&1";
    return test_support::run_shell(cmd);
}

// Makes the bytes of an old per-section file by sealing the text under the deprecated key. The
// check inside is an EXPECT because gtest's ASSERT macros return without a value and cannot stand
// in a function that returns one; if sealing fails, the test goes on with whatever the sink
// received.
std::string old_file(const std::string& plain)
{
    std::string out;
    EXPECT_TRUE(gost_seal(reinterpret_cast<const unsigned char*>(deprecated_key_text()), nullptr, nullptr, 0,
                          plain.data(), plain.size(),
                          [&](const void* d, unsigned long s) { out.assign(static_cast<const char*>(d), s); }));
    return out;
}

} // namespace

TEST(GcmCipher, RoundTripAndTagChecks)
{
    unsigned char key[32] = {1, 2, 3};
    unsigned char iv[16] = {9};
    const std::string ad = "\x08\x01", text = "hello state";
    std::string sealed;
    ASSERT_TRUE(gcm_seal(key, iv, ad.data(), ad.size(), text.data(), text.size(),
                         [&](const void* d, unsigned long s) { sealed.assign(static_cast<const char*>(d), s); }));
    // The sealed form is as long as the text plus a 16-byte tag: 11 bytes of text give 27.
    ASSERT_EQ(sealed.size(), text.size() + 16);
    std::string opened;
    // Replaces the earlier content at each call, so one sink serves the later attempts too.
    auto keep = [&](const void* d, unsigned long s) { opened.assign(static_cast<const char*>(d), s); };
    ASSERT_TRUE(gcm_open(key, iv, ad.data(), ad.size(), sealed.data(), sealed.size(), keep));
    EXPECT_EQ(opened, text);
    std::string altered = sealed;
    // One flipped bit in the first enciphered byte is enough for the tag to stop matching.
    altered[0] ^= 1;
    EXPECT_FALSE(gcm_open(key, iv, ad.data(), ad.size(), altered.data(), altered.size(), keep));
    // The sealed bytes are intact here; the additional data differs from what was sealed with
    // them, and the tag covers both.
    EXPECT_FALSE(gcm_open(key, iv, "x", 1, sealed.data(), sealed.size(), keep));
    // An empty input seals to a bare tag, which opens to an empty text; 15 bytes never open.
    std::string tag_only;
    ASSERT_TRUE(gcm_seal(key, iv, nullptr, 0, nullptr, 0,
                         [&](const void* d, unsigned long s) { tag_only.assign(static_cast<const char*>(d), s); }));
    ASSERT_EQ(tag_only.size(), 16u);
    // A non-empty start value shows that the sink really was called with zero bytes, and not
    // merely left alone.
    opened = "x";
    EXPECT_TRUE(gcm_open(key, iv, nullptr, 0, tag_only.data(), 16, keep));
    EXPECT_EQ(opened, "");
    EXPECT_FALSE(gcm_open(key, iv, nullptr, 0, tag_only.data(), 15, keep));
}

// The container is laid out by hand and sealed in place: its bytes are protobuf's own
// serialisation of what they parse to, for payload lengths of one to three length bytes.
TEST(ContainerLayout, SameBytesAsProtobufAndOpens)
{
    store_key_t key;
    key.bytes[0] = 5;
    // With the 16-byte tag the payloads are 16, 21, 216 and 70016 bytes long. Protobuf keeps seven
    // bits of a length in one byte, so the first two lengths take one byte, 216 takes two (128 or
    // more) and 70016 takes three (16384 or more).
    for (const std::size_t size : {std::size_t(0), std::size_t(5), std::size_t(200), std::size_t(70000)}) {
        std::string text(size, '\0');
        // The letters repeat after 23, which divides none of the piece sizes used in these tests,
        // so a block lost, repeated or put in the wrong place would change the text.
        for (std::size_t i = 0; i < size; ++i)
            text[i] = char('a' + i % 23);
        std::string bytes;
        ASSERT_TRUE(container_t::write(key, text.data(), text.size(), [&](const void* d, unsigned long s) {
            bytes.assign(static_cast<const char*>(d), s);
        }));
        Container container;
        ASSERT_TRUE(container.ParseFromString(bytes)) << size;
        // Parsing alone would also accept fields in another order or lengths written with spare
        // bytes. Getting the same bytes back shows that the hand-made layout has protobuf's own
        // order and shortest lengths.
        EXPECT_EQ(container.SerializeAsString(), bytes) << size;
        EXPECT_EQ(container.payload().size(), size + gcm_tag_size);
        // For the size of 0, the start value tells an empty result from a sink that was not
        // called.
        std::string opened = "x";
        EXPECT_TRUE(container_t::read(key, bytes.data(), bytes.size(), [&](const void* d, unsigned long s) {
            opened.assign(static_cast<const char*>(d), s);
        }));
        EXPECT_EQ(opened, text);
    }
}

// Sealed and written in pieces of any size, the container has the same layout and opens to the
// whole text; pieces that come to another size than announced seal nothing.
TEST(ContainerLayout, SealedInPiecesOpens)
{
    store_key_t key;
    key.bytes[0] = 5;
    const std::size_t size = 70000;
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = char('a' + i % 23);
    // Announces size bytes to write_pieces but hands over total bytes, so that the two can be made
    // to differ. The sink appends, unlike those of the other tests, because the container may come
    // out in several parts.
    const auto in_pieces = [&](std::size_t piece, std::size_t total, std::string& bytes) {
        bytes.clear();
        return container_t::write_pieces(
            key, size,
            [&](const container_t::put_t& put) {
                // The last piece is cut to what remains: 70000 bytes in pieces of 4096 are 17 full
                // pieces (69632 bytes) and one of 368. A refused put ends the loop, and the false
                // is passed on to write_pieces.
                for (std::size_t at = 0; at < total; at += piece)
                    if (!put(text.data() + at, std::min(piece, total - at)))
                        return false;
                return true;
            },
            [&](const void* d, unsigned long s) { bytes.append(static_cast<const char*>(d), s); });
    };
    // From one byte at a time to a piece larger than the whole text, which is then put in one call
    // of 70000 bytes.
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(300000)}) {
        std::string bytes;
        ASSERT_TRUE(in_pieces(piece, text.size(), bytes)) << piece;
        Container container;
        ASSERT_TRUE(container.ParseFromString(bytes)) << piece;
        EXPECT_EQ(container.SerializeAsString(), bytes) << piece;
        std::string opened;
        EXPECT_TRUE(container_t::read(key, bytes.data(), bytes.size(), [&](const void* d, unsigned long s) {
            opened.assign(static_cast<const char*>(d), s);
        })) << piece;
        EXPECT_EQ(opened, text) << piece;
    }
    // One byte short: each put may succeed and the callback returns true, so write_pieces has to
    // compare the sum with the announced size itself.
    std::string bytes;
    EXPECT_FALSE(in_pieces(4096, size - 1, bytes));
    // The lambda holds text by reference, so the added letter gives it a real byte 70001 to put.
    // The announced size stays at 70000.
    text += 'x';
    EXPECT_FALSE(in_pieces(4096, size + 1, bytes));
}

// The container's fields are taken as protobuf's parser takes them: in any order, the last of a
// field counting, other fields skipped; the version required.
TEST(ContainerLayout, FieldsReadAsProtobufReadsThem)
{
    store_key_t key;
    key.bytes[0] = 5;
    std::string sealed;
    ASSERT_TRUE(container_t::write(
        key, "state", 5, [&](const void* d, unsigned long s) { sealed.assign(static_cast<const char*>(d), s); }));
    Container whole;
    ASSERT_TRUE(whole.ParseFromString(sealed));
    // Serialises a container with a single field set. The partial form is needed because the
    // required version is missing from most of these. Protobuf reads joined messages as one merged
    // message, so the parts below can be put together in any order.
    const auto only = [&](auto set) {
        Container c;
        set(c);
        return c.SerializePartialAsString();
    };
    const std::string version = only([](Container& c) { c.set_version(1); });
    const std::string metadata = only([&](Container& c) { c.set_metadata(whole.metadata()); });
    const std::string payload = only([&](Container& c) { c.set_payload(whole.payload()); });
    // At 20 bytes it is longer than the 16-byte tag, so its length alone does not rule it out as a
    // payload.
    const std::string junk_payload = only([](Container& c) { c.set_payload(std::string(20, 'j')); });
    // The raw bytes in the cases are protobuf field heads, the field number times 8 plus the wire
    // type. 0x38 is field 7 as a number (7*8+0), which the container does not know; 0x10 is field
    // 2, the metadata, sent as a number where bytes are expected, so it counts as unknown and the
    // metadata is missing; 0x3c is the end of a group 7 that was not begun.
    const struct {
        const char* what;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"as written", sealed, true},
        {"fields in reverse order", payload + metadata + version, true},
        {"an unknown field", sealed + "\x38\x05", true},
        {"an earlier payload", junk_payload + sealed, true},
        {"a later payload", sealed + junk_payload, false},
        {"no version", metadata + payload, false},
        {"a later version 2", sealed + only([](Container& c) { c.set_version(2); }), false},
        {"metadata as a number", version + "\x10\x05" + payload, false},
        {"cut short", sealed.substr(0, sealed.size() - 1), false},
        {"an unmatched group end", sealed + "\x3c", false},
    };
    for (const auto& c : cases) {
        std::string opened;
        EXPECT_EQ(
            container_t::read(key, c.bytes.data(), c.bytes.size(),
                              [&](const void* d, unsigned long s) { opened.assign(static_cast<const char*>(d), s); }),
            c.opens)
            << c.what;
        Container parsed;
        // The same verdict worked out with protobuf's parser, as a control on the table itself.
        // The payload must equal the sealed one because the last payload counts: junk before the
        // container is replaced, junk after it replaces the real payload.
        EXPECT_EQ(parsed.ParseFromString(c.bytes) && parsed.version() == 1 && parsed.has_metadata() &&
                      parsed.payload() == whole.payload(),
                  c.opens)
            << c.what << " (protobuf)";
        if (c.opens) {
            EXPECT_EQ(opened, "state") << c.what;
        }
    }
}

TEST(Store, FirstStateWritesSealedFileThatAnIndependentDecoderOpens)
{
    temp_dir_t dir;
    store_t store("store");
    store.set_cache_directory(dir.path);
    EXPECT_FALSE(fs::exists(dir.path / "store"));
    // The first call makes the State and writes it at once, without a save(); the file was not
    // there one line earlier.
    State* state = store.state();
    EXPECT_EQ(state->version(), 1u);
    const std::string bytes = read_bytes(dir.path / "store");
    // Container 1, metadata {version 1, 12-byte nonce}, payload = 2 bytes + tag.
    ASSERT_EQ(bytes.size(), 2u + 2 + 16 + 2 + 18);
    // Field 1 with the value 1, then field 2 with a length of 0x10: 16 bytes, made up of the
    // metadata's own version (08 01), a two-byte head and the 12-byte nonce.
    EXPECT_EQ(bytes.substr(0, 6), std::string("\x08\x01\x12\x10\x08\x01", 6));
    // The payload's head stands at 2 + 2 + 16 = 20. It is field 3 with a length of 0x12, or 18:
    // two bytes of State and the 16-byte tag.
    EXPECT_EQ(bytes.substr(20, 2), std::string("\x1a\x12", 2));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "store").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path / "store.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key file is the 32 raw key bytes and nothing else.
    EXPECT_EQ(st.st_size, 32);

    state->mutable_my_info()->set_version(1);
    state->mutable_my_info()->set_state(MyInfo::ACCEPTED);
    state->mutable_my_info()->set_server("srv.example:2193");
    // The 12 bytes compared from offset 6 are the nonce field's two-byte head and the first ten
    // bytes of the nonce. The metadata comes before the payload, so these offsets hold however
    // large the State grows.
    const std::string before = read_bytes(dir.path / "store");
    store.save();
    // Every save has its own nonce.
    EXPECT_NE(read_bytes(dir.path / "store").substr(6, 12), before.substr(6, 12));
    const std::string decoded = decode_with_python(dir.path / "store");
    EXPECT_NE(decoded.find("state: ACCEPTED"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("server: \"srv.example:2193\""), std::string::npos) << decoded;

    // A second store object has nothing in memory, so what it returns must come from the file.
    // has_state() is asked before state(), because state() would make an empty State if none had
    // been read.
    store_t again("store");
    again.set_cache_directory(dir.path);
    ASSERT_TRUE(again.has_state());
    EXPECT_EQ(again.state()->my_info().server(), "srv.example:2193");
}

TEST(Store, DamagedFilesAreKeptAsideAndTheAgentStartsEmpty)
{
    struct case_t {
        const char* what;
        std::function<std::string(const std::string&)> damage;
    };
    // The offsets used here follow the fixed start of the container: byte 0 is the head of its
    // version and byte 1 the value, bytes 2 and 3 are the metadata's head, byte 4 is the head of
    // the metadata's version and byte 5 its value.
    const std::vector<case_t> cases = {
        {"truncated", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
        {"payload byte",
         [](std::string b) {
             // The third byte from the end lies within the 16-byte tag. The container still
             // parses, so it is the opening of the payload that has to fail.
             b[b.size() - 3] ^= 0x40;
             return b;
         }},
        {"container version 2",
         [](std::string b) {
             b[1] = 2;
             return b;
         }},
        {"metadata version 2",
         [](std::string b) {
             b[5] = 2;
             return b;
         }},
        {"empty", [](const std::string&) { return std::string(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir_t dir;
        {
            // Kept in its own block so that this store is gone before the file it wrote is
            // altered.
            store_t store("store");
            store.set_cache_directory(dir.path);
            store.state()->mutable_newbie_id()->set_version(1);
            store.save();
        }
        const std::string damaged = c.damage(read_bytes(dir.path / "store"));
        write_bytes(dir.path / "store", damaged);
        store_t store("store");
        store.set_cache_directory(dir.path);
        // Reading takes place in set_cache_directory, so by now the file has been refused and
        // renamed. This has to be checked before state(), which would write a new store.
        EXPECT_FALSE(store.has_state());
        EXPECT_FALSE(fs::exists(dir.path / "store"));
        const auto aside = damaged_files(dir.path);
        ASSERT_EQ(aside.size(), 1u);
        // The file is kept byte for byte, as it was found.
        EXPECT_EQ(read_bytes(aside[0]), damaged);
        // This call also writes a fresh store to the same directory, which the third store then
        // has to open.
        EXPECT_FALSE(store.state()->has_newbie_id());
        store_t third("store");
        third.set_cache_directory(dir.path);
        EXPECT_TRUE(third.has_state());
    }
}

TEST(Store, UnknownStateVersionAndLostKeyAreKeptAside)
{
    temp_dir_t dir;
    {
        store_t store("store");
        store.set_cache_directory(dir.path);
        // The State is sealed and saved in good order; save() takes this version, and it is the
        // reading that refuses it. This differs from the container and metadata versions, which
        // are looked at outside the sealed payload.
        store.state()->set_version(2);
        store.save();
    }
    store_t store("store");
    store.set_cache_directory(dir.path);
    EXPECT_FALSE(store.has_state());
    EXPECT_EQ(damaged_files(dir.path).size(), 1u);

    temp_dir_t other;
    {
        store_t s("store");
        s.set_cache_directory(other.path);
        s.state();
    }
    // Without the key the intact store cannot be opened, so it is handled as a damaged one.
    fs::remove(other.path / "store.key");
    store_t keyless("store");
    keyless.set_cache_directory(other.path);
    EXPECT_FALSE(keyless.has_state());
    EXPECT_EQ(damaged_files(other.path).size(), 1u);
    // Writing the new State needs a key again, so the key file is made anew.
    keyless.state();
    EXPECT_TRUE(fs::exists(other.path / "store.key"));
}

TEST(Store, SaveFailuresLeaveTheFileAsItWas)
{
    temp_dir_t dir;
    store_t store("store");
    store.set_cache_directory(dir.path);
    store.state();
    const std::string before = read_bytes(dir.path / "store");
    // Calling the mutable accessor is enough to make the section present, and a present section
    // without its required field makes the whole State incomplete.
    store.state()->mutable_scheduler(); // lacks its required version
    try {
        store.save();
        FAIL();
    } catch (const boost::system::system_error& e) {
        // An incomplete State makes save() itself throw, whereas a failed write is logged and
        // returned as false.
        EXPECT_EQ(zl_code(e), zl::EC_INVALID_STATE);
        EXPECT_NE(std::string(e.what()).find("state"), std::string::npos);
    }
    EXPECT_EQ(read_bytes(dir.path / "store"), before);

    // This store has neither a directory nor a State, so there is nothing it could save.
    store_t empty("store");
    EXPECT_THROW(empty.save(), boost::system::system_error);
}

TEST(Store, DirectoriesAndNonRegularStore)
{
    temp_dir_t dir;
    store_t store("store");
    // One missing level is created: "sub" does not exist yet, but its parent does.
    store.set_cache_directory(dir.path / "sub");
    store.state();
    EXPECT_TRUE(fs::is_regular_file(dir.path / "sub" / "store"));

    // A directory two levels down is not made: the first save fails and is logged, the State is
    // held for the next save.
    store_t deep("store");
    deep.set_cache_directory(dir.path / "a" / "b");
    EXPECT_NO_THROW(deep.state());
    EXPECT_TRUE(deep.unsaved());
    // The same failure that state() only logged is raised here, so a caller that must know about
    // it can use this call.
    EXPECT_THROW(deep.save_or_throw(), fs::filesystem_error);
    // Not even the first missing level was created on the way to the failure.
    EXPECT_FALSE(fs::exists(dir.path / "a"));

    // A store that is not a regular file is moved aside like a damaged one.
    fs::create_directories(dir.path / "d" / "store");
    store_t odd("store");
    odd.set_cache_directory(dir.path / "d");
    EXPECT_FALSE(odd.has_state());
    EXPECT_EQ(damaged_files(dir.path / "d").size(), 1u);
    odd.state();
    EXPECT_TRUE(fs::is_regular_file(dir.path / "d" / "store"));

    store_t relative("store");
    try {
        // A relative path is refused when it is set, before any file is touched.
        relative.set_cache_directory("var/lib");
        FAIL();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), zl::EC_NOT_ABSOLUTE_PATH);
    }
}

// A key or state file with a second name elsewhere is not the agent's own: whoever linked it
// chose its content. Either is moved aside, and the agent starts empty.
TEST(Store, KeyOrStateWithOtherHardLinksIsNotTrusted)
{
    temp_dir_t source;
    {
        store_t store("store");
        store.set_cache_directory(source.path);
        store.state()->mutable_newbie_id()->set_version(1);
        store.save();
    }
    const struct {
        const char* linked;
        const char* line;
    } cases[] = {
        {"store.key", "Cache key file is a file with other hard links: "},
        {"store", "Cannot read cache store: Cache file is a file with other hard links: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linked);
        temp_dir_t dir;
        // One of the two files is linked and the other copied, so the pair matches and would open.
        // The link count is the one thing that can cause the refusal.
        for (const char* name : {"store", "store.key"}) {
            if (std::string(name) == c.linked)
                ASSERT_EQ(::link((source.path / name).c_str(), (dir.path / name).c_str()), 0);
            else
                fs::copy_file(source.path / name, dir.path / name);
        }
        // Must come before set_cache_directory, since the files are read and the line is logged
        // during that call.
        auto log = test_support::capture_log();
        store_t store("store");
        store.set_cache_directory(dir.path);
        EXPECT_TRUE(log->contains(c.line + quoted((dir.path / c.linked).string()))) << log->text();
        // True in both cases: with the key moved aside, the copied store can no longer be opened
        // either.
        EXPECT_FALSE(store.has_state());
        EXPECT_FALSE(fs::exists(dir.path / c.linked));
    }
}

// Held saves share one write.
TEST(Store, HeldSavesShareOneWrite)
{
    temp_dir_t dir;
    store_t store("store");
    store.set_cache_directory(dir.path);
    // The hold starts before the first state() call, so the write that state() would make at once
    // is held back too.
    store.hold_saves();
    store.state()->mutable_newbie_id()->set_version(1);
    store.save();
    store.save();
    EXPECT_FALSE(fs::exists(dir.path / "store"));
    EXPECT_TRUE(store.unsaved());
    // Ending the hold this way writes the pending State and clears the unsaved mark.
    store.release_saves();
    EXPECT_FALSE(store.unsaved());
    EXPECT_NE(decode_with_python(dir.path / "store").find("newbie_id"), std::string::npos);

    // A hold ended without writing leaves the change for the next save.
    store.hold_saves();
    store.state()->mutable_newbie_id()->set_id("first");
    store.save();
    // Unlike release_saves(), this ends the hold without a write: the file still lacks the new id,
    // and unsaved() stays true until the save below.
    store.end_hold();
    EXPECT_TRUE(store.unsaved());
    EXPECT_EQ(decode_with_python(dir.path / "store").find("first"), std::string::npos);
    store.save();
    EXPECT_FALSE(store.unsaved());
    EXPECT_NE(decode_with_python(dir.path / "store").find("first"), std::string::npos);
}

// A write that fails (a directory stands where the temporary file goes) is logged and leaves
// the State for the next save; save_or_throw and the release of a hold raise it.
TEST(Store, AFailedWriteIsLoggedAndKeptForTheNextSave)
{
    auto log = test_support::capture_log();
    temp_dir_t dir;
    store_t store("store");
    store.set_cache_directory(dir.path);
    store.state()->mutable_newbie_id()->set_version(1);
    ASSERT_TRUE(store.save());
    const std::string before = read_bytes(dir.path / "store");
    // A directory at this name cannot be opened for writing, so the save fails before the store
    // itself is replaced. This also works when the tests run as root, which permission bits would
    // not stop.
    fs::create_directory(dir.path / ".store.tmp");

    store.state()->mutable_newbie_id()->set_id("kept");
    EXPECT_FALSE(store.save());
    EXPECT_TRUE(store.unsaved());
    EXPECT_EQ(log->count("Cannot save the agent state: "), 1u);
    EXPECT_EQ(read_bytes(dir.path / "store"), before);
    EXPECT_THROW(store.save_or_throw(), std::exception);
    store.hold_saves();
    // Under a hold save() reports success because it only notes the change. The failure comes out
    // when the hold is released, and the State remains unsaved after it.
    EXPECT_TRUE(store.save());
    EXPECT_THROW(store.release_saves(), std::exception);
    EXPECT_TRUE(store.unsaved());
    EXPECT_EQ(read_bytes(dir.path / "store"), before);

    // The next save after the obstacle goes writes what was kept.
    fs::remove(dir.path / ".store.tmp");
    EXPECT_TRUE(store.save());
    EXPECT_FALSE(store.unsaved());
    EXPECT_NE(decode_with_python(dir.path / "store").find("kept"), std::string::npos);
}

TEST(Store, ResetKeepsIdentityAndCredentials)
{
    temp_dir_t dir;
    store_t store("store");
    store.set_cache_directory(dir.path);
    // With no State yet, a reset has nothing to clear and must not create a store file.
    store.reset();
    EXPECT_FALSE(fs::exists(dir.path / "store"));
    State* s = store.state();
    s->mutable_newbie_id()->set_version(1);
    s->mutable_credentials_cache()->set_version(1);
    s->mutable_env_storage();
    s->mutable_my_info()->set_version(1);
    s->mutable_rights()->set_version(1);
    s->mutable_server_traits();
    store.save();
    // No save() follows, so the second store can see the result only if reset() writes the file
    // itself.
    store.reset();
    store_t again("store");
    again.set_cache_directory(dir.path);
    const State* r = again.state();
    EXPECT_TRUE(r->has_newbie_id() && r->has_credentials_cache() && r->has_env_storage());
    EXPECT_FALSE(r->has_my_info() || r->has_rights() || r->has_server_traits());
}

TEST(Manager, UnconfiguredAndDirectoryChange)
{
    temp_dir_t dir;
    std::string var_lib = (dir.path / "one").string();
    // The callback reads var_lib by reference, so a changed path is picked up at the next
    // configure() call.
    manager_t manager([&] { return var_lib; });
    try {
        manager.store();
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(zl_code(e), zl::EC_INVALID_STATE);
    }
    EXPECT_THROW(manager.cache_directory(), boost::system::system_error);
    manager.configure(true);
    manager.store().state();
    EXPECT_TRUE(fs::exists(dir.path / "one" / "store"));
    var_lib = (dir.path / "two").string();
    manager.configure(false);
    EXPECT_EQ(manager.cache_directory().directory(), dir.path / "two");
    // The State made under the first directory is still held, and this save writes it to the
    // second. The first directory's file is left where it is.
    manager.store().save();
    EXPECT_TRUE(fs::exists(dir.path / "two" / "store"));
    EXPECT_TRUE(fs::exists(dir.path / "one" / "store"));
    var_lib = "";
    EXPECT_THROW(manager.configure(false), fs::filesystem_error);
}

// A process killed at any moment of a burst of saves leaves a store that opens.
TEST(Store, KillDuringSavesNeverLeavesAnUnreadableStore)
{
    temp_dir_t dir;
    {
        store_t store("store");
        store.set_cache_directory(dir.path);
        // A store exists before the first kill, so a check that finds no State means a save has
        // destroyed one.
        store.state();
    }
    // The kill comes after 1, 4, 7 and so on up to 34 reported saves, while the child is already
    // going on with its next one.
    for (int round = 0; round < 12; ++round) {
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must not return into gtest, where it would run the remaining tests a second
        // time. So each way out is an _exit, including the one after a caught exception.
        if (child == 0) {
            ::close(pipefd[0]);
            try {
                store_t store("store");
                store.set_cache_directory(dir.path);
                for (int i = 0;; ++i) {
                    State* s = store.state();
                    s->mutable_message_queue()->set_version(1);
                    // The queue's length goes through 1000, 6000 and so on to 31000 bytes and its
                    // letter changes, so successive files differ in size and content, and a
                    // mixture of two would not open.
                    s->mutable_message_queue()->set_queue(std::string(1000 + (i % 7) * 5000, char('a' + i % 26)));
                    store.save();
                    // One byte reports one finished save. The parent counts these bytes to choose
                    // the moment of the kill.
                    if (::write(pipefd[1], "x", 1) != 1)
                        ::_exit(1);
                }
            } catch (...) {
            }
            ::_exit(2);
        }
        ::close(pipefd[1]);
        char c;
        int saves = 0;
        // The parent has closed its own writing end, so if the child ends early the read returns 0
        // and the loop stops instead of waiting for good.
        while (saves < 1 + round * 3 && ::read(pipefd[0], &c, 1) == 1)
            ++saves;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipefd[0]);
        // Checked only after the child has been killed and waited for, so a failure here leaves no
        // process behind. A smaller count means the child stopped by itself.
        ASSERT_EQ(saves, 1 + round * 3);
        store_t check("store");
        check.set_cache_directory(dir.path);
        ASSERT_TRUE(check.has_state()) << "round " << round;
        // Finding a State is not enough: nothing may have been moved aside in this round or an
        // earlier one, as the directory is the same for all rounds.
        ASSERT_TRUE(damaged_files(dir.path).empty());
    }
}

TEST(DeprecatedFiles, DigestChecks)
{
    std::string plain = "x";
    auto keep = [&](const void* d, unsigned long s) { plain.assign(static_cast<const char*>(d), s); };
    const std::string empty = old_file("");
    ASSERT_EQ(empty.size(), 32u);
    decipher_deprecated(empty.data(), empty.size(), keep);
    EXPECT_EQ(plain, "");
    try {
        // One byte too few to hold the 32 hexadecimal digits of the digest, which is reported like
        // a wrong digest.
        decipher_deprecated(empty.data(), 31, keep);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Digest mismatch");
    }
    // Upper-case hexadecimal is another digest.
    runtime::hash::md5_t md5;
    md5.update("abc", 3);
    md5.finalize();
    std::string upper = md5.hex_digest();
    for (char& ch : upper)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // The MD5 of "abc" contains letters, so upper case really changes it. The text and digest are
    // joined and enciphered by hand, since old_file() would add a correct digest of its own.
    const std::string plain_upper = "abc" + upper;
    // The cipher keeps the length: 3 bytes of text and 32 digits give 35 bytes.
    std::string raw(plain_upper.size(), '\0');
    runtime::security::gost::holder_t holder;
    runtime::security::gost::init(holder, deprecated_key_text(), 64, 0, 0);
    runtime::gost::cipher_t::encrypt(holder, plain_upper.data(), raw.data(), raw.size());
    EXPECT_THROW(decipher_deprecated(raw.data(), raw.size(), keep), std::runtime_error);
    const std::string good = old_file("payload");
    decipher_deprecated(good.data(), good.size(), keep);
    EXPECT_EQ(plain, "payload");
}

namespace {

// The old "agent-state" plaintext as the older agent wrote it.
struct old_format_t {
    // The order of the two members in serialize() is the order in the archive, so it must stay
    // connection first and app_info second for the converter to find them.
    std::vector<char> connection, app_info;
    template <class A> void serialize(A& ar, const unsigned int)
    {
        ar& connection;
        ar& app_info;
    }
};

// Builds the old plaintext in two layers: the connection and the application info are serialised
// by protobuf into byte vectors, and boost then writes both vectors as a text archive.
std::string agent_state_archive(const DeprecatedOVConnection& connection)
{
    std::vector<char> c(connection.ByteSizeLong()), a;
    connection.SerializeToArray(c.data(), int(c.size()));
    DeprecatedOVAgentAppInfo info;
    info.set_state(OV_READY);
    info.set_is_connected(true);
    a.resize(info.ByteSizeLong());
    info.SerializeToArray(a.data(), int(a.size()));
    std::ostringstream out;
    {
        // The archive is closed at the end of this block, so its output is complete before
        // out.str() copies it.
        boost::archive::text_oarchive archive(out);
        old_format_t format{c, a};
        archive << format;
    }
    return out.str();
}

} // namespace

TEST(DeprecatedFiles, ConnectionConversion)
{
    struct case_t {
        const char* host;
        int port;
        const char* server; // nullptr: none
    };
    // Host and port are joined with a colon; a missing port (-1 leaves it unset) becomes 2193; a
    // port without a host gives no server at all.
    for (const case_t& c : {case_t{"ov.example", 9000, "ov.example:9000"}, case_t{"ov.example", -1, "ov.example:2193"},
                            case_t{nullptr, 9000, nullptr}}) {
        DeprecatedOVConnection connection;
        if (c.host)
            connection.set_server_host(c.host);
        if (c.port >= 0)
            connection.set_server_port(c.port);
        connection.set_public_key("KEY");
        connection.set_login("login");
        connection.set_wrong_public_key(true);
        connection.set_newbie(true);
        const std::string text = agent_state_archive(connection);
        const OVConnectionSettings s = convert_deprecated_connection(text.data(), text.size());
        EXPECT_EQ(s.version(), 1u);
        EXPECT_EQ(s.has_server(), c.server != nullptr);
        if (c.server) {
            EXPECT_EQ(s.server(), c.server);
        }
        // The old single key becomes the one entry of a repeated field.
        ASSERT_EQ(s.public_key_size(), 1);
        EXPECT_EQ(s.public_key(0), "KEY");
        EXPECT_EQ(s.login(), "login");
        EXPECT_TRUE(s.newbie());
        // Set to true in the old connection, yet it must not be carried over to the new settings.
        EXPECT_FALSE(s.has_wrong_public_key());
        EXPECT_EQ(s.certificate_size(), 0);
        EXPECT_FALSE(s.has_mesh_mode());
    }
    // Text that is not an archive is reported by an exception, not by empty settings.
    EXPECT_THROW(convert_deprecated_connection("garbage", 7), std::exception);
}

TEST(DeprecatedFiles, OwnerConversionConsumesTheFileOnlyAfterTheSave)
{
    temp_dir_t dir;
    manager_t manager([&] { return dir.path.string(); });
    manager.configure(true);
    deprecated_t& reader = manager.cache_directory();
    store_t& store = manager.store();
    // Receives the deciphered content and puts it in the State. The saving and the removal of the
    // old file are left to convert_deprecated_file.
    auto fill = [&](const void* d, unsigned long s) {
        store.state()->mutable_data_bank()->set_version(1);
        store.state()->mutable_data_bank()->set_bank(std::string(static_cast<const char*>(d), s));
    };
    write_bytes(dir.path / "old", old_file("content"));
    EXPECT_TRUE(convert_deprecated_file(reader, store, "old", fill, "ok", "failed: "));
    EXPECT_FALSE(fs::exists(dir.path / "old"));
    EXPECT_EQ(store.state()->data_bank().bank(), "content");

    // Unusable content is consumed.
    write_bytes(dir.path / "bad", "not enciphered at all, not at all, not at all");
    EXPECT_FALSE(convert_deprecated_file(reader, store, "bad", fill, "ok", "failed: "));
    EXPECT_FALSE(fs::exists(dir.path / "bad"));
    // A missing file also returns false, so the result alone does not tell it from a failed
    // conversion.
    EXPECT_FALSE(convert_deprecated_file(reader, store, "missing", fill, "ok", "failed: "));

    // A failed save keeps the old file.
    write_bytes(dir.path / "old", old_file("again"));
    // This leaves the State without a required field, as in the save failure test above. The
    // content itself is good, so the old file is still the only saved copy and has to stay.
    store.state()->mutable_scheduler(); // incomplete: the save fails
    EXPECT_FALSE(convert_deprecated_file(reader, store, "old", fill, "ok", "failed: "));
    EXPECT_TRUE(fs::exists(dir.path / "old"));
}

TEST(DeprecatedFiles, UnreadableOldFileStaysForALaterStart)
{
    temp_dir_t dir;
    manager_t manager([&] { return dir.path.string(); });
    manager.configure(true);
    deprecated_t& reader = manager.cache_directory();
    store_t& store = manager.store();
    write_bytes(dir.path / "old", old_file("content"));
    ASSERT_EQ(::chmod((dir.path / "old").c_str(), 0), 0);
    // The child will run as another user, who must be able to enter the directory to see that the
    // file exists.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);

    // The attempt runs in a child without privileges, so the open fails as it would for any
    // file the agent may not read yet.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root may read a file whatever its mode, so the child gives up its privileges. The groups
        // go first and the user last, because after the user is changed the process may no longer
        // change its groups.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(3);
        // The file must be seen as present though it cannot be read. Otherwise the conversion
        // would return false simply because it found nothing.
        if (!reader.exists("old"))
            ::_exit(4);
        bool filled = false;
        auto fill = [&](const void*, unsigned long) { filled = true; };
        // The exit code carries the result to the parent: 0 is the expected outcome, 1 a
        // conversion, 2 a call of fill without one, 3 privileges not dropped and 4 the file not
        // seen.
        const bool converted = convert_deprecated_file(reader, store, "old", fill, "ok", "failed: ");
        ::_exit(converted ? 1 : filled ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(dir.path / "old"));

    // Readable again: converted once and removed.
    ASSERT_EQ(::chmod((dir.path / "old").c_str(), 0600), 0);
    auto fill = [&](const void* d, unsigned long s) {
        store.state()->mutable_data_bank()->set_version(1);
        store.state()->mutable_data_bank()->set_bank(std::string(static_cast<const char*>(d), s));
    };
    EXPECT_TRUE(convert_deprecated_file(reader, store, "old", fill, "ok", "failed: "));
    EXPECT_FALSE(fs::exists(dir.path / "old"));
    EXPECT_EQ(store.state()->data_bank().bank(), "content");
}

// The state file and an old-release file are removed from the data folder as it was held when
// the removal looked at it. The folder is swapped at that moment (when its group write is taken
// away and said): renamed away, with a link at its path to another folder that holds a file of
// the same name. The file goes from the folder renamed away; the other folder's stays.
TEST(Removal, GoesToTheFolderHeldNotToTheOneAtItsPath)
{
    // One removal by the store and one by the reader of the deprecated files, put through the same
    // swap.
    struct case_t {
        const char* what;
        const char* name;
        std::function<void(manager_t&)> remove;
        const char* line; // logged before the unlink, when not empty
    };
    const std::vector<case_t> cases = {
        {"state file", "store", [](manager_t& m) { m.store().remove(); }, ""},
        {"old-release file", "agent-state", [](manager_t& m) { m.cache_directory().remove("agent-state"); },
         "Unlinking deprecated cache file: \"agent-state\""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir_t dir;
        const fs::path var = dir.path / "var";
        const fs::path other = dir.path / "other";
        manager_t manager([&] { return var.string(); });
        manager.configure(true);
        manager.store().state();
        fs::create_directories(other);
        // Written after state(), so in the first case it replaces the store just made. The removal
        // does not depend on the content.
        write_bytes(var / c.name, old_file("content"));
        write_bytes(other / c.name, "another folder's file");
        // The group write bit makes the removal log its warning about the directory, and that line
        // is the signal for the swap below.
        ASSERT_EQ(::chmod(var.c_str(), 0770), 0);

        const test_support::folder_swap_t swap(var.string(), (dir.path / "moved").string(), other.string());
        const auto log = test_support::capture_log();
        // Runs inside the removal, at the moment the warning is written: after the folder was
        // looked at and before the file is unlinked. The done() test keeps a second such line from
        // swapping again.
        log->on_write = [&](int, const std::string& text) {
            if (text.find("Cache directory is writable by group or others") != std::string::npos && !swap.done())
                swap();
        };
        c.remove(manager);
        // The callback refers to swap and log, so it is taken off as soon as the removal is over.
        log->on_write = nullptr;

        // If the warning was not logged, no swap took place and the checks below would prove
        // nothing.
        ASSERT_TRUE(swap.done()) << log->text();
        // The file is gone from the folder under its new name, so the unlink went through the
        // folder that was held and did not look up the path again.
        EXPECT_FALSE(fs::exists(dir.path / "moved" / c.name));
        EXPECT_EQ(read_bytes(other / c.name), "another folder's file");
        if (*c.line) {
            EXPECT_TRUE(log->contains(c.line)) << log->text();
        }
    }
}
