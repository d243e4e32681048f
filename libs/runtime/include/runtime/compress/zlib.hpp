// zlib behind the runtime's conventions: a z_stream with counting
// allocation callbacks, single inflate and deflate steps with statistics, the
// translation of zlib result codes into exceptions and a whole-buffer
// inflater.
#pragma once

#include <zlib.h>
// zlib.h spells zlibVersion() as the macro zlib_version, which would hide
// runtime::zlib_version; use zlibVersion() or ZLIB_VERSION directly.
#undef zlib_version

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime {

// Memory taken by one stream's zlib state; zlib's opaque pointer.
struct zlib_accounting_t {
    std::uint64_t now = 0;
    std::uint64_t peak = 0;
};

// The zlib stream record itself (zlib functions take it directly), followed
// by the runtime's own fields.
struct z_stream_t : z_stream {
    zlib_accounting_t* accounting = nullptr; // also zlib's opaque pointer
    std::uint32_t position_base = 0;         // avail_in at the start of the operation
    bool deflating = false;
    const char* name = "inflate"; // "deflate" or "inflate", used in error texts

    z_stream_t() noexcept : z_stream() {}
    z_stream_t(const z_stream_t&) = delete;
    z_stream_t& operator=(const z_stream_t&) = delete;

    // zstream_init, then deflateInit2 (level 9, window bits and memory level
    // of the settings) or inflateInit2 (window bits of the settings).
    void init(bool deflate_stream);
    // One zlib step; zlib's result unchanged.
    int inflate(int flush);
    int deflate(int flush);
    // deflateEnd or inflateEnd by the direction, then release.
    void end();
    // Writes the memory report and frees the accounting record.
    void release();
    // deflatePending.
    int pending(unsigned* bytes, int* bits);

    // Returns on Z_OK, raises the exception of the code otherwise.  The text
    // names the operation and carries the zlib message and the position
    // (position base - avail_in) when there are any.
    static void check(int code, const char* name, const char* message, std::uint32_t position_base,
                      std::uint32_t avail_in);

    // The inflated content of a whole zlib stream.  A stream that ends early
    // or stops making progress is an error.  The content is inflated straight
    // into the result, sized by the content's size when it is known
    // (size_hint, not 0), and grown should the stream hold more.
    static std::string unpack(const lstr_t& data, std::size_t size_hint = 0);
};

// Prepares a stream for the caller's own deflateInit/inflateInit: accounting
// record, allocation callbacks, empty buffers.  Returns the record.
zlib_accounting_t* zstream_init(z_stream_t& stream);

// zlib's allocation callbacks; `opaque` is the accounting record.
void* zlib_alloc_traced(void* opaque, unsigned items, unsigned size);
void zlib_free_traced(void* opaque, void* block);
// "maxmem" line of a stream's accounting record (memory debugging only).
void zlib_memory_report(const zlib_accounting_t* accounting);

const char* zlib_version();
// The code's text followed by " (zlib error code N)".
std::string zlib_error_text(int code);

} // namespace runtime
