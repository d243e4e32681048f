// AES-256-GCM stream cipher: FIPS-197 block, agreement with
// `openssl enc -aes-256-ctr`, the stream's behaviour and its holders.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "crypto_test_support.hpp"
#include "runtime/crypto/aes.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"

namespace {

using namespace crypto_test;

namespace aes = runtime::security::aes;

// Runs the AES stream cipher against OpenSSL's own AES and against itself. encrypt_all supplies
// the reference output: it builds a new holder on each call, so the keystream starts at its first
// byte. Other tests compare that one-shot result with text fed in pieces and with copied, moved or
// reset holders. A holder keeps its stream position and direction between calls, so the order of
// calls on it matters.
std::string encrypt_all(const std::string& key, std::uint32_t a, std::uint32_t b, const std::string& data)
{
    aes::holder_t h;
    aes::make_cipher(h, runtime::lstr_t(key), a, b);
    std::string out(data.size(), '\0');
    aes::encrypt(h, data.data(), &out[0], data.size());
    return out;
}

TEST(Aes, Fips197Block)
{
    // Appendix C.3: the AES-256 block function the stream is built on.
    unsigned char key[32], plain[16], out[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 16; ++i)
        plain[i] = static_cast<unsigned char>(i * 0x11);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // One full block goes in, so this call alone writes all 16 bytes and no final call is needed.
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, plain, 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(runtime::to_hex(out, 16, false), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(Aes, EqualsCounterModeFromCounterTwo)
{
    const std::string key_text = "station secret";
    const std::uint32_t a = 0x01020304, b = 0xA0B0C0D0;
    std::string data;
    // 1000 bytes make 62 full blocks and 8 bytes over, so a partial last block is compared too.
    for (int i = 0; i < 1000; ++i)
        data.push_back(static_cast<char>(i * 7));
    const std::string ours = encrypt_all(key_text, a, b, data);

    unsigned char key[32];
    unsigned int kl = 0;
    // The cipher key is the SHA-256 of the key text, which gives the 32 bytes AES-256 needs from
    // text of another length.
    EVP_Digest(key_text.data(), key_text.size(), key, &kl, EVP_sha256(), nullptr);
    unsigned char counter[16];
    const std::uint32_t words[3] = {a, b, a ^ b};
    // Each word is laid out low byte first: a gives 04 03 02 01, and a ^ b = 0xA1B2C3D4 gives D4
    // C3 B2 A1.
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 4; ++i)
            counter[4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
    counter[12] = counter[13] = counter[14] = 0;
    // GCM with a 12-byte IV keeps counter value 1 for the tag, so the data starts at 2.
    counter[15] = 2;
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/aes_test_" + std::to_string(::getpid());
    // The temporary stream closes at the end of this statement, so the data is on file before
    // openssl reads it.
    std::ofstream(path, std::ios::binary) << data;
    const std::string theirs = run_shell("openssl enc -aes-256-ctr -K " + runtime::to_hex(key, 32, false) + " -iv " +
                                         runtime::to_hex(counter, 16, false) + " -nosalt -in '" + path + "'");
    std::remove(path.c_str());
    EXPECT_EQ(runtime::to_hex(ours.data(), ours.size(), false), runtime::to_hex(theirs.data(), theirs.size(), false));
}

TEST(Aes, StreamBehaviour)
{
    const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string whole = encrypt_all("k", 1, 2, data);
    EXPECT_EQ(whole.size(), data.size());

    aes::holder_t h;
    aes::make_cipher(h, runtime::lstr_t("k"), 1, 2);
    aes::encrypt(h, nullptr, nullptr, 0); // fixes the direction
    EXPECT_EQ(h.get()->direction, 1);
    std::string pieces = data;
    aes::encrypt(h, pieces.data(), &pieces[0], 10); // in place
    // The split at 10 falls inside a 16-byte block, so the 6 unused keystream bytes must carry
    // over to this call.
    aes::encrypt(h, pieces.data() + 10, &pieces[10], pieces.size() - 10);
    EXPECT_EQ(pieces, whole);
    try {
        aes::decrypt(h, pieces.data(), &pieces[0], 1);
        FAIL();
    } catch (const aes::exceptions_namespace::crypt_exception::shell& e) {
        EXPECT_STREQ(e.what(), "unable to change initialized direction");
    }

    aes::holder_t d;
    // With this length the key ends at the first zero byte; the text decrypts below only if the
    // key is again "k".
    aes::make_cipher(d, runtime::lstr_t("k\0ignored", static_cast<std::size_t>(-1)), 1, 2);
    std::string back(whole.size(), '\0');
    aes::decrypt(d, whole.data(), &back[0], 5);
    aes::decrypt(d, whole.data() + 5, &back[5], whole.size() - 5);
    EXPECT_EQ(back, data);

    EXPECT_NE(encrypt_all("k", 2, 1, data), whole);
    aes::holder_t swapped;
    aes::make_cipher(swapped, runtime::lstr_t("k"), 2, 1);
    // Bytes 8 to 11 of the IV hold a ^ b, which is 3 for both orders; only the first two words
    // tell them apart.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(swapped.get()->iv) + 8, 4),
              std::string(reinterpret_cast<const char*>(d.get()->iv) + 8, 4));
}

TEST(Aes, HolderCopyMoveReset)
{
    const std::string data = "abcdefghij";
    const std::string whole = encrypt_all("k", 7, 9, data);
    aes::holder_t h;
    aes::make_cipher(h, runtime::lstr_t("k"), 7, 9);
    std::string out(4, '\0');
    aes::encrypt(h, data.data(), &out[0], 4);
    // Four bytes are already used here, yet the copy must match the reference from its first byte.
    aes::holder_t copy(h); // starts afresh, same direction
    EXPECT_EQ(copy.get()->direction, 1);
    std::string again(data.size(), '\0');
    aes::encrypt(copy, data.data(), &again[0], data.size());
    EXPECT_EQ(again, whole);
    aes::holder_t moved(std::move(h));
    EXPECT_EQ(moved.get()->direction, 1);
    ASSERT_TRUE(h);
    // The moved-from holder still owns a context, but its direction is back to unset.
    EXPECT_EQ(h.get()->direction, -1);
    // The reset rewinds the stream, so the next call must again give the reference from its first
    // byte.
    moved.reset();
    aes::encrypt(moved, data.data(), &again[0], data.size());
    EXPECT_EQ(again, whole);
    runtime::ssl::cipher_ctx_free2(moved);
    EXPECT_FALSE(moved);
}

} // namespace
