// The runtime's OpenSSL glue used by the core: random numbers and error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace runtime::ssl {

// Fills the buffer from OpenSSL's generator (each thread seeds it once with a
// stamp and bytes of /dev/urandom); true only when OpenSSL reports success.
bool random_bytes(void* buffer, std::size_t count) noexcept;

// Four random bytes as an unsigned 32-bit value; a failed draw is not reported.
std::uint32_t random_u32() noexcept;

// x ^ x<<7 ^ x<<17 ^ x<<21 ^ x<<27.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  return x ^ (x << 7) ^ (x << 17) ^ (x << 21) ^ (x << 27);
}

// Replaces `out` with the texts of the calling thread's OpenSSL error queue,
// one per queued error, joined by " because of ", and empties the queue;
// "unknown error" when the queue is empty.  Returns `out`.
std::string& error_text(std::string& out);
std::string error_text();

}  // namespace runtime::ssl
