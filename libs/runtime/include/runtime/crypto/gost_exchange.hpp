// The client side of the key exchange with the central server: a 32-byte
// stream key sealed to the server's public key, and the opening of the
// server's messages enciphered with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/crypto/gost_key.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime {
class if_hmac_t;
}

namespace runtime::security {

namespace signature {
struct stream_key_t {
    unsigned char bytes[32] = {};
    ~stream_key_t();
};
} // namespace signature

namespace exchange {

class client {
public:
    // Draws the stream key and seals it to the server's key (with the key's
    // HMAC when `mac` is given).
    client(const gost_signature_t& server_key, std::shared_ptr<if_hmac_t> mac);

    const std::shared_ptr<signature::stream_key_t>& stream_key() const noexcept { return key_; }
    const std::shared_ptr<unsigned char>& envelope() const noexcept { return envelope_; }
    std::uint64_t envelope_size() const noexcept { return size_; }
    const std::shared_ptr<if_hmac_t>& mac() const noexcept { return mac_; }

private:
    std::shared_ptr<signature::stream_key_t> key_;
    std::shared_ptr<unsigned char> envelope_;
    std::uint64_t size_ = 0;
    std::shared_ptr<if_hmac_t> mac_;
};

// The opening side: the stream key from a client's envelope.
class server {
public:
    server(const gost_signature_t& own_key, const void* envelope, std::size_t size, std::shared_ptr<if_hmac_t> mac);
    const std::shared_ptr<signature::stream_key_t>& stream_key() const noexcept { return key_; }
    const std::shared_ptr<if_hmac_t>& mac() const noexcept { return mac_; }

private:
    std::shared_ptr<signature::stream_key_t> key_;
    std::shared_ptr<if_hmac_t> mac_;
};

// Opens a peer message (IV0, IV1 big-endian, ciphertext, MAC); consumes the
// whole text reference and returns the plain bytes (length, array).
std::pair<std::size_t, std::shared_ptr<unsigned char>> verify_hmac(const client& c, lstr_t& message);

// Seals a message for the client (IV0, IV1, ciphertext, MAC of the plain text).
std::pair<std::size_t, std::shared_ptr<unsigned char>> encrypt(const server& s, const lstr_t& message);

} // namespace exchange
} // namespace runtime::security
