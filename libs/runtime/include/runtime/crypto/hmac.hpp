// Keyed MACs (HMAC) over OpenSSL's EVP_MAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/crypto/hash.hpp"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace runtime {

// An HMAC object: holds its key from construction and computes any number of
// independent MACs.  Lengths of all ones mean NUL-terminated texts.
class if_hmac_t : public hash::if_digest_t {
public:
    ~if_hmac_t() override;
    if_hmac_t(const if_hmac_t&) = delete;
    if_hmac_t& operator=(const if_hmac_t&) = delete;

    if_hmac_t& compute(const void* message, std::size_t length);
    void update(const void* message, std::size_t length);
    void final();

    const char* hex_digest() const override;
    const unsigned char* raw_digest() const override { return mac_; }
    unsigned int digest_length() const override { return static_cast<unsigned int>(length_); }
    const char* name() const override { return name_; }
    std::vector<unsigned char> copy_raw_digest() const override;
    void copy_raw_digest(unsigned char* buffer, size_t size) const override;
    // The MAC size of the algorithm (known before the first compute).
    std::size_t mac_size() const noexcept;

protected:
    if_hmac_t(const char* digest_name, const void* key, std::size_t key_length, hash::counters_t* counters);

private:
    void reinit();
    const char* name_;
    EVP_MAC_CTX* context_ = nullptr;
    std::size_t length_ = 0;
    unsigned char mac_[64] = {};
    mutable char hex_[129] = {};
    bool started_ = false;
    hash::counters_t* counters_;
};

class hmac_md5_t : public if_hmac_t {
public:
    hmac_md5_t(const void* key, std::size_t key_length);
};

class hmac_sha256_t : public if_hmac_t {
public:
    hmac_sha256_t(const void* key, std::size_t key_length);
};

// Lower-case hex HMAC-SHA-256 of the text under the key; the text itself when
// the key is empty.
std::string hmac_sha256_hex(const std::string& text, const std::string& key);

} // namespace runtime
