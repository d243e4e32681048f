// AES-256-GCM as a stream cipher.
#include "runtime/crypto/aes.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "runtime/crypto/crypto_util.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"

namespace runtime::security::aes {

namespace {

crypto::op_counters_t encrypt_counters, decrypt_counters;
using crypto::put_le32;

// Hashes key text of any length to the 32 bytes AES-256 needs. The raise calls leave by exception,
// so the digest context is freed by hand before them.
void sha256_key(const lstr_t& text, unsigned char out[32])
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        ::exceptions_namespace::raise_hash_exception("unable to initialize SHA-256 digest");
    }
    if (text.len && EVP_DigestUpdate(md, text.ptr, text.len) != 1) {
        EVP_MD_CTX_free(md);
        ::exceptions_namespace::raise_hash_exception("unable to update SHA-256 digest");
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md, out, &length) != 1 || length != 32) {
        EVP_MD_CTX_free(md);
        ::exceptions_namespace::raise_hash_exception("unable to finalize SHA-256 digest");
    }
    EVP_MD_CTX_free(md);
}

// Loads key and iv and puts the context at the start of the keystream. The direction, 1 to encrypt
// or 0 to decrypt, is stored only after OpenSSL accepts, so -1 keeps meaning not started.
void start(cipher_t& cipher, int direction)
{
    if (EVP_CipherInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, cipher.key, cipher.iv, direction) != 1)
        exceptions_namespace::raise_crypt_exception("unable to initialize AES-256-GCM cipher");
    cipher.direction = direction;
}

void transform(holder_t& holder, const void* input, void* output, std::size_t length, int direction)
{
    cipher_t* cipher = holder.get();
    if (!cipher)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "cipher");
    const bool enc = direction == 1;
    crypto::counted_probe_t probe(enc ? encrypt_counters : decrypt_counters, length);
    // The first call fixes the direction, even a call of length 0, as the length is looked at
    // later. From then on a call the other way raises.
    if (cipher->direction == -1)
        start(*cipher, direction);
    if (cipher->direction == -1)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "-1 != direction_");
    if (cipher->direction != direction)
        exceptions_namespace::raise_crypt_exception("unable to change initialized direction");
    // One piece, as nearly every call is, goes straight to the cipher.
    if (length == 0)
        return;
    if (length <= 0x7FFFFFFF) {
        int produced = 0;
        if (EVP_CipherUpdate(cipher->context, static_cast<unsigned char*>(output), &produced,
                             static_cast<const unsigned char*>(input), static_cast<int>(length)) != 1)
            exceptions_namespace::raise_crypt_exception("unable to %s data block", enc ? "encrypt" : "decrypt");
        // GCM holds nothing back: each byte in gives one byte out at once. Data can thus be cut
        // into calls at any point, and the context carries the keystream position from one to the
        // next.
        if (produced != static_cast<int>(length))
            exceptions_namespace::raise_crypt_exception("invalid %sed data block length", enc ? "encrypt" : "decrypt");
        return;
    }
    crypto::stream_update(cipher->context, input, output, length, enc, exceptions_namespace::raise_crypt_exception);
}

// Takes over key and iv but not the keystream position, so the copy starts at the beginning again.
cipher_t* fresh_copy(const cipher_t& other, int direction) { return new cipher_t(other.key, other.iv, direction); }

} // namespace

cipher_t::cipher_t(const unsigned char k[32], const unsigned char v[12], int dir)
{
    std::memcpy(key, k, 32);
    std::memcpy(iv, v, 12);
    context = EVP_CIPHER_CTX_new();
    if (!context)
        exceptions_namespace::raise_crypt_exception("unable to initialize AES-256-GCM cipher");
    if (dir != -1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        try {
            start(*this, dir);
        } catch (...) {
            EVP_CIPHER_CTX_free(context);
            throw;
        }
    }
}

cipher_t::~cipher_t()
{
    EVP_CIPHER_CTX_free(context);
    // Unlike a plain memset of a dying object, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(key, sizeof key);
}

void cipher_deleter::operator()(cipher_t* cipher) const noexcept { delete cipher; }

holder_t::holder_t(const holder_t& other)
{
    if (other.cipher_)
        cipher_.reset(fresh_copy(*other.cipher_, other.cipher_->direction));
}

// The target takes the running cipher with its position; the source gets an unstarted one with the
// same key and iv, so it stays usable in either direction. That one is made first: if it throws,
// neither holder has changed.
holder_t::holder_t(holder_t&& other)
{
    if (other.cipher_) {
        cipher_t* fresh = fresh_copy(*other.cipher_, -1);
        cipher_ = std::move(other.cipher_);
        other.cipher_.reset(fresh);
    }
}

holder_t& holder_t::operator=(const holder_t& other)
{
    // The copy is built before reset() deletes the old cipher, so a failure leaves this holder as
    // it was.
    if (this != &other)
        cipher_.reset(other.cipher_ ? fresh_copy(*other.cipher_, other.cipher_->direction) : nullptr);
    return *this;
}

holder_t& holder_t::operator=(holder_t&& other)
{
    if (this != &other) {
        if (other.cipher_) {
            cipher_t* fresh = fresh_copy(*other.cipher_, -1);
            cipher_ = std::move(other.cipher_);
            other.cipher_.reset(fresh);
        } else {
            cipher_.reset();
        }
    }
    return *this;
}

void holder_t::reset()
{
    if (!cipher_) {
        const unsigned char zero[32] = {};
        cipher_.reset(new cipher_t(zero, zero, -1));
        return;
    }
    // Rewinds to the start of the keystream with the same key, iv and direction. fresh_copy reads
    // the old cipher, which is deleted only once the new one exists.
    cipher_.reset(fresh_copy(*cipher_, cipher_->direction));
}

void make_cipher(holder_t& holder, const lstr_t& key_text, std::uint32_t first, std::uint32_t second)
{
    lstr_t text = key_text;
    // A length of -1 marks text that ends with a zero byte and still has to be measured.
    if (text.len == static_cast<std::uint64_t>(-1))
        text.len = safe_strlen(text.ptr);
    unsigned char key[32];
    sha256_key(text, key);
    unsigned char iv[12];
    put_le32(iv, first);
    put_le32(iv + 4, second);
    // The third word is derived from the other two: 5 and 3 give 5, 3, 6. Both ends need the same
    // key text and the same two numbers in the same order to get the same keystream.
    put_le32(iv + 8, first ^ second);
    holder.assign(new cipher_t(key, iv, -1));
    OPENSSL_cleanse(key, sizeof key);
}

void encrypt(holder_t& holder, const void* input, void* output, std::size_t length)
{
    transform(holder, input, output, length, 1);
}

void decrypt(holder_t& holder, const void* input, void* output, std::size_t length)
{
    transform(holder, input, output, length, 0);
}

} // namespace runtime::security::aes

namespace runtime::ssl {
void cipher_ctx_free2(runtime::security::aes::holder_t& holder) noexcept { holder.assign(nullptr); }
} // namespace runtime::ssl
