// GOST engine, stream cipher, keys, key files, signatures, envelopes and the
// key exchange; interoperability with `openssl` and the GOST engine.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_test_support.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_exchange.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/crypto/hmac.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"

namespace {

using namespace crypto_test;

using runtime::security::gost_signature_t;
namespace gc = runtime::security::gost;

gost_signature_t& shared_key()
{
    static gost_signature_t* key = [] {
        auto* k = new gost_signature_t;
        k->generate();
        return k;
    }();
    return *key;
}

std::string pem_of(EVP_PKEY* pkey, bool with_private)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (with_private)
        PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, pkey);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

void bn_words(const BIGNUM* bn, std::uint32_t w[8])
{
    unsigned char b[32];
    BN_bn2binpad(bn, b, 32);
    for (int i = 0; i < 8; ++i)
        w[7 - i] = static_cast<std::uint32_t>(b[4 * i]) << 24 | static_cast<std::uint32_t>(b[4 * i + 1]) << 16 |
            static_cast<std::uint32_t>(b[4 * i + 2]) << 8 | b[4 * i + 3];
}

// A key made by the openssl command line, read into our key object.
gost_signature_t key_from_openssl_pem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(pkey, nullptr);
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
    std::uint32_t d[8], xw[8], yw[8];
    bn_words(EC_KEY_get0_private_key(ec), d);
    bn_words(x, xw);
    bn_words(y, yw);
    BN_free(x);
    BN_free(y);
    EVP_PKEY_free(pkey);
    std::string text = "; Zelvor (R) Private key file\n; Do not edit!\n00000000-0000-4000-8000-000000000001\n";
    runtime::security::words_to_hex(d, text);
    text += "\n";
    runtime::security::words_to_hex(xw, text);
    text += "\n";
    runtime::security::words_to_hex(yw, text);
    text += "\n; ***EOF***\n";
    gost_signature_t key;
    key.load_private(runtime::lstr_t(text));
    return key;
}

std::string be_bytes(const std::uint32_t w[8])
{
    std::string out;
    for (int i = 7; i >= 0; --i)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(w[i] >> shift));
    return out;
}

// ---- engine ---------------------------------------------------------------

TEST(GostEngine, SetUpAndMissingLibrary)
{
    runtime::gost::engine_t& engine = runtime::gost::engine_impl();
    EXPECT_EQ(engine.error(), "");
    EXPECT_NE(engine.digest(), nullptr);
    EXPECT_NE(engine.cipher(), nullptr);
    EXPECT_NE(runtime::gost::server_auth_nid(), 0);
    EXPECT_NE(runtime::gost::mesh_auth_nid(), 0);

    runtime::gost::engine::impl_t missing("/nonexistent/engines/gost.so");
    EXPECT_EQ(missing.error(), "unable to initialize GOST engine because of unable to bind GOST engine");
    EXPECT_EQ(missing.digest(), nullptr);
    EXPECT_EQ(missing.cipher(), nullptr);
}

// Runs only inside the child of the next test, whose engine library is missing.
TEST(GostEngineChild, DigestReportsMissingEngine)
{
    if (!std::getenv("GOST_TEST_MISSING_ENGINE"))
        GTEST_SKIP() << "run by GostEngine.MissingLibraryInAProcess";
    const std::string recorded = runtime::gost::engine_impl().error();
    EXPECT_EQ(recorded, "unable to initialize GOST engine because of unable to bind GOST engine");
    EXPECT_EQ(reason_of([] { runtime::hash::gost_t("abc", 3); }), "GOST R34.11-94 unavailable because of " + recorded);
    gc::holder_t h;
    EXPECT_EQ(reason_of([&] { runtime::gost::cipher_t::init_random_iv(h, "k", 1); }),
              "unable to initialize GOST digest");
}

TEST(GostEngine, MissingLibraryInAProcess)
{
    int status = -1;
    const std::string out = run_shell("GOST_TEST_MISSING_ENGINE=1 OPENSSL_ENGINES=/nonexistent/engines /proc/" +
                                          std::to_string(::getpid()) +
                                          "/exe --gtest_filter=GostEngineChild.DigestReportsMissingEngine 2>&1",
                                      &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// ---- stream cipher --------------------------------------------------------

TEST(GostCipher, EqualsOpensslEncGost89)
{
    const std::string material = "session key material";
    const std::uint32_t iv0 = 0x04030201, iv1 = 0x08070605;
    std::string data;
    for (int i = 0; i < 3000; ++i)
        data.push_back(static_cast<char>(i * 13 + 1)); // crosses the 1 KiB key meshing

    gc::holder_t h = gc::make_holder();
    gc::init(h, material.data(), material.size(), iv0, iv1);
    std::string ours(data.size(), '\0');
    runtime::gost::cipher_t::encrypt(h, data.data(), &ours[0], data.size());

    const runtime::hash::gost_t key(material.data(), material.size());
    test_support::temp_dir_t dir("gost-cipher");
    write_file(dir.file("plain"), data);
    const std::string theirs = run_shell("openssl enc -engine gost -gost89 -K " + std::string(key.hex_digest()) +
                                         " -iv 0102030405060708 -nosalt -in '" + dir.file("plain") + "' 2>/dev/null");
    EXPECT_EQ(runtime::to_hex(ours.data(), ours.size(), false), runtime::to_hex(theirs.data(), theirs.size(), false));

    gc::holder_t d;
    gc::init(d, material.c_str(), static_cast<std::size_t>(-1), iv0, iv1);
    std::string back(ours.size(), '\0');
    runtime::gost::cipher_t::decrypt(d, ours.data(), &back[0], ours.size());
    EXPECT_EQ(back, data);
}

TEST(GostCipher, StreamDirectionAndIv)
{
    const std::string data = "0123456789abcdef";
    gc::holder_t a, b;
    gc::init(a, "k", 1, 1, 2);
    gc::init(b, "k", 1, 1, 2);
    std::string whole(16, '\0'), parts(16, '\0');
    runtime::gost::cipher_t::encrypt(a, data.data(), &whole[0], 16);
    runtime::gost::cipher_t::encrypt(b, data.data(), &parts[0], 10);
    runtime::gost::cipher_t::encrypt(b, data.data() + 10, &parts[10], 6);
    EXPECT_EQ(whole, parts);
    EXPECT_EQ(reason_of([&] { runtime::gost::cipher_t::decrypt(b, whole.data(), &parts[0], 1); }),
              "unable to change initialized direction");
    gc::holder_t copy = b->copy();
    EXPECT_EQ(copy->direction, 1);
    // A new IV clears the direction and restarts the stream.
    b->set_iv_words(1, 2);
    runtime::gost::cipher_t::decrypt(b, whole.data(), &parts[0], 16);
    EXPECT_EQ(parts, data);
    std::uint32_t iv[2];
    b->get_iv(iv);
    EXPECT_EQ(iv[0], 1u);
    EXPECT_EQ(iv[1], 2u);
}

TEST(GostCipher, BlockFunctionMatchesTheStream)
{
    // The first CFB block of zeros is the enciphered IV.
    gc::holder_t h;
    gc::init(h, "block key", 9, 0x11223344, 0x55667788);
    const std::uint32_t in[2] = {0x11223344, 0x55667788};
    std::uint32_t out[2];
    h->iv(in, out);
    gc::holder_t s;
    gc::init(s, "block key", 9, 0x11223344, 0x55667788);
    unsigned char zeros[8] = {}, stream[8];
    runtime::gost::cipher_t::encrypt(s, zeros, stream, 8);
    EXPECT_EQ(out[0],
              static_cast<std::uint32_t>(stream[0] | stream[1] << 8 | stream[2] << 16 |
                                         static_cast<std::uint32_t>(stream[3]) << 24));
    gc::holder_t back;
    gc::init(back, "block key", 9, 0, 0);
    std::uint32_t plain[2];
    back->iv_decrypt(out, plain);
    EXPECT_EQ(plain[0], in[0]);
    EXPECT_EQ(plain[1], in[1]);
    EXPECT_EQ(reason_of([&] { back->iv(in, out); }), "unable to change initialized direction");
}

// ---- keys and key files -----------------------------------------------------

TEST(GostKey, KeyFilesRoundTripByteForByte)
{
    gost_signature_t& key = shared_key();
    EXPECT_EQ(key.kind(), gost_signature_t::kind_both);
    EXPECT_EQ(key.identifier().size(), 36u);
    test_support::temp_dir_t dir("gost-keys");
    key.save_public(runtime::lstr_t(dir.file("sub/pub.key")));
    key.save_private(runtime::lstr_t(dir.file("private/dir/pri.key")), true);
    const std::string pub = read_file(dir.file("sub/pub.key"));
    const std::string pri = read_file(dir.file("private/dir/pri.key"));
    EXPECT_EQ(pub.size(), 223u);
    EXPECT_EQ(pri.size(), 289u);
    EXPECT_EQ(run_shell("stat -c %a '" + dir.file("private/dir/pri.key") + "' '" + dir.file("private/dir") + "' '" +
                        dir.file("sub/pub.key") + "'"),
              "600\n700\n644\n");

    gost_signature_t p, q;
    p.load_public_file(runtime::lstr_t(dir.file("sub/pub.key")));
    q.load_file(runtime::lstr_t(dir.file("private/dir/pri.key")));
    EXPECT_EQ(p.kind(), gost_signature_t::kind_public);
    EXPECT_EQ(p.identifier(), key.identifier());
    EXPECT_TRUE(p == key);
    EXPECT_TRUE(q == key);
    std::string again_pub, again_pri;
    p.public_text(again_pub);
    q.private_text(again_pri);
    EXPECT_EQ(again_pub, pub);
    EXPECT_EQ(again_pri, pri);
}

// Both source exports compile as the struct they declare and hold the key's words; the private one
// is a file of the owner's alone, also where a readable file stood before.
TEST(GostKey, SourceExportsCompileToTheKey)
{
    gost_signature_t& key = shared_key();
    test_support::temp_dir_t dir("gost-source");
    key.print_public_source(runtime::lstr_t(dir.file("pub/key.inc")));
    test_support::write_file(dir.file("pri.inc"), "old");
    ::chmod(dir.file("pri.inc").c_str(), 0644);
    key.print_private_source(runtime::lstr_t(dir.file("pri.inc")));
    EXPECT_EQ(run_shell("stat -c %a '" + dir.file("pub/key.inc") + "' '" + dir.file("pri.inc") + "' '" +
                        dir.file("pub") + "'"),
              "644\n600\n755\n");

    const auto words = [](const std::uint32_t* w) {
        std::string text;
        for (unsigned i = 0; i < 8; ++i)
            text += d_runtime::format_string("%08x ", w[i]);
        return text;
    };
    for (const std::string kind : {"pub", "pri"}) {
        SCOPED_TRACE(kind);
        const std::string source = dir.file(kind + ".cpp");
        test_support::write_file(source,
                                 "#include <cstdio>\n#include <cstring>\n#include <initializer_list>\n"
                                 "struct gost_signature_t {\n"
                                 "  char uuid[37] = {};\n"
                                 "  unsigned long upubX[8] = {}, upubY[8] = {}, ud[8] = {};\n"
                                 "};\n"
                                 "#include \"" +
                                     dir.file(kind == "pub" ? "pub/key.inc" : "pri.inc") +
                                     "\"\n"
                                     "int main() {\n"
                                     "  gost_sign_with_" +
                                     kind +
                                     "_t k;\n"
                                     "  std::printf(\"%.36s\\n\", k.uuid);\n"
                                     "  for (unsigned long* w : {k.upubX, k.upubY, k.ud})\n"
                                     "    for (int i = 0; i < 8; ++i) std::printf(\"%08lx \", w[i]);\n"
                                     "}\n");
        int status = -1;
        const std::string compiled =
            run_shell("c++ -std=c++17 -w -o '" + dir.file(kind + ".bin") + "' '" + source + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << compiled;
        const std::uint32_t none[8] = {};
        EXPECT_EQ(run_shell("'" + dir.file(kind + ".bin") + "'"),
                  key.identifier() + "\n" + words(key.x()) + words(key.y()) +
                      words(kind == "pub" ? none : key.private_words()));
    }
}

TEST(GostKey, KeyFileFaults)
{
    std::string pub, pri;
    shared_key().public_text(pub);
    shared_key().private_text(pri);
    gost_signature_t k;
    std::string crlf;
    for (char c : pub)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(reason_of([&] { k.load_public(runtime::lstr_t(crlf)); }), "invalid public key");
    EXPECT_EQ(reason_of([&] { k.load_public(runtime::lstr_t(pub.substr(0, pub.size() - 1))); }), "invalid public key");

    std::string half = pri.substr(0, 45 + 36 + 1 + 64) + "\n; ***EOF***\n";
    ASSERT_EQ(half.size(), 159u);
    gost_signature_t h;
    h.load_private(runtime::lstr_t(half));
    EXPECT_EQ(h.kind(), gost_signature_t::kind_private);
    EXPECT_EQ(h.ec_key(), nullptr);
    std::string back;
    h.private_text(back);
    EXPECT_EQ(back, half);

    std::string wrong_header = pri;
    wrong_header.replace(wrong_header.find("Private"), 7, "Public");
    EXPECT_EQ(reason_of([&] { k.load_private(runtime::lstr_t(wrong_header)); }), "invalid private key size");
    std::string bad_separator = pri;
    bad_separator[45 + 36] = ' ';
    EXPECT_EQ(reason_of([&] { k.load_private(runtime::lstr_t(bad_separator)); }), "invalid private key");
    std::string bad_hex = pub;
    bad_hex[44 + 37 + 3] = 'G';
    try {
        k.load_public(runtime::lstr_t(bad_hex));
        FAIL();
    } catch (const exceptions_namespace::number_format_exception::shell& e) {
        EXPECT_NE(std::string(e.what()).find("illegal char 0x47"), std::string::npos) << e.what();
    }
}

TEST(GostKey, HexWords)
{
    std::uint32_t w[8] = {1, 2, 3, 4, 5, 6, 7, 0xDEADBEEF}, r[8];
    std::string text;
    runtime::security::words_to_hex(w, text);
    EXPECT_EQ(text, "00000001000000020000000300000004000000050000000600000007DEADBEEF");
    runtime::security::words_from_hex(runtime::lstr_t(text), r);
    EXPECT_EQ(std::memcmp(w, r, sizeof w), 0);
    EXPECT_EQ(reason_of([&] { runtime::security::words_from_hex(runtime::lstr_t("ABC"), r); }),
              "string length is 3, expected 64");
}

TEST(GostKey, SignVerifyAndCompare)
{
    gost_signature_t& key = shared_key();
    std::uint32_t digest[8], r[8], s[8];
    runtime::hash::gost_digest_words("message", 7, digest);
    key.sign(digest, r, s);
    EXPECT_EQ(key.verify(digest, r, s), 0);
    r[0] ^= 1;
    EXPECT_EQ(key.verify(digest, r, s), 1);

    gost_signature_t pub(key.x(), key.y(), key.identifier().c_str());
    r[0] ^= 1;
    EXPECT_EQ(pub.verify(digest, r, s), 0);
    gost_signature_t other;
    other.generate();
    EXPECT_FALSE(other == key);
    EXPECT_TRUE((other < key) != (key < other));
    EXPECT_EQ(other.verify(digest, r, s), 1);

    key.set_digest("0123456789", 10);
    EXPECT_EQ(key.digest()[0], 0x33323130u);
    EXPECT_EQ(key.digest()[3], 0u);
    const std::string sig = [&] {
        gost_signature_t copy(key);
        std::string bytes(64, '\0');
        for (int i = 0; i < 8; ++i)
            for (int b = 0; b < 4; ++b) {
                bytes[4 * i + b] = static_cast<char>(r[i] >> (8 * b));
                bytes[32 + 4 * i + b] = static_cast<char>(s[i] >> (8 * b));
            }
        copy.set_signature(bytes.data(), bytes.size());
        EXPECT_EQ(copy.signature(), bytes);
        return bytes;
    }();
    EXPECT_EQ(sig.size(), 64u);
}

TEST(GostKey, SignedFiles)
{
    gost_signature_t& key = shared_key();
    test_support::temp_dir_t dir("signed-files");
    const std::string content = "update package content\n";
    write_file(dir.file("f"), content);
    EXPECT_EQ(key.sign_file(runtime::lstr_t(dir.file("f"))), 0);
    const std::string signed_data = read_file(dir.file("f"));
    ASSERT_EQ(signed_data.size(), content.size() + 108);
    EXPECT_EQ(signed_data.substr(content.size(), 4), "TSOG");
    EXPECT_EQ(signed_data.substr(signed_data.size() - 4), "GOST");

    gost_signature_t verifier(key.x(), key.y(), key.identifier());
    EXPECT_EQ(verifier.verify_file(runtime::lstr_t(dir.file("f"))), 0);
    EXPECT_EQ(verifier.check_signed_data(signed_data.data(), 107), 1);
    std::string changed = signed_data;
    changed[0] ^= 1;
    EXPECT_EQ(verifier.check_signed_data(changed.data(), changed.size()), 2);
    changed = signed_data;
    changed[content.size() + 4 + 32 + 5] ^= 1; // r
    EXPECT_EQ(verifier.check_signed_data(changed.data(), changed.size()), 3);
    changed = signed_data;
    changed[content.size()] = 'X';
    EXPECT_EQ(verifier.check_signed_data(changed.data(), changed.size()), 1);

    // The digest field holds the GOST digest bytes in reverse order.
    const runtime::hash::gost_t digest(content.data(), content.size());
    std::string reversed(reinterpret_cast<const char*>(digest.raw_digest()), 32);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(signed_data.substr(content.size() + 68, 32), reversed);
}

// ---- interoperability with the command line -------------------------------------

TEST(GostInterop, SignaturesBothWays)
{
    test_support::temp_dir_t dir("gost-signatures");
    gost_signature_t& key = shared_key();
    EVP_PKEY* pkey = key.to_pkey();
    write_file(dir.file("ours.pub.pem"), pem_of(pkey, false));
    write_file(dir.file("ours.pem"), pem_of(pkey, true));
    EVP_PKEY_free(pkey);

    // Signed by us, verified by openssl (signature: s then r, big-endian).
    const std::string content = "signed by the agent";
    write_file(dir.file("content"), content);
    const runtime::hash::gost_t digest(content.data(), content.size());
    write_file(dir.file("digest"), std::string(reinterpret_cast<const char*>(digest.raw_digest()), 32));
    std::uint32_t words[8], r[8], s[8];
    digest.words(words);
    key.sign(words, r, s);
    write_file(dir.file("sig"), be_bytes(s) + be_bytes(r));
    int status = -1;
    const std::string verified =
        run_shell("openssl pkeyutl -engine gost -verify -pubin -inkey '" + dir.file("ours.pub.pem") + "' -in '" +
                      dir.file("digest") + "' -sigfile '" + dir.file("sig") + "' 2>&1",
                  &status);
    EXPECT_EQ(status, 0) << verified;
    EXPECT_NE(verified.find("Signature Verified Successfully"), std::string::npos) << verified;
    // Our signed file's digest is what `openssl dgst` computes.
    EXPECT_EQ(
        run_shell("openssl dgst -engine gost -md_gost94 -r '" + dir.file("content") + "' 2>/dev/null").substr(0, 64),
        digest.hex_digest());

    // Signed by openssl, verified by us.
    run_shell("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out '" + dir.file("theirs.pem") +
              "' 2>/dev/null");
    run_shell("openssl pkeyutl -engine gost -sign -inkey '" + dir.file("theirs.pem") + "' -in '" + dir.file("digest") +
              "' -out '" + dir.file("theirsig") + "' 2>/dev/null");
    const std::string theirsig = read_file(dir.file("theirsig"));
    ASSERT_EQ(theirsig.size(), 64u);
    gost_signature_t theirs = key_from_openssl_pem(read_file(dir.file("theirs.pem")));
    std::uint32_t tr[8], ts[8];
    for (int i = 0; i < 8; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(theirsig.data());
        ts[7 - i] = static_cast<std::uint32_t>(p[4 * i]) << 24 | p[4 * i + 1] << 16 | p[4 * i + 2] << 8 | p[4 * i + 3];
        tr[7 - i] = static_cast<std::uint32_t>(p[32 + 4 * i]) << 24 | p[32 + 4 * i + 1] << 16 | p[32 + 4 * i + 2] << 8 |
            p[32 + 4 * i + 3];
    }
    EXPECT_EQ(theirs.verify(words, tr, ts), 0);
    tr[3] ^= 0x100;
    EXPECT_EQ(theirs.verify(words, tr, ts), 1);
}

TEST(GostInterop, KeyTransportBothWays)
{
    test_support::temp_dir_t dir("key-transport");
    // Sealed by us to a key made by openssl, opened by openssl.
    run_shell("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out '" + dir.file("holder.pem") +
              "' 2>/dev/null");
    gost_signature_t holder = key_from_openssl_pem(read_file(dir.file("holder.pem")));
    unsigned char key[32];
    std::size_t size = 0;
    auto envelope = runtime::security::encrypt_key(holder, key, size, nullptr);
    const std::size_t L = size - 16;
    write_file(dir.file("sealed"), std::string(reinterpret_cast<const char*>(envelope.get()) + 12, L));
    int status = -1;
    const std::string opened = run_shell("openssl pkeyutl -engine gost -decrypt -inkey '" + dir.file("holder.pem") +
                                             "' -in '" + dir.file("sealed") + "' 2>/dev/null",
                                         &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(opened, std::string(reinterpret_cast<const char*>(key), 32));

    // Sealed by openssl to our key, opened by us.
    EVP_PKEY* pkey = shared_key().to_pkey();
    write_file(dir.file("ours.pub.pem"), pem_of(pkey, false));
    EVP_PKEY_free(pkey);
    std::string secret;
    for (int i = 0; i < 32; ++i)
        secret.push_back(static_cast<char>(0xA0 + i));
    write_file(dir.file("secret"), secret);
    const std::string sealed = run_shell("openssl pkeyutl -engine gost -encrypt -pubin -inkey '" +
                                         dir.file("ours.pub.pem") + "' -in '" + dir.file("secret") + "' 2>/dev/null");
    ASSERT_FALSE(sealed.empty());
    std::string env = std::string("gr4\x10\x01\x01\x01\x01", 8);
    const std::uint32_t n = static_cast<std::uint32_t>(sealed.size());
    env.push_back(static_cast<char>(n >> 24));
    env.push_back(static_cast<char>(n >> 16));
    env.push_back(static_cast<char>(n >> 8));
    env.push_back(static_cast<char>(n));
    env += sealed +
        "\x10"
        "4rg";
    unsigned char got[32];
    runtime::security::decrypt_key(shared_key(), env.data(), env.size(), got, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), 32), secret);
}

// ---- envelopes ---------------------------------------------------------------------

TEST(GostEnvelope, KeyEnvelopes)
{
    gost_signature_t& own = shared_key();
    gost_signature_t pub(own.x(), own.y(), own.identifier());
    runtime::hmac_md5_t mac("mac key", 7);
    unsigned char key[32], back[32];
    std::size_t size = 0;
    auto env = runtime::security::encrypt_key(pub, key, size, &mac);
    const unsigned char* p = env.get();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 8), std::string("gr4\x10\x01\x01\x01\x02", 8));
    runtime::security::decrypt_key(own, p, size, back, &mac);
    EXPECT_EQ(std::memcmp(key, back, 32), 0);

    EXPECT_EQ(reason_of([&] { runtime::security::decrypt_key(own, p, size, back, nullptr); }),
              "key encrypt version 0x1010102 requires MAC but not present");
    std::string bad(reinterpret_cast<const char*>(p), size);
    bad[size - 5] ^= 1; // last MAC byte
    EXPECT_EQ(reason_of([&] { runtime::security::decrypt_key(own, bad.data(), bad.size(), back, &mac); }),
              "encrypted key is not authentic");
    EXPECT_EQ(reason_of([&] { runtime::security::decrypt_key(own, bad.data(), 10, back, &mac); }),
              "invalid encrypted key: 10 bytes only, 32 bytes at least expected");
    bad = std::string(reinterpret_cast<const char*>(p), size);
    bad[0] = 'x';
    EXPECT_EQ(reason_of([&] { runtime::security::decrypt_key(own, bad.data(), bad.size(), back, &mac); }),
              "missed key encryption marker");
    bad = std::string(reinterpret_cast<const char*>(p), size);
    bad[7] = 9;
    EXPECT_EQ(reason_of([&] { runtime::security::decrypt_key(own, bad.data(), bad.size(), back, &mac); }),
              "unknown key encrypt version 0x1010109");

    auto plain = runtime::security::encrypt_key(pub, key, size, nullptr);
    EXPECT_EQ(reason_of([&] { runtime::security::decrypt_key(own, plain.get(), size, back, &mac); }),
              "key encrypt version 0x1010101 does not support MAC but present");
}

TEST(GostEnvelope, MessageEnvelopes)
{
    gost_signature_t& own = shared_key();
    const std::string message = "a message for the key holder, longer than one block";
    std::size_t size = 0, length = 0;
    auto env = runtime::security::encrypt_message(own, message.data(), message.size(), size);
    const std::size_t L =
        (static_cast<std::size_t>(env.get()[8]) << 24) | (env.get()[9] << 16) | (env.get()[10] << 8) | env.get()[11];
    EXPECT_EQ(size, L + message.size() + 56);
    const runtime::hash::gost_t digest(message.data(), message.size());
    EXPECT_EQ(std::memcmp(env.get() + 20, digest.raw_digest(), 32), 0);
    auto back = runtime::security::decrypt_message(own, env.get(), size, length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.get()), length), message);

    // One byte shorter than the length field says.
    std::string shorter(reinterpret_cast<const char*>(env.get()), 52 + L - 1);
    shorter += "\x10"
               "4RG";
    EXPECT_EQ(reason_of([&] { runtime::security::decrypt_message(own, shorter.data(), shorter.size(), length); }),
              "corrupted encrypted message");
    std::string tampered(reinterpret_cast<const char*>(env.get()), size);
    tampered[52 + L] ^= 1;
    EXPECT_EQ(reason_of([&] { runtime::security::decrypt_message(own, tampered.data(), tampered.size(), length); }),
              "corrupted encrypted message content");
    EXPECT_EQ(reason_of([&] { runtime::security::decrypt_message(own, tampered.data(), 55, length); }),
              "invalid encrypted data: 55 bytes only");
}

// ---- key exchange ------------------------------------------------------------------

TEST(GostExchange, ClientAndServer)
{
    gost_signature_t& server_key = shared_key();
    gost_signature_t server_pub(server_key.x(), server_key.y(), server_key.identifier());
    auto mac = std::make_shared<runtime::hmac_md5_t>("shared secret", 13);
    runtime::security::exchange::client c(server_pub, mac);
    runtime::security::exchange::server s(server_key, c.envelope().get(), c.envelope_size(),
                                          std::make_shared<runtime::hmac_md5_t>("shared secret", 13));
    EXPECT_EQ(std::memcmp(c.stream_key()->bytes, s.stream_key()->bytes, 32), 0);

    const std::string text = "configuration payload";
    auto sealed = runtime::security::exchange::encrypt(s, runtime::lstr_t(text));
    EXPECT_EQ(sealed.first, text.size() + 8 + 16);
    runtime::lstr_t message(reinterpret_cast<const char*>(sealed.second.get()), sealed.first);
    auto opened = runtime::security::exchange::verify_hmac(c, message);
    EXPECT_EQ(message.len, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.second.get()), opened.first), text);

    // Faults.
    runtime::lstr_t seven(reinterpret_cast<const char*>(sealed.second.get()), 7);
    EXPECT_EQ(reason_of([&] { runtime::security::exchange::verify_hmac(c, seven); }), "corrupted IV");
    runtime::lstr_t short_mac(reinterpret_cast<const char*>(sealed.second.get()), 8 + 15);
    EXPECT_EQ(reason_of([&] { runtime::security::exchange::verify_hmac(c, short_mac); }),
              "full exchange data is shorter than only MD5");
    std::string bad(reinterpret_cast<const char*>(sealed.second.get()), sealed.first);
    bad.back() ^= 1;
    runtime::lstr_t bad_ref(bad);
    EXPECT_EQ(reason_of([&] { runtime::security::exchange::verify_hmac(c, bad_ref); }),
              "exchange message is not authentic");
    auto empty = runtime::security::exchange::encrypt(s, runtime::lstr_t());
    runtime::lstr_t empty_ref(reinterpret_cast<const char*>(empty.second.get()), empty.first);
    EXPECT_EQ(empty.first, 8u + 16u);
    EXPECT_EQ(runtime::security::exchange::verify_hmac(c, empty_ref).first, 0u);
}

} // namespace
