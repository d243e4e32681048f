// Settings and statistics shared by the compression wrappers (LZMA, Brotli,
// zlib), the gzip file layer and the archive format.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/sys/base.hpp"

namespace runtime::compress {

struct settings_t {
    int zlib_window_bits = 15;        // ZLVSRD_ZLIB_WINDOW_SIZE, above 15 taken as 15
    int zlib_memory_level = 7;        // ZLVSRD_ZLIB_MEMORY_LEVEL, above 9 taken as 9
    bool debug_zstream = false;       // ZLVSRD_DEBUG_ZSTREAM
    bool debug_zlib_memory = false;   // ZLVSRD_DEBUG_ZLIB_MEMORY
    bool brotli_memory_debug = false; // ZLVSRD_BROTLI_MEMORY_DEBUG
    bool zlvarfs_debug = false;       // ZLVSRD_ZLVARFS_DEBUG
};

// The process-wide settings, read from the environment once (by
// setup_settings at start-up, or else at the first call) and never changed
// afterwards.  setup_settings also installs the gzip operations with which
// the file log target compresses rotated files.
const settings_t& settings() noexcept;
void setup_settings() noexcept;
// Reads the switches from the environment into a settings record.
settings_t read_settings() noexcept;

// One set of statistics counters: CPU time in ticks, bytes in and out.  They
// are added to only while runtime profiling is on.
struct counters_t {
    std::uint64_t cpu = 0;
    std::uint64_t in = 0;
    std::uint64_t out = 0;
};
extern counters_t lzma_decoding;
extern counters_t lzma_encoding;
extern counters_t brotli_decoding;
extern counters_t brotli_encoding;
extern counters_t inflating;
extern counters_t deflating;

// Times a section for one counter set (runtime::cpu_time_probe_t) and counts
// its bytes while profiling is on.
class probe_t {
public:
    explicit probe_t(counters_t& counters) noexcept : counters_(counters), probe_(&counters.cpu) {}
    ~probe_t() { runtime::cpu_time_scope_end(probe_); }
    probe_t(const probe_t&) = delete;
    probe_t& operator=(const probe_t&) = delete;
    bool active() const noexcept { return probe_.armed; }
    void add(std::uint64_t in, std::uint64_t out) noexcept
    {
        if (in)
            runtime::atomic_add(counters_.in, in);
        if (out)
            runtime::atomic_add(counters_.out, out);
    }

private:
    counters_t& counters_;
    runtime::cpu_time_probe_t probe_;
};

// Helpers of the memory traces: "0x" and 16 upper-case hex digits; a number
// grouped by three digits with "'" and left-padded with blanks to 11 places.
std::string address_text(const void* address);
std::string grouped_text(std::uint64_t value);
// Usable size of a block from malloc (0 for null).
std::uint64_t usable_size(void* block) noexcept;

} // namespace runtime::compress
