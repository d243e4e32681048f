// Settings and statistics of the compression wrappers.
#include "runtime/compress_settings.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/gzip_io.hpp"
#include "runtime/numbers.hpp"

namespace runtime::compress {

counters_t lzma_decoding;
counters_t lzma_encoding;
counters_t brotli_decoding;
counters_t brotli_encoding;
counters_t inflating;
counters_t deflating;

namespace {

// Presence alone counts: a variable set to 0 or to nothing still switches the flag on.
// secure_getenv hides the environment from a set-uid program.
bool flag(const char* name) noexcept { return ::secure_getenv(name) != nullptr; }

// Unset, empty or digitless text gives the fallback, and a value above max is lowered to it: with
// a max of 15, "20" gives 15 and "9x" gives 9.
int number(const char* name, int fallback, int max) noexcept {
    const char* text = ::secure_getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text) return fallback;
    const int value = static_cast<int>(v);
    return value > max ? max : value;
}

settings_t current;
std::once_flag once;

void load() noexcept { current = read_settings(); }

}  // namespace

settings_t read_settings() noexcept {
    settings_t s;
    s.debug_zstream = flag("ZLVSRD_DEBUG_ZSTREAM");
    s.debug_zlib_memory = flag("ZLVSRD_DEBUG_ZLIB_MEMORY");
    s.zlib_window_bits = number("ZLVSRD_ZLIB_WINDOW_SIZE", 15, 15);
    s.zlib_memory_level = number("ZLVSRD_ZLIB_MEMORY_LEVEL", 7, 9);
    s.brotli_memory_debug = flag("ZLVSRD_BROTLI_MEMORY_DEBUG");
    s.zlvarfs_debug = flag("ZLVSRD_ZLVARFS_DEBUG");
    return s;
}

void setup_settings() noexcept {
    std::call_once(once, load);
    // Rotated log files are compressed through the gzip layer.
    install_log_gzip();
}

// The environment is read once, by whichever thread comes first; later changes to the variables do
// not show in the settings handed out.
const settings_t& settings() noexcept {
    std::call_once(once, load);
    return current;
}

std::string address_text(const void* address) {
    // "0x", 16 digits and the closing zero byte take 19 of the 24 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

std::string grouped_text(std::uint64_t value) { return runtime::to_grouped_string(value, 11, ' '); }

std::uint64_t usable_size(void* block) noexcept {
    if (!block) return 0;
    const std::size_t u = runtime::mem::usable_size(block);
    // A size of 0 from the first source counts as no answer, and the C library is asked instead.
    return u ? u : ::malloc_usable_size(block);
}

}  // namespace runtime::compress
