// Digests: published vectors, the digest object's life cycle, files, and
// GOST R 34.11-94 against the command-line tools.
#include <gtest/gtest.h>
#include <test_support/tools.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "crypto_test_support.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/log/exceptions.hpp"

namespace {

using namespace crypto_test;

// The process id in the name keeps test runs in parallel processes apart. Within one process the
// caller must pick distinct names, since a second call with the same name truncates the first
// file. An unset or empty TMPDIR falls back to /tmp. The caller removes the file.
std::string temp_file(const std::string& name, const std::string& content)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir && *dir ? dir : "/tmp") + "/hash_test_" + std::to_string(::getpid()) + "_" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out. Binary mode keeps the bytes exactly as given, so the
    // digests can match.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Runs one whole life cycle (construct, update once, finalize) and returns the text as a
// std::string, so the result outlives the local digest object.
template <typename Digest> std::string hex_of(const std::string& data)
{
    Digest d;
    d.update(data.data(), data.size());
    return d.finalize().hex_digest();
}

TEST(Hash, PublishedVectors)
{
    // SHA-1 works on 64-byte blocks and 1000000 / 64 is exactly 15625, so the padding falls into a
    // block of its own.
    const std::string million_a(1000000, 'a');
    EXPECT_STREQ(hex_of<runtime::hash::md5_t>("").c_str(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex_of<runtime::hash::md5_t>("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // 80 digits fill one 64-byte block and leave 16 bytes for the second.
    EXPECT_EQ(hex_of<runtime::hash::md5_t>(
                  "12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(hex_of<runtime::hash::md4_t>("abc"), "a448017aaf21d8525fc10ae87aa6729d");
    EXPECT_EQ(hex_of<runtime::hash::sha1_t>("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex_of<runtime::hash::sha1_t>(million_a), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(hex_of<runtime::hash::sha224_t>("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    EXPECT_EQ(hex_of<runtime::hash::sha256_t>("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This message has 56 bytes. With the padding byte and the 8-byte length it needs 65, one more
    // than a block holds, so the padding spills into a second block.
    EXPECT_EQ(hex_of<runtime::hash::sha256_t>("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex_of<runtime::hash::sha384_t>("abc"),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    EXPECT_EQ(hex_of<runtime::hash::sha512_t>("abc"),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
              "643ce80e2a9ac94fa54ca49f");
}

TEST(Hash, LifeCycleErrors)
{
    runtime::hash::md5_t d;
    // Before finalize even the length is refused, not only the digest itself. The messages are
    // compared whole, so any change of wording in the digest class shows up here.
    EXPECT_EQ(reason_of([&] { d.raw_digest(); }), "unable to retieve digest from non-finalized hash");
    EXPECT_EQ(reason_of([&] { d.hex_digest(); }), "unable to retieve digest from non-finalized hash");
    EXPECT_EQ(reason_of([&] { d.digest_length(); }), "unable to retieve digest length from non-finalized hash");
    EXPECT_EQ(reason_of([&] { d.copy_raw_digest(); }), "unable to retrieve digest from non-finalized hash");
    d.update(runtime::lstr_t("ab"));
    d.finalize();
    // A finalized digest accepts neither more data nor a second finalize, but it stays readable,
    // as the copies below show.
    EXPECT_EQ(reason_of([&] { d.finalize(); }), "unable to finalize of finalized hash");
    EXPECT_EQ(reason_of([&] { d.update(runtime::lstr_t("c")); }), "unable to update of finalized hash");
    // One byte short of the 16 bytes of an MD5 digest: the copy must throw, not truncate.
    unsigned char small[15];
    EXPECT_EQ(reason_of([&] { d.copy_raw_digest(small, sizeof small); }),
              "unable to retrieve digest with length 16 to buffer of 15 bytes");
    unsigned char exact[16];
    d.copy_raw_digest(exact, sizeof exact);
    // The overload that fills a caller's buffer and the one that returns a vector must give the
    // same bytes.
    EXPECT_EQ(std::vector<unsigned char>(exact, exact + 16), d.copy_raw_digest());
    // Reset opens the digest again.
    d.reset();
    // The expected value is the digest of "abc" alone. If reset kept the earlier "ab", the input
    // would amount to "ababc" and the comparison would fail.
    d.update(runtime::lstr_t("abc"));
    EXPECT_STREQ(d.finalize().hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Hash, CopyContinuesTheSameState)
{
    runtime::hash::sha256_t a;
    a.update(runtime::lstr_t("ab"));
    // The copy is taken between updates, so it must carry the bytes hashed so far: "ab" from the
    // original plus "c" gives the published digest of "abc".
    runtime::hash::sha256_t b(a);
    b.update(runtime::lstr_t("c"));
    EXPECT_STREQ(b.finalize().hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    a = a; // self-assignment does nothing
    // Neither the update and finalize of b nor the self-assignment may have touched this state. It
    // still stands at "ab", so adding "c" brings it to the same digest as b.
    a.update(runtime::lstr_t("c"));
    EXPECT_STREQ(a.finalize().hex_digest(), b.hex_digest());
}

TEST(Hash, Names)
{
    EXPECT_STREQ(runtime::hash::md5_t().name(), "MD5");
    EXPECT_STREQ(runtime::hash::sha1_t().name(), "SHA1");
    // The GOST digest takes its data in the constructor and is read without update or finalize.
    EXPECT_STREQ(runtime::hash::gost_t("", 0).name(), "GOST-R-34.11-94");
}

TEST(Hash, InterfaceSlotsArePureVirtual)
{
    // The struct overrides nothing and can still be created, so the interface's slots have bodies,
    // and calling one throws instead of ending the process.
    struct bare : runtime::hash::if_digest_t {};
    bare b;
    // The text contains the full signature of the slot, so changing its parameters, constness or
    // namespace changes the expected string too.
    EXPECT_EQ(reason_of([&] { b.hex_digest(); }),
              "pure virtual `virtual const char* runtime::hash::if_digest_t::hex_digest() const' called");
    EXPECT_EQ(reason_of([&] { b.copy_raw_digest(nullptr, 0); }),
              "pure virtual `virtual void runtime::hash::if_digest_t::copy_raw_digest(unsigned char*, size_t) const' "
              "called");
}

TEST(Hash, Files)
{
    const std::string content(100000, 'x');
    const std::string path = temp_file("content", content);
    runtime::hash::sha1_t from_file;
    from_file.update_from_file(runtime::lstr_t(path));
    // The file must hash to the same value as the same 100000 bytes given in a single update.
    EXPECT_EQ(std::string(from_file.finalize().hex_digest()), hex_of<runtime::hash::sha1_t>(content));
    const std::string empty = temp_file("empty", "");
    runtime::hash::md5_t e;
    // An empty file is valid input and gives the digest of the empty message, the value used for
    // "" in PublishedVectors.
    EXPECT_STREQ(e.update_from_file(runtime::lstr_t(empty)).finalize().hex_digest(),
                 "d41d8cd98f00b204e9800998ecf8427e");
    std::remove(path.c_str());
    std::remove(empty.c_str());

    runtime::hash::md5_t missing;
    const std::string gone = path + ".missing";
    try {
        missing.update_from_file(runtime::lstr_t(gone));
        FAIL() << "no exception";
    } catch (const exceptions_namespace::hash_exception::shell& error) {
        const std::string text = error.what();
        // rfind with position 0 matches only at the start of the text. The part after "because of"
        // depends on the system's reason and is left open.
        EXPECT_EQ(text.rfind("unable to compute hash of file \"" + gone + "\" because of ", 0), 0u) << text;
        // The lower-level error must stay attached as the cause, not merely be quoted in the text.
        EXPECT_TRUE(error.held()->cause() != nullptr);
    }
}

TEST(Hash, GostAgreesWithCommandLineTools)
{
    // The lengths are chosen around the 32-byte GOST block: empty, shorter than a block, exactly
    // one, one plus 18 bytes, and many blocks with a remainder (1000 is 31 blocks and 8 bytes).
    const std::vector<std::string> inputs = {"",
                                             "a",
                                             "abc",
                                             "message digest",
                                             std::string(32, 'U'),
                                             std::string(50, 'U'),
                                             std::string(1000, '\x5a'),
                                             std::string(70000, 'q')};
    // A machine without rhash fails the test only when the tools are declared required. Otherwise
    // just the rhash comparison is skipped.
    const bool have_rhash = test_support::have_programs({"rhash"});
    EXPECT_TRUE(have_rhash || !test_support::tools_required())
        << "rhash is not installed" << test_support::tools_required_note;
    int n = 0;
    for (const std::string& input : inputs) {
        const std::string path = temp_file("gost" + std::to_string(n++), input);
        const std::string ours = runtime::hash::gost_t(input.data(), input.size()).hex_digest();
        const std::string openssl = run_shell("openssl dgst -engine gost -md_gost94 -r '" + path + "' 2>/dev/null");
        // With -r openssl prints the digest first, then the file name. The first 64 characters are
        // the 32 digest bytes in hex.
        EXPECT_EQ(openssl.substr(0, 64), ours) << input.size();
        // The empty input is compared with openssl only.
        if (!input.empty() && have_rhash) {
            const std::string rhash = run_shell("rhash --gost94-cryptopro '" + path + "'");
            EXPECT_EQ(rhash.substr(0, 64), ours) << input.size();
        }
        std::remove(path.c_str());
    }
    // A fixed value for "abc" that does not depend on what the installed tools print.
    EXPECT_EQ(std::string(runtime::hash::gost_t("abc", 3).hex_digest()),
              "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
}

TEST(Hash, GostWords)
{
    runtime::hash::gost_t d("abc", 3);
    std::uint32_t words[8], again[8];
    d.words(words);
    runtime::hash::gost_digest_words("abc", 3, again);
    EXPECT_EQ(words[0], 0x6d0585b2u); // bytes b2 85 05 6d read little-endian
    // The arrays are wrapped in vectors because comparing them directly would compare their
    // addresses, not the eight words.
    EXPECT_EQ(std::vector<std::uint32_t>(words, words + 8), std::vector<std::uint32_t>(again, again + 8));
}

} // namespace
