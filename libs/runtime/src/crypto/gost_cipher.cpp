// The GOST 28147-89 stream cipher context.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/crypto/gost_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "runtime/crypto/crypto_util.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/base.hpp"

namespace runtime::security::gost {

namespace {

// Keeps a GOST stream cipher context whose key is the GOST digest of the caller's key material,
// and runs data through it in one direction at a time. init stores the key and IV; the first
// transform or IV operation then picks the direction through use(), which sets up the OpenSSL
// context from the stored values. A direction of -1 means that none is chosen, and setting an IV
// returns to that state. The turned-IV setup enciphers the given IV as one raw block and starts
// the stream from the result.
crypto::op_counters_t encrypt_counters, decrypt_counters;
using crypto::get_le32;
using crypto::put_le32;

const EVP_CIPHER* stream_cipher()
{
    const EVP_CIPHER* cipher = runtime::gost::engine_impl().cipher();
    if (!cipher)
        locals::exceptions_namespace::raise_gost_crypt_exception("unable to initialize GOST cipher");
    return cipher;
}

// Hashes the material into the 32-byte key. Zero length skips the update, so the key is then the
// digest of no input.
void derive_key(const void* material, std::size_t length, unsigned char out[32])
{
    runtime::gost::engine_t& engine = runtime::gost::engine_impl();
    // A length of -1 converted to size_t marks a NUL-terminated string, whose length is measured
    // here.
    if (length == static_cast<std::size_t>(-1))
        length = safe_strlen(static_cast<const char*>(material));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md || !engine.digest() || EVP_DigestInit_ex(md, engine.digest(), engine.engine()) != 1) {
        EVP_MD_CTX_free(md);
        ::exceptions_namespace::raise_hash_exception("unable to initialize GOST digest");
    }
    if (length && EVP_DigestUpdate(md, material, length) != 1) {
        EVP_MD_CTX_free(md);
        ::exceptions_namespace::raise_hash_exception("unable to update GOST digest");
    }
    unsigned int got = 0;
    if (EVP_DigestFinal_ex(md, out, &got) != 1 || got != 32) {
        EVP_MD_CTX_free(md);
        ::exceptions_namespace::raise_hash_exception("unable to finalize GOST digest");
    }
    EVP_MD_CTX_free(md);
}

// One block through the engine's CBC mode with a zero IV: the raw block
// function under the same key and parameters.
void raw_block(const unsigned char key[32], const std::uint32_t in[2], std::uint32_t out[2], int direction)
{
    runtime::gost::engine_t& engine = runtime::gost::engine_impl();
    if (!engine.block_cipher())
        locals::exceptions_namespace::raise_gost_crypt_exception("unable to initialize GOST cipher");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char zero_iv[8] = {};
    if (!ctx || EVP_CipherInit_ex(ctx, engine.block_cipher(), engine.engine(), key, zero_iv, direction) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        locals::exceptions_namespace::raise_gost_crypt_exception("unable to initialize GOST cipher");
    }
    // With padding on, OpenSSL holds back the last block when decrypting, and produced would be 0
    // instead of 8.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // result is larger than one block because an update may write more bytes than it was given.
    unsigned char block[8], result[16];
    put_le32(block, in[0]);
    put_le32(block + 4, in[1]);
    int produced = 0;
    const int ok = EVP_CipherUpdate(ctx, result, &produced, block, 8);
    // Freed ahead of the checks, so neither failure below leaks the context.
    EVP_CIPHER_CTX_free(ctx);
    const char* verb = direction ? "encrypt" : "decrypt";
    if (ok != 1)
        locals::exceptions_namespace::raise_gost_crypt_exception("unable to %s data block", verb);
    if (produced != 8)
        locals::exceptions_namespace::raise_gost_crypt_exception("invalid %sed data block length", verb);
    out[0] = get_le32(result);
    out[1] = get_le32(result + 4);
}

// Direction 1 enciphers and 0 deciphers. Successive calls in the same direction continue one
// stream, so data may arrive in pieces.
void transform(holder_t& holder, const void* input, void* output, std::size_t length, int direction)
{
    if (!holder)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "ctx");
    const bool enc = direction == 1;
    crypto::counted_probe_t probe(enc ? encrypt_counters : decrypt_counters, length);
    holder->use(direction);
    crypto::stream_update(holder->context, input, output, length, enc,
                          locals::exceptions_namespace::raise_gost_crypt_exception);
}

} // namespace

cipher_ctx_t::cipher_ctx_t()
{
    context = EVP_CIPHER_CTX_new();
    if (!context)
        locals::exceptions_namespace::raise_gost_crypt_exception("unable to initialize GOST cipher");
}

cipher_ctx_t::~cipher_ctx_t()
{
    EVP_CIPHER_CTX_free(context);
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to go away.
    OPENSSL_cleanse(key, sizeof key);
}

// Rebuilds the OpenSSL context from the stored key, IV words and direction, so the stream starts
// again at its first byte. With direction -1 the context stays reset until use() sets it up.
void cipher_ctx_t::reinit()
{
    EVP_CIPHER_CTX_reset(context);
    if (direction == -1)
        return;
    unsigned char iv_bytes[8];
    put_le32(iv_bytes, iv_words[0]);
    put_le32(iv_bytes + 4, iv_words[1]);
    if (EVP_CipherInit_ex(context, stream_cipher(), runtime::gost::engine_impl().engine(), key, iv_bytes, direction) !=
        1) {
        // Empties OpenSSL's error queue so that this failure does not show up in a later,
        // unrelated call.
        ERR_clear_error();
        locals::exceptions_namespace::raise_gost_crypt_exception("unable to initialize GOST cipher");
    }
}

// Does nothing when the direction is already the wanted one, and refuses a switch until
// set_iv_words has put it back to -1.
void cipher_ctx_t::use(int wanted)
{
    if (direction == wanted)
        return;
    if (direction != -1)
        locals::exceptions_namespace::raise_gost_crypt_exception("unable to change initialized direction");
    direction = wanted;
    try {
        reinit();
    } catch (...) {
        // If the direction stayed set after a failed setup, the next use() would return early with
        // an unusable context.
        direction = -1;
        throw;
    }
}

void cipher_ctx_t::set_iv(const std::uint32_t words[2]) { set_iv_words(words[0], words[1]); }

// Keeps the key but drops the direction, so the next use() starts a new stream under the new IV,
// either way round.
void cipher_ctx_t::set_iv_words(std::uint32_t iv0, std::uint32_t iv1)
{
    iv_words[0] = iv0;
    iv_words[1] = iv1;
    direction = -1;
    EVP_CIPHER_CTX_reset(context);
}

// Enciphers one block under the stored key in a context of its own, so the stream position does
// not move. It still commits this context to encrypting.
void cipher_ctx_t::iv(const std::uint32_t in[2], std::uint32_t out[2])
{
    use(1);
    raw_block(key, in, out, 1);
}

// Inverse of iv() under the same key. It commits the context to decrypting, so the two cannot
// follow each other without a new IV in between.
void cipher_ctx_t::iv_decrypt(const std::uint32_t in[2], std::uint32_t out[2])
{
    use(0);
    raw_block(key, in, out, 0);
}

// Key, IV and direction are carried over, but not the stream position: the new context starts from
// the IV even if this one is part-way through its data.
holder_t cipher_ctx_t::copy() const
{
    holder_t fresh = make_holder();
    fresh->iv_words[0] = iv_words[0];
    fresh->iv_words[1] = iv_words[1];
    std::memcpy(fresh->key, key, sizeof key);
    fresh->direction = direction;
    fresh->reinit();
    return fresh;
}

holder_t make_holder() { return holder_t(new cipher_ctx_t); }

void cipher_ctx_deleter::operator()(cipher_ctx_t* holder) const noexcept { runtime::ssl::cipher_ctx_free(holder); }

// An existing holder is reused along with its direction: if one is set, the stream restarts at
// once under the new key and IV; at -1 it waits for use().
void init(holder_t& holder, const void* key_material, std::size_t length, std::uint32_t iv0, std::uint32_t iv1)
{
    if (!holder)
        holder = make_holder();
    holder->iv_words[0] = iv0;
    holder->iv_words[1] = iv1;
    derive_key(key_material, length, holder->key);
    holder->reinit();
}

// Both ends call this with the same plain IV and key material and so reach the same stream IV. The
// IV is enciphered even when the data will be deciphered.
void init_turned_iv(holder_t& holder, const void* key_material, std::size_t length, std::uint32_t iv0,
                    std::uint32_t iv1, unsigned log_subsystem)
{
    init(holder, key_material, length, iv0, iv1);
    const auto key_debug =
        log_subsystem ? runtime::logging::is_enabled(log_subsystem, runtime::logging::levels::debug) : 0;
    if (key_debug)
        runtime::logging::print(key_debug, "Decrypted IV=%08x:%08x", iv0, iv1);
    const std::uint32_t in[2] = {iv0, iv1};
    std::uint32_t out[2];
    holder->iv(in, out);
    // iv() has fixed the direction to encrypting; set_iv clears it again, so the holder can go on
    // to either encrypt or decrypt.
    holder->set_iv(out);
    if (key_debug)
        runtime::logging::print(key_debug, "Encrypted IV=%08x:%08x", out[0], out[1]);
}

} // namespace runtime::security::gost

namespace runtime::gost {

// The IV is not returned; it stays in the holder's iv_words, and the other end needs it to read
// the stream.
void cipher_t::init_random_iv(holder_t& holder, const void* key_material, std::size_t length)
{
    std::uint32_t words[2];
    if (!runtime::ssl::random_bytes(words, sizeof words))
        runtime::security::gost::locals::exceptions_namespace::raise_gost_crypt_exception(
            "unable to generate random IV because of %s", runtime::ssl::error_text().c_str());
    runtime::security::gost::init(holder, key_material, length, words[0], words[1]);
}

void cipher_t::encrypt(holder_t& holder, const void* input, void* output, std::size_t length)
{
    runtime::security::gost::transform(holder, input, output, length, 1);
}

void cipher_t::decrypt(holder_t& holder, const void* input, void* output, std::size_t length)
{
    runtime::security::gost::transform(holder, input, output, length, 0);
}

} // namespace runtime::gost

namespace runtime::ssl {
void cipher_ctx_free(runtime::security::gost::cipher_ctx_t* holder) noexcept { delete holder; }
} // namespace runtime::ssl
