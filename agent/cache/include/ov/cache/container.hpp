#pragma once
// The envelope of the sealed state file: a Container whose payload is the AES-256-GCM sealed
// data with the serialised Metadata as associated data.
#include <array>

#include <ov/cache/crypto.hpp>

namespace ov::cache {

// The installation's store key.
struct store_key_t {
    std::array<unsigned char, gcm_key_size> bytes{};
};

class container_t {
public:
    // Parses and checks the container and its metadata, opens the payload and hands the
    // plaintext to the callback; true only then. Failures are logged at error level.
    static bool read(const store_key_t& key, const void* data, unsigned long size, const bytes_callback_t& callback);
    // Seals the bytes under a fresh nonce and hands the container's serialisation to the callback.
    static bool write(const store_key_t& key, const void* data, unsigned long size, const bytes_callback_t& callback);
};

}  // namespace ov::cache
