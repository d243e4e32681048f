// Settings and statistics of the compression wrappers.
#include "runtime/compress/compress_settings.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/compress/gzip_io.hpp"
#include "runtime/sys/env.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime::compress {

counters_t lzma_decoding;
counters_t lzma_encoding;
counters_t brotli_decoding;
counters_t brotli_encoding;
counters_t inflating;
counters_t deflating;

namespace {

settings_t current;
std::once_flag once;

void load() noexcept { current = read_settings(); }

} // namespace

settings_t read_settings() noexcept
{
    settings_t s;
    // The switches were read once by the start-up, with its number forms
    // ("10K") and its trace.
    const runtime::switches_t& sw = runtime::switches();
    s.debug_zstream = sw.debug_zstream;
    s.debug_zlib_memory = sw.debug_zlib_memory;
    s.zlib_window_bits = sw.zlib_window_size;
    s.zlib_memory_level = sw.zlib_memory_level;
    s.brotli_memory_debug = sw.brotli_memory_debug;
    s.zlvarfs_debug = sw.zlvarfs_debug;
    return s;
}

void setup_settings() noexcept
{
    std::call_once(once, load);
    // Rotated log files are compressed through the gzip layer.
    install_log_gzip();
}

const settings_t& settings() noexcept
{
    std::call_once(once, load);
    return current;
}

std::string address_text(const void* address)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

std::string grouped_text(std::uint64_t value) { return runtime::to_grouped_string(value, 11, ' '); }

std::uint64_t usable_size(void* block) noexcept
{
    if (!block)
        return 0;
    const std::size_t u = runtime::mem::usable_size(block);
    return u ? u : ::malloc_usable_size(block);
}

} // namespace runtime::compress
