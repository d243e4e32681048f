// zlib streams with counting allocation, result checks and a whole-buffer inflater.
#include "runtime/compress/zlib.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "runtime/compress/compress_settings.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/format.hpp"

namespace runtime {

namespace {
namespace lg = runtime::logging;
constexpr std::size_t unpack_buffer_size = 131072;
} // namespace

// Points zlib's allocator hooks at a fresh accounting block through opaque. It must run before the
// zlib init call, which already allocates through the hooks. The old accounting pointer is
// overwritten, so a stream that still holds one has to be released first.
zlib_accounting_t* zstream_init(z_stream_t& s)
{
    s.accounting = new zlib_accounting_t();
    s.opaque = s.accounting;
    s.zalloc = &zlib_alloc_traced;
    s.zfree = &zlib_free_traced;
    s.next_in = nullptr;
    s.avail_in = 0;
    s.next_out = nullptr;
    s.avail_out = 0;
    return s.accounting;
}

void* zlib_alloc_traced(void* opaque, unsigned items, unsigned size)
{
    // Multiplied in 64 bits because 65536 items of 65536 bytes make 4294967296, which a 32-bit
    // product would wrap to 0. The test below refuses it, and zlib takes the null return as out of
    // memory.
    const std::uint64_t bytes = static_cast<std::uint64_t>(items) * size;
    if (bytes > 0xFFFFFFFFull)
        return nullptr;
    void* block = std::malloc(static_cast<std::size_t>(bytes));
    if (block && opaque && compress::settings().debug_zlib_memory) {
        auto* acc = static_cast<zlib_accounting_t*>(opaque);
        // Counts what the heap set aside, not the bytes asked for. The free hook is given no size,
        // so both hooks ask the heap about the pointer and their figures cancel out.
        const std::uint64_t u = compress::usable_size(block);
        if (auto key = lg::is_enabled(lg::subsystems::zlib, lg::levels::debug))
            lg::print(key, "%s allc %s %sB", compress::address_text(acc).c_str(), compress::address_text(block).c_str(),
                      compress::grouped_text(u).c_str());
        acc->now += u;
        acc->peak = std::max(acc->peak, acc->now);
    }
    return block;
}

void zlib_free_traced(void* opaque, void* block)
{
    if (block && opaque && compress::settings().debug_zlib_memory) {
        auto* acc = static_cast<zlib_accounting_t*>(opaque);
        // Has to be read before std::free, after which the block can no longer be asked for its
        // size.
        const std::uint64_t u = compress::usable_size(block);
        if (auto key = lg::is_enabled(lg::subsystems::zlib, lg::levels::debug))
            lg::print(key, "%s free %s %sB", compress::address_text(acc).c_str(), compress::address_text(block).c_str(),
                      compress::grouped_text(u).c_str());
        acc->now -= u;
    }
    std::free(block);
}

// z_stream_t::release calls this once zlib has ended the stream or failed to start it, so a "now"
// above 0 there points to blocks zlib did not give back.
void zlib_memory_report(const zlib_accounting_t* acc)
{
    if (!acc || !compress::settings().debug_zlib_memory)
        return;
    if (auto key = lg::is_enabled(lg::subsystems::zlib, lg::levels::error))
        lg::print(key, "%s maxmem %sB (%sB now)", compress::address_text(acc).c_str(),
                  compress::grouped_text(acc->peak).c_str(), compress::grouped_text(acc->now).c_str());
}

// Remembers the direction, by which end() later picks the matching zlib call. If zlib refuses, the
// accounting block is released before the exception leaves, so a failed init needs no end().
void z_stream_t::init(bool deflate_stream)
{
    zstream_init(*this);
    deflating = deflate_stream;
    name = deflate_stream ? "deflate" : "inflate";
    position_base = 0;
    const auto& set = compress::settings();
    // The size passed is that of zlib's own z_stream, not of this type: zlib compares it with the
    // size it was built with and answers Z_VERSION_ERROR on a difference.
    const int rc = deflate_stream
        ? ::deflateInit2_(this, 9, Z_DEFLATED, set.zlib_window_bits, set.zlib_memory_level, Z_DEFAULT_STRATEGY,
                          ZLIB_VERSION, static_cast<int>(sizeof(z_stream)))
        : ::inflateInit2_(this, set.zlib_window_bits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    try {
        check(rc, name, msg, position_base, avail_in);
    } catch (...) {
        release();
        throw;
    }
}

// Books the bytes taken and made, seen as the fall of avail_in and avail_out: 100 before and 30
// after count as 70. The return code is passed on, and the caller decides what is an error.
int z_stream_t::inflate(int flush)
{
    compress::probe_t probe(compress::inflating);
    const uInt in0 = avail_in, out0 = avail_out;
    const int rc = ::inflate(this, flush);
    if (probe.active())
        probe.add(in0 - avail_in, out0 - avail_out);
    return rc;
}

int z_stream_t::deflate(int flush)
{
    compress::probe_t probe(compress::deflating);
    const uInt in0 = avail_in, out0 = avail_out;
    const int rc = ::deflate(this, flush);
    if (probe.active())
        probe.add(in0 - avail_in, out0 - avail_out);
    return rc;
}

void z_stream_t::end()
{
    // zlib frees its state through the hooks, which can still write to the accounting block, so
    // release() has to come after this call.
    if (deflating)
        ::deflateEnd(this);
    else
        ::inflateEnd(this);
    release();
}

void z_stream_t::release()
{
    if (!accounting)
        return;
    zlib_memory_report(accounting);
    delete accounting;
    // Cleared so that a second release does nothing.
    accounting = nullptr;
    opaque = nullptr;
}

int z_stream_t::pending(unsigned* bytes, int* bits) { return ::deflatePending(this, bytes, bits); }

// Turns a zlib code into an exception; only Z_OK returns. Z_STREAM_END raises too, so a caller for
// whom the end is a success has to handle it first, as unpack() does.
void z_stream_t::check(int code, const char* name, const char* message, std::uint32_t position_base,
                       std::uint32_t avail_in)
{
    if (code != Z_OK && compress::settings().debug_zstream) {
        if (auto key = lg::is_enabled(lg::subsystems::zlib, lg::levels::debug3))
            lg::print(key, "Compressor: Generate exception");
    }
    std::string suffix;
    const char* separator = " (";
    // Builds the tail of the message: the text "bad" at position 60 gives " (bad, position #60)",
    // and no text gives " (position #60)".
    if (message) {
        suffix = " (";
        suffix += message;
        separator = ", ";
    }
    // Offset of the first input byte not yet read: a base of 100 with 40 bytes left gives 60.
    // Offsets from 2147483648 up turn negative here and are left out of the message.
    const std::int32_t position = static_cast<std::int32_t>(position_base - avail_in);
    if (position >= 0) {
        suffix += separator;
        suffix += "position #";
        suffix += std::to_string(position);
    }
    if (!suffix.empty())
        suffix += ")";
    const char* s = suffix.c_str();
    namespace en = exceptions_namespace;
    // The cases have no break and rely on the raise functions not returning.
    switch (code) {
    case Z_OK:
        return;
    case Z_VERSION_ERROR:
        en::raise_BUG_exception("%s invalid library version%s", name, s);
    case Z_BUF_ERROR:
        en::raise_compress_exception("no %s progress is possible%s", name, s);
    case Z_MEM_ERROR:
        en::raise_compress_exception("no enough memory for %s init%s", name, s);
    case Z_DATA_ERROR:
        en::raise_zstream_error_exception("%s data stream error%s", name, s);
    case Z_STREAM_ERROR:
        en::raise_zstream_error_exception("%s stream state is inconsistent%s", name, s);
    case Z_ERRNO: {
        const std::string text = runtime::errno_text(errno);
        en::raise_compress_exception("%s filesystem error%s, %s", name, s, text.c_str());
    }
    case Z_STREAM_END:
        en::raise_zstream_error_exception("%s stream end%s", name, s);
    case Z_NEED_DICT:
        en::raise_zstream_error_exception("%s stream needs dictionary%s", name, s);
    default:
        en::raise_zstream_error_exception("unknown %s init return code %d%s", name, code, s);
    }
}

// Inflates a whole zlib stream held in memory; empty data gives an empty string. size_hint is only
// a starting size: one too small costs a resize, one too large is trimmed at the end.
std::string z_stream_t::unpack(const lstr_t& data, std::size_t size_hint)
{
    std::string result;
    if (data.empty())
        return result;
    // avail_in is a 32-bit count and the input is handed over in one go, so longer data could not
    // be described to zlib.
    if (data.len > 0xFFFFFFFFull)
        exceptions_namespace::raise_compress_exception("unable to inflate %llu bytes at once",
                                                       static_cast<unsigned long long>(data.len));
    z_stream_t s;
    s.init(false);
    // Set up only after init() has succeeded; from here on end() runs on a normal return and on an
    // exception alike.
    struct end_guard {
        z_stream_t& s;
        ~end_guard() { s.end(); }
    } guard{s};
    // The content goes straight into the result: sized to the content when its size is known,
    // else from one buffer's size, doubled whenever it fills.
    std::size_t done = 0;
    // Points zlib at the free part of the result and grows it only when full: 131072 bytes become
    // 262144, while a hint of 10 becomes 131082, as at least one buffer is added. A resize can
    // move the string, so next_out is worked out from done again.
    auto give_room = [&] {
        if (done == result.size())
            result.resize(std::max(result.size() * 2, done + unpack_buffer_size));
        s.next_out = reinterpret_cast<Bytef*>(result.data()) + done;
        // avail_out is 32 bits wide, so a larger free part is offered in several windows; done is
        // then below the size and the next call moves on without growing.
        s.avail_out = static_cast<uInt>(std::min<std::size_t>(result.size() - done, 0xFFFFFFFFu));
    };
    result.resize(size_hint != 0 ? size_hint : unpack_buffer_size);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.ptr));
    s.avail_in = static_cast<uInt>(data.len);
    s.position_base = static_cast<std::uint32_t>(data.len);
    give_room();
    const bool trace = compress::settings().debug_zstream;
    for (;;) {
        const lg::log_key_t key = trace ? lg::is_enabled(lg::subsystems::zlib, lg::levels::error) : 0;
        if (key)
            lg::print(key, "z_stream_t::unpack: next_in=%s avail_in=%011u next_out=%s avail_out=%011u IN",
                      compress::address_text(s.next_in).c_str(), s.avail_in, compress::address_text(s.next_out).c_str(),
                      s.avail_out);
        const uInt in0 = s.avail_in;
        const uInt room = s.avail_out;
        // Z_FINISH asks for the whole stream in one call. When the room runs out first, zlib's
        // Z_BUF_ERROR is no failure here: the loop gives more room and goes on.
        const int rc = s.inflate(Z_FINISH);
        if (key)
            lg::print(key, "z_stream_t::unpack: next_in=%s avail_in=%011u next_out=%s avail_out=%011u RC=%d",
                      compress::address_text(s.next_in).c_str(), s.avail_in, compress::address_text(s.next_out).c_str(),
                      s.avail_out, rc);
        const std::size_t produced = room - s.avail_out;
        if (produced) {
            if (key)
                lg::print(key, "z_stream_t::unpack: write %u bytes", static_cast<unsigned>(produced));
            done += produced;
        }
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_BUF_ERROR || rc == Z_OK) {
            // Input used up while there was room for output: the stream is cut
            // short.  No progress at all: it would never end.
            if (s.avail_in == 0 && s.avail_out != 0)
                check(Z_BUF_ERROR, s.name, "unexpected end of stream", s.position_base, s.avail_in);
            if (produced == 0 && in0 == s.avail_in)
                check(Z_BUF_ERROR, s.name, s.msg, s.position_base, s.avail_in);
            if (s.avail_out == 0)
                give_room();
            continue;
        }
        check(rc, s.name, s.msg, s.position_base, s.avail_in);
    }
    result.resize(done);
    // A small content does not keep the first buffer's room.
    if (size_hint == 0 && done < unpack_buffer_size / 2)
        result.shrink_to_fit();
    return result;
}

const char* zlib_version() { return ::zlibVersion(); }

std::string zlib_error_text(int code)
{
    // Made before any string work, since an allocation could change errno; the Z_ERRNO text uses
    // this saved value.
    runtime::errno_saver_t saver;
    std::string text;
    switch (code) {
    case Z_VERSION_ERROR:
        text = "Invalid library version";
        break;
    case Z_BUF_ERROR:
        text = "No buffer to do any output";
        break;
    case Z_MEM_ERROR:
        text = "No enough memory";
        break;
    case Z_DATA_ERROR:
        text = "Corrupted data stream";
        break;
    case Z_STREAM_ERROR:
        text = "Inconsistent data stream state";
        break;
    case Z_ERRNO:
        text = "System error (" + runtime::errno_text(saver.value()) + ")";
        break;
    case Z_OK:
        text = "No error";
        break;
    case Z_STREAM_END:
        text = "Data stream end";
        break;
    case Z_NEED_DICT:
        text = "Need dictionary";
        break;
    default:
        text = "unknown error";
        break;
    }
    text += " (zlib error code ";
    text += std::to_string(code);
    text += ")";
    return text;
}

} // namespace runtime
