// Small helpers shared by the cryptography's sources: byte orders, the
// scope end of profiling probes, operation counters and stream feeding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/sys/base.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace runtime::crypto {

inline std::uint32_t get_le32(const void* bytes) noexcept
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void put_le32(void* bytes, std::uint32_t v) noexcept
{
    auto* p = static_cast<unsigned char*>(bytes);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline std::uint32_t get_be32(const void* bytes) noexcept
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
        static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

inline void put_be32(void* bytes, std::uint32_t v) noexcept
{
    auto* p = static_cast<unsigned char*>(bytes);
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The counters of one profiled operation.
struct op_counters_t {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
    std::uint64_t time = 0;
};

// A probe on an operation's counters that ends on every exit path; when
// armed it counts one call and `length` bytes.
class counted_probe_t {
public:
    counted_probe_t(op_counters_t& counters, std::uint64_t length) noexcept : probe_(&counters.time)
    {
        if (probe_.armed) {
            atomic_inc(counters.calls);
            __atomic_add_fetch(&counters.bytes, length, __ATOMIC_SEQ_CST);
        }
    }
    ~counted_probe_t() { cpu_time_scope_end(probe_); }
    counted_probe_t(const counted_probe_t&) = delete;
    counted_probe_t& operator=(const counted_probe_t&) = delete;

private:
    cpu_time_probe_t probe_;
};

using raise_function_t = void (*)(const char* fmt, ...);

// Feeds a stream cipher in pieces of at most 2^31 - 1 bytes; each piece must
// yield as many bytes as it takes.  Failures raise through `raise` with
// "unable to %s data block" / "invalid %sed data block length".
void stream_update(EVP_CIPHER_CTX* context, const void* input, void* output, std::size_t length, bool encrypt,
                   raise_function_t raise);

} // namespace runtime::crypto
