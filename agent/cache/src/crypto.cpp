/*
 * Seals and opens byte blocks with AES-256-GCM, and with a GOST cipher plus an MD5 digest for the
 * old files. The one-shot GCM functions copy the input and leave the work to the in-place pair,
 * while gcm_sealer_t spreads sealing over start, update calls and finish, in that order. A failed
 * check or OpenSSL call is reported as false, and the callbacks run after the whole operation has
 * succeeded. The key text of the old files is built at start-up and read through
 * deprecated_key_text.
 */
#include <ov/cache/crypto.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <runtime/crypto/gost_cipher.hpp>
#include <runtime/crypto/hash.hpp>

namespace ov::cache {

namespace {

struct ctx_deleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter>;

// Lengths handed to OpenSSL are int; the state never comes near the limit, but refuse it.
bool fits_int(unsigned long size) { return size <= 0x7fffffffUL; }

// The key text of the old files, built once at start-up from a constant text by a fixed
// sequence of rearrangements.
std::string make_deprecated_key()
{
    // The text has 64 characters, the key length that gost_seal and gost_open pass on. The steps
    // below move characters about but keep that length.
    std::string text = "0p9o8i7u6y5t4r3e2w1q-ZlvAgentStateCacheMl1k2j3h4g5f6d7s8a9-Pmnbv";
    std::reverse(text.begin(), text.end());
    // The character at index 23 comes first and the 23 before it go to the end. Doing these steps
    // in another order gives another key, with which the old files no longer open.
    std::rotate(text.begin(), text.begin() + 23, text.end());
    // Swaps the neighbours 0 and 1, 2 and 3, up to 62 and 63.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        std::swap(text[i], text[i + 1]);
    return text;
}

// Built by a dynamic initialiser, so static objects of other source files must not use it while
// they are being constructed.
const std::string deprecated_key = make_deprecated_key();

// The digest is 32 hexadecimal characters long; gost_open relies on that length to split it from
// the text before it.
std::string md5_hex(const void* data, std::size_t size)
{
    runtime::hash::md5_t md5;
    md5.update(data, size);
    md5.finalize();
    return md5.hex_digest();
}

// The result is exactly as long as the input, so the callers lay out and check lengths themselves.
std::vector<char> gost_transform(const void* key_text, std::size_t key_size, const void* data, std::size_t size,
                                 bool encrypt)
{
    std::vector<char> out(size);
    runtime::security::gost::holder_t holder;
    runtime::security::gost::init(holder, key_text, key_size, 0, 0);
    if (encrypt)
        runtime::gost::cipher_t::encrypt(holder, data, out.data(), size);
    else
        runtime::gost::cipher_t::decrypt(holder, data, out.data(), size);
    return out;
}

} // namespace

const char* deprecated_key_text() noexcept { return deprecated_key.c_str(); }

// The buffer must have room for size + gcm_tag_size bytes: the ciphertext replaces the plaintext
// and the tag goes right behind it. The key is 32 bytes and the IV 12, the GCM default, since no
// other length is set. An IV must not be used twice with one key, or GCM loses its protection.
// After false the buffer may already be partly encrypted.
bool gcm_seal_in_place(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
                       void* data, unsigned long size)
{
    if (!fits_int(size) || !fits_int(ad_size))
        return false;
    ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1)
        return false;
    int len = 0;
    // A null output pointer makes OpenSSL authenticate these bytes without encrypting them; GCM
    // takes them before the data.
    if (ad_size > 0 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, static_cast<const unsigned char*>(ad), int(ad_size)) != 1)
        return false;
    auto* bytes = static_cast<unsigned char*>(data);
    int total = 0;
    if (size > 0) {
        if (EVP_EncryptUpdate(ctx.get(), bytes, &len, bytes, int(size)) != 1)
            return false;
        total = len;
    }
    // GCM is a stream mode: the final step adds no bytes.
    if (EVP_EncryptFinal_ex(ctx.get(), bytes + total, &len) != 1)
        return false;
    total += len;
    if (static_cast<unsigned long>(total) != size)
        return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(gcm_tag_size), bytes + total) == 1;
}

bool gcm_seal(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
              const void* data, unsigned long size, const bytes_callback_t& callback)
{
    if (!fits_int(size))
        return false;
    // The tail beyond the copied plaintext is where gcm_seal_in_place puts the tag.
    std::vector<unsigned char> out(size + gcm_tag_size);
    if (size > 0)
        std::memcpy(out.data(), data, size);
    if (!gcm_seal_in_place(key, iv, ad, ad_size, out.data(), size))
        return false;
    callback(out.data(), out.size());
    return true;
}

// The callback sees plaintext once the tag has been verified, and its pointer is good during the
// call alone, as the copy is freed on return. The caller's data stays unchanged.
bool gcm_open(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
              const void* data, unsigned long size, const bytes_callback_t& callback)
{
    if (size < gcm_tag_size || !fits_int(size))
        return false;
    // Opened in a copy of its own, which is overwritten whole: no need to clear it first.
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
    std::memcpy(copy.get(), data, size);
    if (!gcm_open_in_place(key, iv, ad, ad_size, copy.get(), size))
        return false;
    callback(copy.get(), size - gcm_tag_size);
    return true;
}

// Here size counts the tag too. The plaintext is written over the ciphertext before the tag is
// checked, so after false the buffer must not be used.
bool gcm_open_in_place(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
                       void* data, unsigned long size)
{
    if (size < gcm_tag_size)
        return false;
    if (!fits_int(size) || !fits_int(ad_size))
        return false;
    ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1)
        return false;
    int len = 0;
    if (ad_size > 0 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, static_cast<const unsigned char*>(ad), int(ad_size)) != 1)
        return false;
    auto* bytes = static_cast<unsigned char*>(data);
    // With a 16-byte tag, a size of 116 would give a body of 100; a size equal to the tag is a
    // valid, empty message.
    const unsigned long body = size - gcm_tag_size;
    int total = 0;
    if (body > 0) {
        if (EVP_DecryptUpdate(ctx.get(), bytes, &len, bytes, int(body)) != 1)
            return false;
        total = len;
    }
    // The expected tag must be set before the final step, because that step does the comparison
    // and fails on a mismatch.
    unsigned char tag[gcm_tag_size];
    std::memcpy(tag, bytes + body, gcm_tag_size);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(gcm_tag_size), tag) != 1)
        return false;
    // GCM is a stream mode: the final step adds no bytes.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes + total, &len) != 1)
        return false;
    total += len;
    return static_cast<unsigned long>(total) == body;
}

void gcm_sealer_t::ctx_deleter::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

gcm_sealer_t::gcm_sealer_t() = default;
gcm_sealer_t::~gcm_sealer_t() = default;

// Each start takes a fresh context, so one object can seal several messages in turn, each needing
// its own IV.
bool gcm_sealer_t::start(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size)
{
    if (!fits_int(ad_size))
        return false;
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1)
        return false;
    int len = 0;
    return ad_size == 0 ||
        EVP_EncryptUpdate(ctx_.get(), nullptr, &len, static_cast<const unsigned char*>(ad), int(ad_size)) == 1;
}

// Output is as long as input, so pieces can be written one after another as they come. An empty
// piece succeeds without a call to OpenSSL.
bool gcm_sealer_t::update(const void* in, void* out, unsigned long size)
{
    if (!ctx_ || !fits_int(size))
        return false;
    if (size == 0)
        return true;
    int len = 0;
    return EVP_EncryptUpdate(ctx_.get(), static_cast<unsigned char*>(out), &len, static_cast<const unsigned char*>(in),
                             int(size)) == 1 &&
        static_cast<unsigned long>(len) == size;
}

bool gcm_sealer_t::finish(unsigned char* tag)
{
    if (!ctx_)
        return false;
    // OpenSSL wants a place for final output, though len == 0 is required of it; the tag can be
    // fetched after this step.
    unsigned char none[16];
    int len = 0;
    // GCM is a stream mode: the final step adds no bytes.
    return EVP_EncryptFinal_ex(ctx_.get(), none, &len) == 1 && len == 0 &&
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, int(gcm_tag_size), tag) == 1;
}

// Encrypts ad, data and the MD5 text of both as one run, so 8 bytes of ad and 100 of data give 140
// bytes. The IV parameter is ignored; it keeps the signature in line with gcm_seal.
bool gost_seal(const unsigned char* key, const unsigned char*, const void* ad, unsigned long ad_size, const void* data,
               unsigned long size, const bytes_callback_t& callback)
{
    std::string plain(static_cast<const char*>(ad), ad_size);
    plain.append(static_cast<const char*>(data), size);
    plain += md5_hex(plain.data(), plain.size());
    const std::vector<char> out = gost_transform(key, 64, plain.data(), plain.size(), true);
    callback(out.data(), out.size());
    return true;
}

bool gost_open(const unsigned char* key, const unsigned char*, const void* ad, unsigned long ad_size, const void* data,
               unsigned long size, const bytes_callback_t& callback)
{
    if (size < 32)
        return false;
    const std::vector<char> plain = gost_transform(key, 64, data, size, false);
    // For the 140 bytes above, body is 108: the digest is checked over these, the first 8 must
    // equal ad, and the callback gets the remaining 100.
    const std::size_t body = size - 32;
    if (md5_hex(plain.data(), body) != std::string(plain.data() + body, 32))
        return false;
    if (body < ad_size || (ad_size > 0 && std::memcmp(plain.data(), ad, ad_size) != 0))
        return false;
    callback(plain.data() + ad_size, body - ad_size);
    return true;
}

} // namespace ov::cache
