// AES-256-GCM used as a stream cipher (no tag, no additional data), with the
// key derived from a key text by SHA-256 and a 12-byte IV from two numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/text/lstr.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace runtime::security::aes {

class cipher_t {
public:
    cipher_t(const unsigned char key[32], const unsigned char iv[12], int direction);
    ~cipher_t();
    cipher_t(const cipher_t&) = delete;
    cipher_t& operator=(const cipher_t&) = delete;

    EVP_CIPHER_CTX* context = nullptr;
    int direction = -1; // -1 unused, 1 encrypt, 0 decrypt
    unsigned char iv[12] = {};
    unsigned char key[64] = {};
};

// Frees the held cipher, if any.
struct cipher_deleter {
    void operator()(cipher_t* cipher) const noexcept;
};

// Unique holder of a cipher: a copy gets a new cipher with the same key, IV
// and direction whose stream starts afresh; a move leaves the source with a
// new cipher without direction.
class holder_t {
public:
    holder_t() = default;
    holder_t(const holder_t& other);
    holder_t(holder_t&& other);
    holder_t& operator=(const holder_t& other);
    holder_t& operator=(holder_t&& other);
    ~holder_t() = default;

    // Restarts the stream with the same key, IV and direction (an empty holder
    // gets a new cipher without direction).
    void reset();
    cipher_t* get() const noexcept { return cipher_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(cipher_); }
    void assign(cipher_t* cipher) noexcept { cipher_.reset(cipher); }

private:
    std::unique_ptr<cipher_t, cipher_deleter> cipher_;
};

// A new cipher in the holder: key = SHA-256 of the key text (a length with
// all bits set means up to the NUL), IV = first, second, first ^ second, each
// little-endian; no direction yet.
void make_cipher(holder_t& holder, const lstr_t& key_text, std::uint32_t first, std::uint32_t second);
// Transform length bytes from input into output (which may be the input).
void encrypt(holder_t& holder, const void* input, void* output, std::size_t length);
void decrypt(holder_t& holder, const void* input, void* output, std::size_t length);

} // namespace runtime::security::aes

namespace runtime::ssl {
// Destroys the holder's cipher, if any.
void cipher_ctx_free2(runtime::security::aes::holder_t& holder) noexcept;
} // namespace runtime::ssl
