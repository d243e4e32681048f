// The GOST envelopes: a random symmetric key sealed for a key holder, with an
// optional MAC, and a whole message enciphered under such a key.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/crypto/gost_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "openssl_support.hpp"
#include "runtime/crypto/crypto_util.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/crypto/hmac.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/format.hpp"

namespace runtime::security {

using namespace detail;

namespace {

using crypto::get_be32;
using crypto::put_be32;
using exceptions_namespace::raise_gost_key_exception;

// Seals a random 32-byte key for a recipient's GOST key, opens such envelopes, and builds whole
// enciphered messages on top of them. encrypt_key generates the key and frames its encrypted form,
// with a MAC if one is given; decrypt_key checks the frame and MAC before handing the key out.
// encrypt_message seals a key without a MAC, then stores the IV, a digest of the plain text, the
// encrypted key and the enciphered body. decrypt_message rebuilds the inner envelope, opens it
// through decrypt_key and compares the digest before returning the text.
runtime::logging::log_key_t pk_debug()
{
    return debug_signature()
        ? runtime::logging::is_enabled(runtime::logging::subsystems::gost_pk, runtime::logging::levels::debug)
        : 0;
}

// A null mac counts as zero bytes, so the same size sums hold with and without one.
std::size_t mac_size_of(if_hmac_t* mac) { return mac ? mac->mac_size() : 0; }

// Frees both handles on every way out, including exceptions, the context before the key it was
// made from. Either may still be null.
struct pkey_holder {
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    ~pkey_holder()
    {
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pkey);
    }
};

} // namespace

// Layout: marker 4, version 4, length L 4, encrypted key L, MAC M, tail 4, so L + M + 16 in all.
// With L = 200 and M = 32 the tail starts at 244 and the size is 248. The plain key is left in the
// caller's buffer, and the caller has to wipe it.
std::shared_ptr<unsigned char> encrypt_key(const gost_signature_t& recipient, unsigned char key[32], std::size_t& size,
                                           if_hmac_t* mac)
{
    if (!ssl::random_bytes(key, 32))
        raise_key_ssl("unable to generate random key");
    pkey_holder h;
    h.pkey = recipient.to_pkey();
    h.ctx = EVP_PKEY_CTX_new(h.pkey, runtime::gost::engine_impl().engine());
    if (!h.ctx || EVP_PKEY_encrypt_init(h.ctx) != 1)
        raise_key_ssl("unable to create pkey context");
    std::size_t L = 0;
    if (EVP_PKEY_encrypt(h.ctx, nullptr, &L, key, 32) != 1)
        raise_key_ssl("unable to determine encrypted key length");
    const std::size_t M = mac_size_of(mac);
    std::shared_ptr<unsigned char> out(new unsigned char[L + M + 16], std::default_delete<unsigned char[]>());
    unsigned char* p = out.get();
    static const unsigned char head[4] = {'g', 'r', '4', 0x10};
    static const unsigned char tail[4] = {0x10, '4', 'r', 'g'};
    std::memcpy(p, head, 4);
    // The last byte tells whether a MAC follows: 1, 1, 1, 2 is what decrypt_key reads back as
    // 0x01010102.
    const unsigned char version[4] = {1, 1, 1, static_cast<unsigned char>(mac ? 2 : 1)};
    std::memcpy(p + 4, version, 4);
    // Goes in as the room available for the encrypted key and comes back as the size really
    // written.
    std::size_t written = L;
    if (EVP_PKEY_encrypt(h.ctx, p + 12, &written, key, 32) != 1)
        raise_key_ssl("unable to encrypt key");
    // The length query may over-estimate; the envelope carries the real size.
    L = written;
    put_be32(p + 8, static_cast<std::uint32_t>(L));
    if (mac) {
        // The MAC covers the plain key, so it can be checked only after decryption. It is placed
        // by the corrected L, directly behind the encrypted key.
        mac->compute(key, 32);
        std::memcpy(p + 12 + L, mac->raw_digest(), M);
        if (auto k = pk_debug())
            runtime::logging::print(k, "HMAC-%s: %s", mac->name(), mac->hex_digest());
    }
    std::memcpy(p + 12 + L + M, tail, 4);
    size = L + M + 16;
    return out;
}

// Markers, version and sizes are checked before any decryption, and the caller's key buffer is
// written last, so a refused envelope leaves it untouched.
void decrypt_key(const gost_signature_t& own, const void* envelope, std::size_t size, unsigned char key[32],
                 if_hmac_t* mac)
{
    const auto* p = static_cast<const unsigned char*>(envelope);
    const std::size_t M = mac_size_of(mac);
    // Has to come first: it keeps the reads of the fixed fields and of the tail at p + size - 4
    // inside the buffer.
    if (size < M + 16)
        raise_gost_key_exception("invalid encrypted key: %lu bytes only, %lu bytes at least expected",
                                 static_cast<unsigned long>(size), static_cast<unsigned long>(M + 16));
    static const unsigned char head[4] = {'g', 'r', '4', 0x10};
    static const unsigned char tail[4] = {0x10, '4', 'r', 'g'};
    if (std::memcmp(p, head, 4) != 0 || std::memcmp(p + size - 4, tail, 4) != 0)
        raise_gost_key_exception("missed key encryption marker");
    // Version and mac argument must agree, so a caller that expects a MAC cannot be handed an
    // envelope without one.
    const std::uint32_t version = get_be32(p + 4);
    if (version == 0x01010101) {
        if (mac)
            raise_gost_key_exception("key encrypt version 0x%x does not support MAC but present", version);
    } else if (version == 0x01010102) {
        if (!mac)
            raise_gost_key_exception("key encrypt version 0x%x requires MAC but not present", version);
    } else {
        raise_gost_key_exception("unknown key encrypt version 0x%x", version);
    }
    const std::size_t L = get_be32(p + 8);
    // L comes from the envelope itself, so it must match the real size exactly before it is used
    // as an offset. For size 248 and M = 32, only L = 200 passes.
    if (size != L + M + 16)
        raise_gost_key_exception("corrupted encrypted key");
    pkey_holder h;
    h.pkey = own.to_pkey();
    h.ctx = EVP_PKEY_CTX_new(h.pkey, runtime::gost::engine_impl().engine());
    if (!h.ctx || EVP_PKEY_decrypt_init(h.ctx) != 1)
        raise_key_ssl("unable to create pkey context");
    std::size_t out_length = 0;
    if (EVP_PKEY_decrypt(h.ctx, nullptr, &out_length, p + 12, L) != 1)
        raise_key_ssl("unable to check decrypted key length");
    // plain holds exactly 32 bytes, so any other announced size is refused before decryption
    // writes there.
    if (out_length != 32)
        raise_gost_key_exception("unexpected decrypted key size %lu", static_cast<unsigned long>(out_length));
    unsigned char plain[32];
    out_length = sizeof plain;
    if (EVP_PKEY_decrypt(h.ctx, plain, &out_length, p + 12, L) != 1)
        raise_key_ssl("unable to decrypt key");
    if (out_length != 32) {
        OPENSSL_cleanse(plain, sizeof plain);
        raise_gost_key_exception("unexpected decrypted key size %lu", static_cast<unsigned long>(out_length));
    }
    if (mac) {
        mac->compute(plain, 32);
        if (auto k = pk_debug()) {
            runtime::logging::print(k, "HMAC-%s (lcl): %s", mac->name(), mac->hex_digest());
            runtime::logging::print(k, "HMAC-%s (rmt): %s", mac->name(), runtime::to_hex(p + 12 + L, M, false).c_str());
        }
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
        // much of the MAC matched. The length test makes sure that M bytes of digest exist.
        if (mac->digest_length() != M || CRYPTO_memcmp(mac->raw_digest(), p + 12 + L, M) != 0) {
            OPENSSL_cleanse(plain, sizeof plain);
            raise_gost_key_exception("encrypted key is not authentic");
        }
    }
    std::memcpy(key, plain, 32);
    OPENSSL_cleanse(plain, sizeof plain);
}

// The fixed part is 56 bytes: marker and version 8, length 4, IV 8, digest 32, tail 4. With L =
// 200 and a message of 1000 bytes, the body runs from 252 to 1252 and the size is 1256.
std::shared_ptr<unsigned char> encrypt_message(const gost_signature_t& recipient, const void* bytes, std::size_t length,
                                               std::size_t& size)
{
    // Longer messages would be cut short; they are refused instead.
    if (length > 2147483647u)
        raise_gost_key_exception("message of %zu bytes is too long", length);
    unsigned char key[32];
    std::size_t key_size = 0;
    // No MAC is asked for, so M is 0 and taking 16 from key_size leaves just the encrypted key.
    std::shared_ptr<unsigned char> sealed_key = encrypt_key(recipient, key, key_size, nullptr);
    // The sealed-key envelope holds the encrypted key between its 12-byte head
    // and its 4-byte tail.
    const std::size_t L = key_size - 16;
    std::uint32_t iv[2];
    if (!ssl::random_bytes(iv, sizeof iv)) {
        OPENSSL_cleanse(key, sizeof key);
        raise_key_ssl("unable to generate random IV");
    }
    gost::holder_t cipher = gost::make_holder();
    try {
        gost::init_turned_iv(cipher, key, 32, iv[0], iv[1],
                             debug_signature() ? unsigned{runtime::logging::subsystems::gost_pk} : 0u);
    } catch (...) {
        // The plain key is on the stack and has to be wiped on this way out too.
        OPENSSL_cleanse(key, sizeof key);
        throw;
    }
    // The cipher context now holds its own derived key, so the plain one is no longer needed.
    OPENSSL_cleanse(key, sizeof key);
    std::shared_ptr<unsigned char> out(new unsigned char[L + length + 56], std::default_delete<unsigned char[]>());
    unsigned char* p = out.get();
    static const unsigned char head[8] = {'G', 'R', '4', 0x10, 1, 1, 1, 1};
    static const unsigned char tail[4] = {0x10, '4', 'R', 'G'};
    std::memcpy(p, head, 8);
    put_be32(p + 8, static_cast<std::uint32_t>(L));
    // The IV is stored as generated, not as turned; the receiver passes it to init_turned_iv and
    // arrives at the same stream IV.
    put_be32(p + 12, iv[0]);
    put_be32(p + 16, iv[1]);
    hash::gost_t digest(bytes, length);
    std::memcpy(p + 20, digest.raw_digest(), 32);
    // Skips the inner marker, version and length, which decrypt_message puts back.
    std::memcpy(p + 52, sealed_key.get() + 12, L);
    runtime::gost::cipher_t::encrypt(cipher, bytes, p + 52 + L, length);
    std::memcpy(p + 52 + L + length, tail, 4);
    size = L + length + 56;
    return out;
}

// length is set and the text returned only after the digest has matched; a refused message leaves
// length as it was.
std::shared_ptr<unsigned char> decrypt_message(const gost_signature_t& own, const void* envelope, std::size_t size,
                                               std::size_t& length)
{
    const auto* p = static_cast<const unsigned char*>(envelope);
    if (size < 56)
        raise_gost_key_exception("invalid encrypted data: %lu bytes only", static_cast<unsigned long>(size));
    static const unsigned char head[4] = {'G', 'R', '4', 0x10};
    static const unsigned char tail[4] = {0x10, '4', 'R', 'G'};
    if (std::memcmp(p, head, 4) != 0 || std::memcmp(p + size - 4, tail, 4) != 0)
        raise_gost_key_exception("missed encryption marker");
    const std::uint32_t version = get_be32(p + 4);
    if (version != 0x01010101)
        raise_gost_key_exception("unknown encrypt version 0x%x", version);
    const std::size_t L = get_be32(p + 8);
    // This is a lower bound because whatever exceeds L + 56 is the message: size 1256 with L = 200
    // leaves n = 1000, and equality means an empty message.
    if (size < L + 56)
        raise_gost_key_exception("corrupted encrypted message");
    // Rebuild the sealed-key envelope around the encrypted key.
    std::string sealed;
    // Lower-case marker and version 0x01010101 are what encrypt_key writes without a MAC, and what
    // decrypt_key accepts when given a null one.
    sealed.append("gr4\x10\x01\x01\x01\x01", 8);
    sealed.append(reinterpret_cast<const char*>(p + 8), 4);
    sealed.append(reinterpret_cast<const char*>(p + 52), L);
    // The literal is split because a hex escape swallows every hex digit after it, so the 4 would
    // otherwise become part of the escape.
    sealed.append("\x10"
                  "4rg",
                  4);
    unsigned char key[32];
    decrypt_key(own, sealed.data(), sealed.size(), key, nullptr);
    gost::holder_t cipher = gost::make_holder();
    try {
        gost::init_turned_iv(cipher, key, 32, get_be32(p + 12), get_be32(p + 16),
                             debug_signature() ? unsigned{runtime::logging::subsystems::gost_pk} : 0u);
    } catch (...) {
        OPENSSL_cleanse(key, sizeof key);
        throw;
    }
    OPENSSL_cleanse(key, sizeof key);
    const std::size_t n = size - L - 56;
    std::shared_ptr<unsigned char> out(new unsigned char[n ? n : 1], std::default_delete<unsigned char[]>());
    runtime::gost::cipher_t::decrypt(cipher, p + 52 + L, out.get(), n);
    // The digest covers the plain text, so deciphering comes first. A wrong key or IV also shows
    // up here, since the stream cipher itself reports no error for it.
    hash::gost_t digest(out.get(), n);
    if (CRYPTO_memcmp(digest.raw_digest(), p + 20, 32) != 0)
        raise_gost_key_exception("corrupted encrypted message content");
    length = n;
    return out;
}

} // namespace runtime::security
