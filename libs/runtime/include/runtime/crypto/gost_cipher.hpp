// The GOST 28147-89 stream cipher of the system (the engine's "gost89": CFB
// with CryptoPro key meshing and the CryptoPro-A parameter set), keyed by
// the GOST R 34.11-94 digest of the key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace runtime::security::gost {

struct cipher_ctx_t;
// Frees a holder's context (runtime::ssl::cipher_ctx_free).
struct cipher_ctx_deleter {
    void operator()(cipher_ctx_t* holder) const noexcept;
};
using holder_t = std::unique_ptr<cipher_ctx_t, cipher_ctx_deleter>;

struct cipher_ctx_t {
    cipher_ctx_t();
    ~cipher_ctx_t();
    cipher_ctx_t(const cipher_ctx_t&) = delete;
    cipher_ctx_t& operator=(const cipher_ctx_t&) = delete;

    EVP_CIPHER_CTX* context = nullptr;
    int direction = -1; // -1 not yet set, 1 encrypt, 0 decrypt
    std::uint32_t iv_words[2] = {};
    unsigned char key[32] = {};

    void get_iv(std::uint32_t out[2]) const noexcept
    {
        out[0] = iv_words[0];
        out[1] = iv_words[1];
    }
    // Replace the IV: the direction is cleared and the stream restarts.
    void set_iv(const std::uint32_t words[2]);
    void set_iv_words(std::uint32_t iv0, std::uint32_t iv1);
    // One 8-byte block through the raw block function under the context's key
    // (words little-endian, word 0 first); iv fixes the direction to encrypt,
    // iv_decrypt to decrypt.
    void iv(const std::uint32_t in[2], std::uint32_t out[2]);
    void iv_decrypt(const std::uint32_t in[2], std::uint32_t out[2]);
    // A new holder with the same IV, key and direction.
    holder_t copy() const;

    // Internal: resets the OpenSSL context and starts it for the direction.
    void reinit();
    void use(int wanted);
};

holder_t make_holder();

// Prepares a holder (creating it when empty): IV words, key = GOST digest of
// the key material (length all ones = NUL-terminated text).
void init(holder_t& holder, const void* key_material, std::size_t length, std::uint32_t iv0, std::uint32_t iv1);

// Turns transmitted IV words into the stream's IV: the holder is initialised
// with the key material and the words, which are then enciphered with the
// raw block function and set as the IV.  `log_subsystem` selects the debug
// lines ("Decrypted IV=...", "Encrypted IV=...") when not 0.
void init_turned_iv(holder_t& holder, const void* key_material, std::size_t length, std::uint32_t iv0,
                    std::uint32_t iv1, unsigned log_subsystem = 0);

} // namespace runtime::security::gost

namespace runtime::gost {
struct cipher_t {
    using holder_t = runtime::security::gost::holder_t;
    static void init_random_iv(holder_t& holder, const void* key_material, std::size_t length);
    static void encrypt(holder_t& holder, const void* input, void* output, std::size_t length);
    static void decrypt(holder_t& holder, const void* input, void* output, std::size_t length);
};
} // namespace runtime::gost

namespace runtime::ssl {
void cipher_ctx_free(runtime::security::gost::cipher_ctx_t* holder) noexcept;
} // namespace runtime::ssl
