#pragma once
// The ciphers of the state cache: AES-256-GCM for the sealed store and the GOST-with-digest
// scheme of the older per-section files.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>

struct evp_cipher_ctx_st;

namespace ov::cache {

// Receives a byte range; called at most once, synchronously; the bytes live only during the call.
using bytes_callback_t = std::function<void(const void*, unsigned long)>;

constexpr std::size_t gcm_key_size = 32;
constexpr std::size_t gcm_iv_buffer_size = 16;
constexpr std::size_t gcm_nonce_size = 12;
constexpr std::size_t gcm_tag_size = 16;

// AES-256-GCM with the standard 12-byte nonce (the first 12 bytes of the 16-byte IV buffer).
// seal hands ciphertext + 16-byte tag; open takes that form and hands the plaintext when the
// tag matches. Neither throws nor logs.
bool gcm_seal(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
              const void* data, unsigned long size, const bytes_callback_t& callback);
bool gcm_open(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
              const void* data, unsigned long size, const bytes_callback_t& callback);
// Seals the `size` bytes at `data` where they are: the ciphertext replaces them and the tag
// follows, so `data` has room for size + gcm_tag_size bytes. What seal hands is what is left there.
bool gcm_seal_in_place(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
                       void* data, unsigned long size);
// Opens the sealed form (ciphertext + tag) at `data` where it is: true when the tag matches, and
// then the first size - gcm_tag_size bytes at `data` are the plaintext. On false they are not to
// be used.
bool gcm_open_in_place(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
                       void* data, unsigned long size);

// Seals in pieces: the ciphertext of the pieces in turn is the ciphertext of their whole, and
// the tag is that of the whole. Each call false on failure; after one the sealer is not used.
class gcm_sealer_t {
public:
    gcm_sealer_t();
    ~gcm_sealer_t();
    gcm_sealer_t(const gcm_sealer_t&) = delete;
    gcm_sealer_t& operator=(const gcm_sealer_t&) = delete;

    bool start(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size);
    // The ciphertext of the next `size` bytes goes to `out` (which may be `in`).
    bool update(const void* in, void* out, unsigned long size);
    // The tag, once all pieces are in.
    bool finish(unsigned char* tag);

private:
    struct ctx_deleter {
        void operator()(evp_cipher_ctx_st* ctx) const noexcept;
    };
    std::unique_ptr<evp_cipher_ctx_st, ctx_deleter> ctx_;
};

// The old scheme: GOST cipher under the first 64 bytes of `key` as key text, zero IV, over
// associated data + input + lower-case hexadecimal MD5 of both. The IV is not used.
bool gost_seal(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
               const void* data, unsigned long size, const bytes_callback_t& callback);
bool gost_open(const unsigned char* key, const unsigned char* iv, const void* ad, unsigned long ad_size,
               const void* data, unsigned long size, const bytes_callback_t& callback);

// The 64-character key text of the older per-section files.
const char* deprecated_key_text() noexcept;

} // namespace ov::cache
