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
    // The same with the payload opened where it is in `data`, which is left overwritten.
    static bool read_in_place(const store_key_t& key, void* data, unsigned long size, const bytes_callback_t& callback);
    // Seals the bytes under a fresh nonce and hands the container's serialisation to the callback.
    static bool write(const store_key_t& key, const void* data, unsigned long size, const bytes_callback_t& callback);
    // Writes the `size` bytes of plaintext where they go in the container (false: failed).
    using fill_t = std::function<bool(void* plain)>;
    // The same with the plaintext written by `fill` straight into the container's one buffer and
    // sealed there: no other copy of the payload is made.
    static bool write_in_place(const store_key_t& key, unsigned long size, const fill_t& fill,
                               const bytes_callback_t& callback);
    // Takes the next bytes of plaintext; false: the sealing failed or they go past the size.
    using put_t = std::function<bool(const void* data, unsigned long size)>;
    // Hands the plaintext to `put` in pieces, in order (false: failed).
    using produce_t = std::function<bool(const put_t& put)>;
    // Takes the next bytes of the container; called any number of times.
    using write_t = std::function<void(const void* data, unsigned long size)>;
    // The same container as write_in_place, with the plaintext made in pieces by `produce`, each
    // sealed as it comes, and the container's bytes handed to `write` in pieces, in order: no
    // copy of the whole payload is made. False when sealing fails or the pieces do not come to
    // `size` bytes; `write` may then have had part of the container.
    static bool write_pieces(const store_key_t& key, unsigned long size, const produce_t& produce,
                             const write_t& write);
    // The size of write_pieces' pieces for a plaintext of `size` bytes: at most 64 KiB (below
    // malloc's threshold for a mapping of its own, so the buffer of one save is the heap's to
    // reuse for the next) and never larger than the plaintext; at least one byte.
    static constexpr unsigned long piece_size(unsigned long size) noexcept
    {
        constexpr unsigned long most = 64 * 1024;
        return size == 0 ? 1 : (size < most ? size : most);
    }
};

} // namespace ov::cache
