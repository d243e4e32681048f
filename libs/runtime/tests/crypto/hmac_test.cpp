// HMAC: RFC 2202 and RFC 4231 vectors and the object's behaviour.
#include <gtest/gtest.h>

#include <string>

#include "runtime/crypto/hmac.hpp"

namespace {

TEST(Hmac, Rfc2202Md5)
{
    const std::string key1(16, '\x0b');
    runtime::hmac_md5_t a(key1.data(), key1.size());
    EXPECT_STREQ(a.compute("Hi There", 8).hex_digest(), "9294727a3638bb1c13f48ef8158bfc9d");
    // A length of -1 makes the class measure the terminated string itself. The result must equal
    // the RFC value for the 4-byte key "Jefe".
    runtime::hmac_md5_t b("Jefe", static_cast<std::size_t>(-1));
    EXPECT_STREQ(b.compute("what do ya want for nothing?", static_cast<std::size_t>(-1)).hex_digest(),
                 "750c783e6ab0b503eaa86e310a5db738");
    const std::string key3(16, '\xaa'), data3(50, '\xdd');
    runtime::hmac_md5_t c(key3.data(), key3.size());
    EXPECT_STREQ(c.compute(data3.data(), data3.size()).hex_digest(), "56be34521d144c88dbb8c733f0e8b3f6");
    // A key longer than the block.
    const std::string key6(80, '\xaa');
    // 80 bytes exceed MD5's 64-byte block, so HMAC replaces the key by its 16-byte digest before
    // padding it.
    runtime::hmac_md5_t d(key6.data(), key6.size());
    EXPECT_STREQ(d.compute("Test Using Larger Than Block-Size Key - Hash Key First", 54).hex_digest(),
                 "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

TEST(Hmac, Rfc4231Sha256)
{
    const std::string key1(20, '\x0b');
    runtime::hmac_sha256_t a(key1.data(), key1.size());
    EXPECT_STREQ(a.compute("Hi There", 8).hex_digest(),
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    runtime::hmac_sha256_t b("Jefe", 4);
    EXPECT_STREQ(b.compute("what do ya want for nothing?", 28).hex_digest(),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The data comes first and the key second here, the reverse of the order in which the object
    // takes them.
    EXPECT_EQ(runtime::hmac_sha256_hex("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key switches the function off: it returns the data unchanged, not a MAC. Callers
    // that need a MAC must make sure the key is not empty.
    EXPECT_EQ(runtime::hmac_sha256_hex("plain", ""), "plain");
}

TEST(Hmac, RepeatedComputeAndReading)
{
    runtime::hmac_md5_t mac("Jefe", 4);
    // Before the first compute there is no result: length 0 and empty text, without an exception.
    // mac_size already reports the 16 bytes a result will have.
    EXPECT_EQ(mac.digest_length(), 0u);
    EXPECT_STREQ(mac.hex_digest(), "");
    EXPECT_EQ(mac.mac_size(), 16u);
    mac.compute("other message", 13);
    // Kept as a std::string so that the later compute calls on the same object cannot change it.
    const std::string first = mac.hex_digest();
    // The key survives a compute while the message does not: this is the plain RFC value, with
    // nothing left over from "other message".
    EXPECT_STREQ(mac.compute("what do ya want for nothing?", 28).hex_digest(), "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_NE(first, mac.hex_digest());
    EXPECT_EQ(mac.compute("other message", 13).hex_digest(), first);
    unsigned char small[8];
    try {
        mac.copy_raw_digest(small, sizeof small);
        FAIL();
    } catch (const std::exception& e) {
        // A buffer below the 16-byte MAC is refused with both sizes in the text, never filled with
        // a shortened MAC.
        EXPECT_STREQ(e.what(), "unable to retrieve HMAC with length 16 to buffer of 8 bytes");
    }
    // The name is that of the underlying hash, with no HMAC prefix.
    EXPECT_STREQ(mac.name(), "MD5");
    EXPECT_STREQ(runtime::hmac_sha256_t("k", 1).name(), "SHA256");
}

} // namespace
