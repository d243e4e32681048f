// GOST R 34.10-2001 keys of the system: key objects, key files, signatures
// of digests and files, and the envelopes that carry a symmetric key or a
// whole message to a key holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/text/lstr.hpp"

typedef struct ec_key_st EC_KEY;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace runtime {
class if_hmac_t;
}

namespace runtime::security {

class gost_certificate_t;

// Builds the curve constants once (start-up); freed at exit.
void gost_curve_setup();

// 64 upper-case hex digits, word 0 first.
void words_to_hex(const std::uint32_t words[8], std::string& out);
// Exactly 64 characters into eight words, word 0 first.
void words_from_hex(const lstr_t& text, std::uint32_t words[8]);

class gost_signature_t {
public:
    enum kind_t : std::int32_t { kind_unset = 0, kind_public = 1, kind_private = 2, kind_both = 3 };

    gost_signature_t();
    // A public-only key from its coordinates and identifier.
    gost_signature_t(const std::uint32_t x[8], const std::uint32_t y[8], const std::string& identifier);
    gost_signature_t(const std::uint32_t x[8], const std::uint32_t y[8], const char* identifier);
    gost_signature_t(const gost_signature_t& other);
    gost_signature_t& operator=(const gost_signature_t& other);
    ~gost_signature_t();

    // Key-file texts and files.
    void load_private(const lstr_t& text);
    void load_public(const lstr_t& text);
    void load_file(const lstr_t& path);
    void load_public_file(const lstr_t& path);
    void public_text(std::string& out) const;
    void private_text(std::string& out) const;
    void save_public(const lstr_t& path) const;
    void save_private(const lstr_t& path, bool private_directories) const;

    // A public-only key of a certificate, named by its private-key UUID.
    static gost_signature_t from_certificate(const gost_certificate_t& certificate);
    void from_x509(X509* certificate);

    bool generate();

    // Signs digest words (r, s out); verify returns 0 when valid, 1 otherwise.
    void sign(const std::uint32_t digest[8], std::uint32_t r[8], std::uint32_t s[8]) const;
    int verify(const std::uint32_t digest[8], const std::uint32_t r[8], const std::uint32_t s[8]) const;

    void set_digest(const void* bytes, std::size_t length);
    // r words then s words, each word little-endian (64 bytes).
    std::string signature() const;
    void set_signature(const void* bytes, std::size_t length);

    // Signed files: 0 signed; check: 0 valid, 1 no trailer, 2 digest differs,
    // 3 signature invalid.
    int sign_file(const lstr_t& path);
    int verify_file(const lstr_t& path);
    int check_signed_data(const void* bytes, std::size_t length);

    // A new GOST R 34.10-2001 EVP_PKEY holding a copy of the key (owned by the
    // caller).
    EVP_PKEY* to_pkey() const;

    // The key as C++ source text: identifier and public words; the private form adds the private
    // words and makes a file of mode 0600 (it holds the secret). Missing folders get mode 0755.
    void print_public_source(const lstr_t& path) const;
    void print_private_source(const lstr_t& path) const;

    bool operator==(const gost_signature_t& other) const noexcept;
    bool operator!=(const gost_signature_t& other) const noexcept { return !(*this == other); }
    bool operator<(const gost_signature_t& other) const noexcept;

    void clear();

    const std::string& identifier() const noexcept { return uuid_; }
    void set_identifier(const std::string& id) { uuid_ = id; }
    kind_t kind() const noexcept { return kind_; }
    EC_KEY* ec_key() const noexcept { return key_; }
    const std::uint32_t* x() const noexcept { return x_; }
    const std::uint32_t* y() const noexcept { return y_; }
    const std::uint32_t* private_words() const noexcept { return d_; }
    const std::uint32_t* digest() const noexcept { return digest_; }
    const std::uint32_t* r() const noexcept { return r_; }
    const std::uint32_t* s() const noexcept { return s_; }

    // Builds the OpenSSL key (group, and from the words when `from_words`).
    void make_ec(bool from_words);

private:
    EC_KEY* key_ = nullptr;
    std::string uuid_;
    std::uint32_t d_[8] = {};
    std::uint32_t x_[8] = {};
    std::uint32_t y_[8] = {};
    std::uint32_t digest_[8] = {};
    std::uint32_t r_[8] = {};
    std::uint32_t s_[8] = {};
    kind_t kind_ = kind_unset;
};

// Draws a 32-byte key into `key` and returns its envelope (size in `size`),
// sealed to the recipient, with the HMAC of the key when `mac` is given.
std::shared_ptr<unsigned char> encrypt_key(const gost_signature_t& recipient, unsigned char key[32], std::size_t& size,
                                           if_hmac_t* mac);
// Opens an envelope with the own key into `key`.
void decrypt_key(const gost_signature_t& own, const void* envelope, std::size_t size, unsigned char key[32],
                 if_hmac_t* mac);

// Seals a whole message to the recipient / opens one with the own key.
std::shared_ptr<unsigned char> encrypt_message(const gost_signature_t& recipient, const void* bytes, std::size_t length,
                                               std::size_t& size);
std::shared_ptr<unsigned char> decrypt_message(const gost_signature_t& own, const void* envelope, std::size_t size,
                                               std::size_t& length);

// Whether the environment switch ZLVSRD_DEBUG_GOST_SIGNATURE is on.
bool debug_signature() noexcept;
// Whether ZLVSRD_DEBUG_GOST_EXCHANGE is on.
bool debug_exchange() noexcept;

} // namespace runtime::security
