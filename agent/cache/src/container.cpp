#include <ov/cache/container.hpp>

#include <cstring>
#include <string>

#include <openssl/rand.h>

#include <cache.pb.h>

#include "cache_log.hpp"

namespace ov::cache {

namespace {

// The IV buffer of files sealed before every save carried its own nonce.
constexpr unsigned char fixed_iv[gcm_iv_buffer_size] = {0x5a, 0x1c, 0x93, 0x27, 0xe4, 0x6b, 0x0d, 0xb8,
                                                         0x71, 0xc2, 0x3f, 0x96, 0x48, 0xad, 0x15, 0xe0};

}  // namespace

bool container_t::read(const store_key_t& key, const void* data, unsigned long size, const bytes_callback_t& callback) {
    Container container;
    if (size > 0x7fffffffUL || !container.ParseFromArray(data, int(size)) || container.version() != 1 ||
        !container.has_metadata() || !container.has_payload()) {
        detail::log(SX_LOG_ERROR, "Cannot read container: corrupted data");
        return false;
    }
    Metadata metadata;
    if (!metadata.ParseFromString(container.metadata()) || metadata.version() != 1 ||
        (metadata.has_nonce() && metadata.nonce().size() != gcm_nonce_size)) {
        detail::log(SX_LOG_ERROR, "Cannot read container metadata: corrupted data");
        return false;
    }
    unsigned char iv[gcm_iv_buffer_size];
    std::memcpy(iv, fixed_iv, sizeof iv);
    if (metadata.has_nonce()) std::memcpy(iv, metadata.nonce().data(), gcm_nonce_size);
    const std::string& ad = container.metadata();
    const std::string& payload = container.payload();
    if (!gcm_open(key.bytes.data(), iv, ad.data(), ad.size(), payload.data(), payload.size(), callback)) {
        detail::log(SX_LOG_ERROR, "Cannot read container payload: corrupted data");
        return false;
    }
    return true;
}

bool container_t::write(const store_key_t& key, const void* data, unsigned long size, const bytes_callback_t& callback) {
    unsigned char iv[gcm_iv_buffer_size] = {};
    if (RAND_bytes(iv, int(gcm_nonce_size)) != 1) return false;
    Metadata metadata;
    metadata.set_version(1);
    metadata.set_nonce(iv, gcm_nonce_size);
    Container container;
    container.set_version(1);
    if (!metadata.SerializeToString(container.mutable_metadata())) return false;
    const std::string& ad = container.metadata();
    bool sealed = gcm_seal(key.bytes.data(), iv, ad.data(), ad.size(), data, size,
                           [&](const void* bytes, unsigned long length) {
                               container.set_payload(static_cast<const char*>(bytes), length);
                           });
    if (!sealed || !container.IsInitialized()) return false;
    std::string out;
    out.resize(container.ByteSizeLong());
    if (!container.SerializeToArray(out.data(), int(out.size()))) return false;
    callback(out.data(), out.size());
    return true;
}

}  // namespace ov::cache
