// OpenSSL glue of the runtime core: random numbers and error-queue texts.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/base.hpp"
#include "runtime/clock.hpp"
#include "runtime/ssl.hpp"

namespace runtime::ssl {

namespace {

// Profiling counters of seeding and drawing (time in ticks, calls).
std::uint64_t seed_time = 0, seed_calls = 0;
std::uint64_t draw_time = 0, draw_calls = 0;

// Each thread mixes in its own seed on its first draw, then skips the work.
thread_local bool thread_seeded = false;

// Mixes a stamp of this process and thread, then up to 256 bytes of
// /dev/urandom, into the generator; once per thread.
void seed_thread() noexcept {
  if (thread_seeded) return;
  cpu_time_probe_t probe(&seed_time);
  if (probe.armed) atomic_inc(seed_calls);
  // The process and thread numbers and the time make the stamp differ between threads, even when
  // /dev/urandom cannot be opened.
  const std::uint32_t stamp[4] = {
      static_cast<std::uint32_t>(mix64(utilities::sysids::pid())),
      static_cast<std::uint32_t>(mix64(utilities::sysids::tid())),
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(runtime::now())),
      static_cast<std::uint32_t>(seed_calls)};
  RAND_seed(stamp, sizeof stamp);
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char bytes[256];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    // A short read counts for what it brought: 40 bytes read mix in 40, and a failed read mixes in
    // none.
    if (n > 0) RAND_seed(bytes, static_cast<int>(n));
  }
  // Set even if the device gave nothing, so the thread does not try again.
  thread_seeded = true;
  cpu_time_scope_end(probe);
}

}  // namespace

bool random_bytes(void* buffer, std::size_t count) noexcept {
  seed_thread();
  cpu_time_probe_t probe(&draw_time);
  if (probe.armed) atomic_inc(draw_calls);
  bool ok = true;
  auto* p = static_cast<unsigned char*>(buffer);
  // RAND_bytes takes an int count.
  while (count > 0) {
    // Requests above 1 GiB are split: 2.5 GiB takes two chunks of 1 GiB and one of 0.5 GiB.
    const int chunk = count > (1u << 30) ? (1 << 30) : static_cast<int>(count);
    if (RAND_bytes(p, chunk) != 1) {
      // After a failure the rest of the buffer is left unfilled, so the caller must not use it
      // when the result is false.
      ok = false;
      break;
    }
    p += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
  cpu_time_scope_end(probe);
  return ok;
}

std::uint32_t random_u32() noexcept {
  std::uint32_t value = 0;
  random_bytes(&value, sizeof value);
  return value;
}

std::string& error_text(std::string& out) {
  out.clear();
  bool first = true;
  // ERR_get_error removes the oldest entry of this thread's queue, so the texts come oldest first
  // and a second call does not see them again.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    if (!first) out.append(" because of ");
    first = false;
    const char* reason = ERR_reason_error_string(code);
    out.append(reason && *reason ? reason : "unknown error");
    char number[32];
    std::snprintf(number, sizeof number, " (error 0x%08lx (", code);
    out.append(number);
    const char* library = ERR_lib_error_string(code);
    out.append(library && *library ? library : "unknown-lib");
    out.append("))");
  }
  ERR_clear_error();
  if (out.empty()) out.assign("unknown error");
  return out;
}

std::string error_text() {
  std::string out;
  error_text(out);
  return out;
}

}  // namespace runtime::ssl
