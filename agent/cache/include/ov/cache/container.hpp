#pragma once
// The envelope of the sealed state file: a Container whose payload is the AES-256-GCM sealed
// data with the serialised Metadata as associated data.
#include <array>
#include <functional>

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
    // Writes the `size` bytes of plaintext where they go in the container (false: failed).
    using fill_t = std::function<bool(void* plain)>;
    // The same with the plaintext written by `fill` straight into the container's one buffer and
    // sealed there: no other copy of the payload is made.
    static bool write_in_place(const store_key_t& key, unsigned long size, const fill_t& fill,
                               const bytes_callback_t& callback);
};

} // namespace ov::cache
