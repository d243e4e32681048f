#include <ov/cache/container.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/rand.h>

#include <cache.pb.h>

#include "cache_log.hpp"

namespace ov::cache {

namespace {

// The IV buffer of files sealed before every save carried its own nonce.
constexpr unsigned char fixed_iv[gcm_iv_buffer_size] = {0x5a, 0x1c, 0x93, 0x27, 0xe4, 0x6b, 0x0d, 0xb8,
                                                        0x71, 0xc2, 0x3f, 0x96, 0x48, 0xad, 0x15, 0xe0};

void append_varint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

} // namespace

bool container_t::read(const store_key_t& key, const void* data, unsigned long size, const bytes_callback_t& callback)
{
    Container container;
    if (size > 0x7fffffffUL || !container.ParseFromArray(data, int(size)) || container.version() != 1 ||
        !container.has_metadata() || !container.has_payload()) {
        detail::log_line(SX_LOG_ERROR, "Cannot read container: corrupted data");
        return false;
    }
    Metadata metadata;
    if (!metadata.ParseFromString(container.metadata()) || metadata.version() != 1 ||
        (metadata.has_nonce() && metadata.nonce().size() != gcm_nonce_size)) {
        detail::log_line(SX_LOG_ERROR, "Cannot read container metadata: corrupted data");
        return false;
    }
    unsigned char iv[gcm_iv_buffer_size];
    std::memcpy(iv, fixed_iv, sizeof iv);
    if (metadata.has_nonce())
        std::memcpy(iv, metadata.nonce().data(), gcm_nonce_size);
    const std::string& ad = container.metadata();
    const std::string& payload = container.payload();
    if (!gcm_open(key.bytes.data(), iv, ad.data(), ad.size(), payload.data(), payload.size(), callback)) {
        detail::log_line(SX_LOG_ERROR, "Cannot read container payload: corrupted data");
        return false;
    }
    return true;
}

bool container_t::write(const store_key_t& key, const void* data, unsigned long size, const bytes_callback_t& callback)
{
    return write_in_place(
        key, size,
        [&](void* plain) {
            if (size > 0)
                std::memcpy(plain, data, size);
            return true;
        },
        callback);
}

bool container_t::write_in_place(const store_key_t& key, unsigned long size, const fill_t& fill,
                                 const bytes_callback_t& callback)
{
    unsigned char iv[gcm_iv_buffer_size] = {};
    if (RAND_bytes(iv, int(gcm_nonce_size)) != 1)
        return false;
    Metadata metadata;
    metadata.set_version(1);
    metadata.set_nonce(iv, gcm_nonce_size);
    std::string ad;
    if (!metadata.SerializeToString(&ad))
        return false;
    if (size > 0x7fffffffUL - gcm_tag_size)
        return false;
    // The Container's serialisation laid out by hand, fields in number order as protobuf writes
    // them: version (1), metadata (2), then the payload's key and length (3) with the payload
    // itself, sealed in place, at the end.
    std::string head;
    head += '\x08';
    append_varint(head, 1);
    head += '\x12';
    append_varint(head, ad.size());
    head += ad;
    head += '\x1a';
    append_varint(head, size + gcm_tag_size);
    const std::size_t length = head.size() + size + gcm_tag_size;
    const std::unique_ptr<char[]> out(new char[length]);
    char* const payload = out.get() + head.size();
    std::memcpy(out.get(), head.data(), head.size());
    if (!fill(payload))
        return false;
    if (!gcm_seal_in_place(key.bytes.data(), iv, ad.data(), ad.size(), payload, size))
        return false;
    callback(out.get(), length);
    return true;
}

} // namespace ov::cache
