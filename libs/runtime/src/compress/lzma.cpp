// LZMA buffer form over liblzma's raw LZMA1 coder.
//
// The 13-byte header is written and read here; liblzma sees only the raw
// stream.  The encoder always announces the same properties (lc=3 lp=0 pb=2,
// 16 MiB dictionary) but works with a dictionary sized to the input: a stream
// never refers further back than its own length, so any decoder that reads the
// header's 16 MiB decodes it, and a small record does not pay for setting up
// a 16 MiB dictionary.  The decoders likewise cap the dictionary at the
// content size.
#include "runtime/compress/lzma.hpp"

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/compress/compress_settings.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/fs/fd.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/fs/file_io.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/text/format.hpp"

namespace runtime::lzma {

namespace detail {

// liblzma's largest expansion is about 7094 bytes out per byte in (a 273-byte
// repeated match at the best probability costs some 0.31 bits); 8192 leaves
// room for the range coder's few bytes of overhead.
constexpr std::uint64_t max_ratio = 8192;
// Output of a decoding is reserved up to this many times the input at once and
// grows from there, so a size in a header never decides an allocation alone.
constexpr std::uint64_t first_ratio = 64;
// Serves as the decode buffer size, the read size for descriptors and the least step by which a
// decoded string grows.
constexpr std::size_t min_chunk = 65536;

// Starts at the highest byte and shifts down to the lowest, so the result does not depend on the
// machine's byte order. Bytes 01 02 followed by six zeros give 0x0201, which is 513.
std::uint64_t read_le64(const unsigned char* p) noexcept
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The inverse of read_le64: eight bytes are appended whatever the value, lowest first, so 513
// becomes 01 02 and six zeros.
void append_le64(std::string& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(v & 0xFF));
        v >>= 8;
    }
}

// Smallest dictionary that holds `length` bytes (the steps 2^n and 3 * 2^n as
// the encoder's own size reduction would pick), between 4 KiB and 16 MiB.
std::uint32_t dictionary_for(std::uint64_t length) noexcept
{
    constexpr std::uint32_t nominal = 1u << 24;
    if (length >= nominal)
        return nominal;
    // Each round tries 2^i and then 3 * 2^(i-1). For 5000 bytes, 4096 is too small and 6144 is
    // taken; for 100000 bytes, 65536 and 98304 fail and 131072 is taken. Length 0 gives 4096.
    for (unsigned i = 12; i <= 24; ++i) {
        if ((2ull << (i - 1)) >= length)
            return std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, 1u << i);
        if ((3ull << (i - 1)) >= length)
            return 3u << (i - 1);
    }
    return nominal;
}

// The encoder's options: the library defaults of level 5 (normal mode, binary
// tree with 4-byte hashing, 32 fast bytes) with lc=3 lp=0 pb=2.
lzma_options_lzma encoder_options(std::uint64_t length)
{
    lzma_options_lzma opt;
    // The preset fills the whole struct, including fields not named below, so it must come before
    // the overrides.
    lzma_lzma_preset(&opt, 5);
    opt.dict_size = dictionary_for(length);
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.mode = LZMA_MODE_NORMAL;
    opt.nice_len = 32;
    opt.mf = LZMA_MF_BT4;
    opt.depth = 0;
    opt.ext_flags = 0; // no end marker: the size is in the header
    // The two halves together make UINT64_MAX, liblzma's value for an unknown size.
    opt.ext_size_low = UINT32_MAX;
    opt.ext_size_high = UINT32_MAX;
    return opt;
}

// Decoder state for one stream, made from the five property bytes.
class decoder_t {
public:
    // Either leaves a working decoder in stream_ or throws. content_size comes from the header, so
    // callers run check_content_size on it first.
    decoder_t(const unsigned char* props, std::uint64_t content_size)
    {
        // The first byte packs three numbers as (pb * 5 + lp) * 9 + lc, so 225 is the first value
        // out of range. For lc=3 lp=0 pb=2 it is 93: 93 % 9 gives lc 3, 93 / 9 leaves 10, and 10
        // splits into lp 0 and pb 2.
        unsigned d = props[0];
        if (d >= 9 * 5 * 5)
            exceptions_namespace::raise_compress_exception("unable to set LZMA decompression properties");
        lzma_options_lzma opt;
        // Zeroing also leaves the preset dictionary pointer null, so decoding starts without one.
        std::memset(&opt, 0, sizeof opt);
        opt.lc = d % 9;
        d /= 9;
        opt.lp = d % 5;
        opt.pb = d / 5;
        // The dictionary size is stored lowest byte first: 00 00 00 01 means 2^24, or 16 MiB.
        std::uint32_t dict = static_cast<std::uint32_t>(props[1]) | static_cast<std::uint32_t>(props[2]) << 8 |
            static_cast<std::uint32_t>(props[3]) << 16 | static_cast<std::uint32_t>(props[4]) << 24;
        // No match reaches further back than the content is long.
        if (dict > content_size)
            dict = static_cast<std::uint32_t>(content_size);
        // The floor is applied after the cap. A header naming 16 MiB for 1000 bytes of content is
        // cut to 1000 and then raised to liblzma's minimum of 4096.
        opt.dict_size = std::max<std::uint32_t>(dict, LZMA_DICT_SIZE_MIN);
        opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM; // an end marker right at the end is fine
        // Splits the 64-bit size into the two 32-bit option fields; the decoder uses it to know
        // where the content ends.
        lzma_set_ext_size(opt, content_size);
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret rc = lzma_raw_decoder(&stream_, filters);
        if (rc == LZMA_OK)
            return;
        // The destructor does not run for an object whose constructor throws, so the stream is
        // released here before any of the raises below.
        lzma_end(&stream_);
        if (rc == LZMA_MEM_ERROR)
            exceptions_namespace::raise_compress_exception("unable to allocate LZMA decompression state");
        if (rc == LZMA_OPTIONS_ERROR)
            exceptions_namespace::raise_compress_exception("unable to set LZMA decompression properties");
        exceptions_namespace::raise_compress_exception(
            "unable to set LZMA decompression properties because of unknown error #%d", static_cast<int>(rc));
    }
    ~decoder_t() { lzma_end(&stream_); }
    // The stream owns liblzma's internal state through a pointer. A copy would make two
    // destructors free the same state.
    decoder_t(const decoder_t&) = delete;
    decoder_t& operator=(const decoder_t&) = delete;

    lzma_stream& stream() noexcept { return stream_; }

private:
    // liblzma requires this initial value before the first call, and it also makes lzma_end valid
    // on a stream that was never set up.
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

// Tests the size claimed by a header against the stream bytes after it, before a decoder or an
// output buffer is made. A size equal to the limit passes.
void check_content_size(std::uint64_t size, std::uint64_t stream_length)
{
    if (size > max_content_size(stream_length))
        exceptions_namespace::raise_compress_exception(
            "unable to decompress buffer because of content size %llu is beyond what %llu bytes of stream can hold",
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(stream_length));
}

} // namespace detail

using namespace detail;

std::uint64_t max_content_size(std::uint64_t stream_length) noexcept
{
    // Stops the multiplication below from wrapping: lengths near the top of the range get
    // UINT64_MAX, which means no limit.
    if (stream_length > UINT64_MAX / max_ratio - 1)
        return UINT64_MAX;
    // A stream of 100 bytes may claim up to 101 * 8192 = 827392 bytes. The added 1 gives an empty
    // stream an allowance of 8192.
    return (stream_length + 1) * max_ratio;
}

const char* version() { return lzma_version_string(); }

// Returns what the header claims, without comparing it with the stream. At least 13 bytes must be
// present, since the size field fills bytes 5 to 12.
std::uint64_t decompressed_size(const void* data, std::size_t length)
{
    if (length <= 12)
        exceptions_namespace::raise_compress_exception(
            "unable to get decompressed data size, not enough data for header (%lu)",
            static_cast<unsigned long>(length));
    return read_le64(static_cast<const unsigned char*>(data) + props_size);
}

// Appends the content to out and keeps what out already held. Failures are raised, so the result
// is 0 whenever it returns.
int decompress_buffer(const void* data, std::size_t length, std::string& out)
{
    compress::probe_t probe(compress::lzma_decoding);
    std::uint64_t n = decompressed_size(data, length);
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The subtraction cannot wrap, because decompressed_size has already refused anything shorter
    // than a header.
    check_content_size(n, length - header_size);
    if (probe.active())
        probe.add(length, n);
    // Keeps the sum of old and new lengths within what a string can hold, so the size arithmetic
    // below does not overflow.
    if (n > out.max_size() - out.size())
        exceptions_namespace::raise_compress_exception(
            "unable to decompress buffer because of content size %llu is too large",
            static_cast<unsigned long long>(n));
    // With 1000 stream bytes claiming 5000000 bytes of content, the claim passes the ratio check
    // but only 1000 * 64 + 65536 = 129536 bytes are reserved at first.
    out.reserve(out.size() +
                static_cast<std::size_t>(std::min<std::uint64_t>(n, (length - header_size) * first_ratio + min_chunk)));
    // Empty content needs no decoder, so the property bytes are not examined in this case.
    if (n == 0)
        return 0;

    decoder_t decoder(bytes, n);
    lzma_stream& s = decoder.stream();
    s.next_in = bytes + header_size;
    s.avail_in = length - header_size;
    // Marks where the new content begins. Positions below are computed from base + produced,
    // because a resize can move the string's storage.
    const std::size_t base = out.size();
    std::size_t produced = 0;
    try {
        // n counts the bytes still due, and the loop ends once it reaches 0; input left after that
        // point is not looked at.
        while (n > 0) {
            // Decode straight into the string: room for what is due, or for as
            // much again as was produced so far, whichever is less.
            std::uint64_t room = std::min<std::uint64_t>(
                n,
                std::max<std::uint64_t>(out.capacity() - base - produced, std::max<std::size_t>(produced, min_chunk)));
            if (room == 0)
                room = std::min<std::uint64_t>(n, min_chunk);
            out.resize(base + produced + static_cast<std::size_t>(room));
            s.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + base + produced;
            s.avail_out = static_cast<std::size_t>(room);
            // Remembered so that a call which neither reads nor writes can be recognised below.
            const std::size_t in0 = s.avail_in;
            const lzma_ret rc = lzma_code(&s, LZMA_RUN);
            const std::size_t step = static_cast<std::size_t>(room) - s.avail_out;
            produced += step;
            n -= step;
            // Cuts off the part of the room that was not filled, so the string holds decoded bytes
            // alone before the next round or an exit.
            out.resize(base + produced);
            // The decoder may report the end before the promised size is reached; that is an error
            // and not a shorter result.
            if (rc == LZMA_STREAM_END) {
                if (n > 0)
                    exceptions_namespace::raise_compress_exception(
                        "no data decompressed though some compressed data left (%lu bytes)",
                        static_cast<unsigned long>(n));
                break;
            }
            if (rc != LZMA_OK)
                exceptions_namespace::raise_compress_exception("unable to decompress buffer (lzma error: %d)",
                                                               static_cast<int>(rc));
            // liblzma answers LZMA_OK to the first call that makes no progress, so a stream cut
            // short shows up here.
            if (step == 0 && in0 == s.avail_in)
                exceptions_namespace::raise_compress_exception(
                    "no data decompressed though some compressed data left (%lu bytes)", static_cast<unsigned long>(n));
        }
    } catch (...) {
        // On failure out gets its old length back, so the caller does not see half of a record.
        out.resize(base);
        throw;
    }
    return 0;
}

void decompress(std::string& data)
{
    try {
        // One leading zero byte is skipped as not part of the header. The encoder's lc=3 lp=0 pb=2
        // makes a first byte of 93, so its own output is taken whole.
        std::size_t skip = !data.empty() && data[0] == 0 ? 1 : 0;
        // The input is being read while the output grows, so the two need separate strings. The
        // swap comes after success, and a failure leaves data as it was.
        std::string result;
        decompress_buffer(data.data() + skip, data.size() - skip, result);
        data.swap(result);
    } catch (const ::exceptions::impl::exception::shell& e) {
        // Handlers are tried in order. This one comes first so the caught exception can be passed
        // along as the cause; the next one keeps just its text.
        exceptions_namespace::raise_compress_exception_because(e, "unable to decompress data because of %s", e.what());
    } catch (const std::exception& e) {
        exceptions_namespace::raise_compress_exception("unable to decompress data because of %s", e.what());
    }
}

// Appends header and raw stream to out. The result is the full size of out, including what it held
// before the call, while the statistics get the appended part.
std::size_t compress_buffer(const void* data, std::size_t length, std::string& out)
{
    compress::probe_t probe(compress::lzma_encoding);
    if (probe.active())
        probe.add(length, 0);
    const std::size_t before = out.size();

    lzma_options_lzma opt = encoder_options(length);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret rc = lzma_raw_encoder(&s, filters);
    if (rc != LZMA_OK) {
        // The guard that frees the stream is set up after this check, so the failure path has to
        // release it by hand.
        lzma_end(&s);
        if (rc == LZMA_MEM_ERROR)
            exceptions_namespace::raise_compress_exception("unable to create LZMA compression handle");
        exceptions_namespace::raise_compress_exception("unable to setup LZMA compression properties (lzma error: %d)",
                                                       static_cast<int>(rc));
    }
    // Frees the encoder on every way out from here on, whether by return or by exception.
    struct end_guard {
        lzma_stream* s;
        ~end_guard() { lzma_end(s); }
    } guard{&s};

    // The header must precede the stream, and its size must be exact because no end marker is
    // written. For 1000 bytes the size field is E8 03 and six zeros.
    out.append(reinterpret_cast<const char*>(encoder_props), props_size);
    append_le64(out, length);

    s.next_in = static_cast<const std::uint8_t*>(data);
    s.avail_in = length;
    // Most content shrinks: start with room for half of it and grow.
    std::size_t room = std::max<std::size_t>(length / 2 + 64, 256);
    try {
        // Each round adds room at the end, encodes into it and trims what was not used. For 100000
        // bytes the first room is 50064 and later ones are 65536.
        for (;;) {
            const std::size_t at = out.size();
            out.resize(at + room);
            s.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + at;
            s.avail_out = room;
            // All input is offered at once, so LZMA_FINISH is used from the first call and must be
            // repeated until liblzma reports the stream end.
            rc = lzma_code(&s, LZMA_FINISH);
            out.resize(at + room - s.avail_out);
            if (rc == LZMA_STREAM_END)
                break;
            // LZMA_OK here means the encoder has more to write than the room allowed, so the loop
            // goes round again.
            if (rc != LZMA_OK)
                exceptions_namespace::raise_compress_exception("cannon compress buffer (lzma code: %d)",
                                                               static_cast<int>(rc));
            room = std::max<std::size_t>(room, 65536);
        }
    } catch (...) {
        // The old length was taken before the header was appended, so header and partial stream
        // are both removed.
        out.resize(before);
        throw;
    }
    if (probe.active())
        probe.add(0, out.size() - before);
    return out.size();
}

// Works like decompress: data is replaced by its packed form after success and is unchanged after
// a failure.
void compress(std::string& data)
{
    try {
        std::string result;
        compress_buffer(data.data(), data.size(), result);
        data.swap(result);
    } catch (const ::exceptions::impl::exception::shell& e) {
        exceptions_namespace::raise_compress_exception_because(e, "unable to compress data because of %s", e.what());
    } catch (const std::exception& e) {
        exceptions_namespace::raise_compress_exception("unable to compress data because of %s", e.what());
    }
}

void compress_to_file(const void* data, std::size_t length, const char* target)
{
    std::string packed;
    // Packing finishes in memory before the target is touched, so a failed compression does not
    // disturb an existing file.
    compress_buffer(data, length, packed);
    runtime::file::write_file(lstr_t(target), lstr_t(packed), 0);
}

void compress_file(const char* source, const char* target)
{
    try {
        const runtime::file_t entry = runtime::file::normalized_path(lstr_t(source));
        if (!entry.exists())
            exceptions_namespace::raise_compress_exception("unable to compress file \"%s\" because of file not exists",
                                                           source);
        if (entry.is_dir())
            exceptions_namespace::raise_compress_exception("unable to compress file \"%s\" because of its a directory",
                                                           source);
        std::string content;
        runtime::str_memreader_t(&content).read_file(source, 0, -1);
        std::string packed;
        compress_buffer(content.data(), content.size(), packed);
        // The plain content is no longer needed, so its memory is given back before the packed
        // data is written.
        runtime::clear_and_free(content);
        runtime::file::write_file(lstr_t(target), lstr_t(packed), 0);
    } catch (const ::exceptions::impl::exception::shell& e) {
        exceptions_namespace::raise_compress_exception_because(e, "unable to compress file \"%s\" because of %s",
                                                               source, e.what());
    } catch (const std::exception& e) {
        exceptions_namespace::raise_compress_exception("unable to compress file \"%s\" because of %s", source,
                                                       e.what());
    }
}

namespace detail {

using block_sink_t = std::function<void(const char*, std::size_t)>;
// Hands the whole file, from its start, to the sink block by block.
using block_reader_t = std::function<void(const block_sink_t&)>;

// Decodes the buffer form of a file of `length` bytes that `read_blocks` hands
// over block by block; `source` names it in failures.  Every piece of content
// goes to `sink`; `on_size` learns the content size from the header before any
// content arrives.
void decode_blocks(const char* source, std::uint64_t length, const block_reader_t& read_blocks,
                   const std::function<void(std::uint64_t)>& on_size,
                   const std::function<void(const std::uint8_t*, std::size_t)>& sink)
{
    // Counts the file bytes not yet handed over. This is how the callback tells a truncated file
    // from one whose next block is still to come.
    std::uint64_t remaining = length;
    // A file of exactly 13 bytes is refused as well; unlike decompress_buffer, this path wants at
    // least one byte of stream after the header.
    if (remaining <= header_size)
        exceptions_namespace::raise_compress_exception("unable to decompress file \"%s\" because of file corrupt",
                                                       source);

    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[min_chunk]());
    // Also marks the state of the callback: while it is null, the header is still being collected.
    std::unique_ptr<decoder_t> decoder;
    unsigned char header[header_size];
    std::size_t header_have = 0;
    std::uint64_t n = 0;

    read_blocks([&](const char* block, std::size_t k) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(block);
        if (!decoder) {
            // The header may in principle arrive in more than one block.
            const std::size_t take = std::min(k, header_size - header_have);
            // With blocks of 10 and 100 bytes, the first call stores 10 header bytes and returns;
            // the second stores 3 and leaves 97 for the decoder.
            std::memcpy(header + header_have, p, take);
            header_have += take;
            p += take;
            k -= take;
            // The file may have grown since its length was taken, so the subtraction stops at 0
            // instead of wrapping.
            remaining -= std::min<std::uint64_t>(remaining, take);
            if (header_have < header_size)
                return;
            n = read_le64(header + props_size);
            // At this point remaining is the length of the stream without its header. The claim is
            // checked before the decoder is made and before on_size acts on the number.
            check_content_size(n, remaining);
            decoder = std::make_unique<decoder_t>(header, n);
            on_size(n);
        }
        // The block is subtracted before it is decoded, so remaining == 0 below means that the
        // current block is the last one.
        remaining -= std::min<std::uint64_t>(remaining, k);
        lzma_stream& s = decoder->stream();
        // The decoder points into the reader's block, which is valid during this call alone. The
        // loop below therefore uses up the block, completes the content or raises before
        // returning.
        s.next_in = p;
        s.avail_in = k;
        while (n > 0) {
            // No more room is offered than content is due, so the sink cannot receive more bytes
            // than on_size announced.
            const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(n, min_chunk));
            s.next_out = buffer.get();
            s.avail_out = room;
            const std::size_t in0 = s.avail_in;
            const lzma_ret rc = lzma_code(&s, LZMA_RUN);
            const std::size_t produced = room - s.avail_out;
            if (produced) {
                // The same buffer is filled again in the next round, so a sink that wants to keep
                // the bytes must copy them.
                sink(buffer.get(), produced);
                n -= produced;
            }
            if (rc == LZMA_STREAM_END) {
                if (n > 0)
                    exceptions_namespace::raise_compress_exception("unable to decompress buffer (lzma error: %d)",
                                                                   static_cast<int>(LZMA_DATA_ERROR));
                break;
            }
            if (rc != LZMA_OK)
                exceptions_namespace::raise_compress_exception("unable to decompress buffer (lzma error: %d)",
                                                               static_cast<int>(rc));
            // Nothing was produced or consumed. With input left this is a broken stream, with no
            // file bytes left a truncated one, and otherwise the block is simply used up.
            if (produced == 0 && in0 == s.avail_in) {
                if (s.avail_in != 0) // input offered but nothing happens: never loop
                    exceptions_namespace::raise_compress_exception("unable to decompress buffer (lzma error: %d)",
                                                                   static_cast<int>(LZMA_DATA_ERROR));
                if (remaining == 0)
                    exceptions_namespace::raise_compress_exception(
                        "unable to decompress file \"%s\" because of no more data to feed stream", source);
                return; // wait for the next block
            }
        }
        // Blocks after the content is complete are read and ignored.
    });
    // The reader delivered less than a header although the length promised more, for example
    // because the file shrank meanwhile.
    if (!decoder)
        exceptions_namespace::raise_compress_exception("unable to decompress file \"%s\" because of file corrupt",
                                                       source);
    // Catches a reader that stopped early while remaining was still above 0, a case the callback
    // cannot notice itself.
    if (n > 0)
        exceptions_namespace::raise_compress_exception(
            "unable to decompress file \"%s\" because of no more data to feed stream", source);
}

// The buffer form in the file at the path, read through a descriptor of its own.
void decode_file(const char* source, const std::function<void(std::uint64_t)>& on_size,
                 const std::function<void(const std::uint8_t*, std::size_t)>& sink)
{
    const runtime::file_t entry = runtime::file::normalized_path(lstr_t(source));
    // A missing path, a directory and any other thing that is not a regular file all end in the
    // same message.
    if (!entry.exists() || !entry.is_regular())
        exceptions_namespace::raise_compress_exception("unable to decompress file \"%s\" because of file open error",
                                                       source);
    decode_blocks(
        source, static_cast<std::uint64_t>(entry.size()), [&](const block_sink_t& block) { entry.read_block(block); },
        on_size, sink);
}

// The buffer form in the regular file open on fd, read from its start whatever the descriptor's
// offset, up to its end.
void decode_fd(int fd, const char* source, const std::function<void(std::uint64_t)>& on_size,
               const std::function<void(const std::uint8_t*, std::size_t)>& sink)
{
    struct stat st {};
    // The length passed on comes from st_size and reading uses pread, and neither works for a pipe
    // or socket, so anything but a regular file is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        exceptions_namespace::raise_compress_exception("unable to decompress file \"%s\" because of file open error",
                                                       source);
    const auto read_blocks = [&](const block_sink_t& block) {
        std::unique_ptr<char[]> buffer(new char[min_chunk]);
        std::uint64_t offset = 0;
        for (;;) {
            // pread takes an explicit offset and leaves the descriptor's own position alone, so
            // the caller's later reads are not affected.
            const ssize_t got = runtime::retry_on_eintr(
                [&] { return ::pread(fd, buffer.get(), min_chunk, static_cast<off_t>(offset)); });
            if (got < 0) {
                // errno is turned into text at once, before building the message can change it.
                const std::string reason = errno_text(errno);
                exceptions_namespace::raise_read_io_error_exception(
                    "unable to read block %llu:%lu of file \"%s\" because of %s",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long>(min_chunk), source,
                    reason.c_str());
            }
            if (got == 0)
                return;
            // Advances by what was actually read, so a short read just makes a smaller block and
            // the next one follows on without a gap.
            offset += static_cast<std::uint64_t>(got);
            block(buffer.get(), static_cast<std::size_t>(got));
        }
    };
    decode_blocks(source, static_cast<std::uint64_t>(st.st_size), read_blocks, on_size, sink);
}

} // namespace detail

namespace {

// The content of the source's buffer form goes to `write`: `start` readies the target, `prepare`
// learns the content size, `finish` closes the target.
struct decompress_sink_t {
    // All four are called without a test for being set, and calling an empty std::function throws.
    // A caller with nothing to do in a step passes an empty lambda.
    std::function<void()> start;
    std::function<void(std::uint64_t)> prepare;
    std::function<void(const std::uint8_t*, std::size_t)> write;
    std::function<void()> finish;
};

// decode_file or decode_fd bound to their source.
using decoder_fn_t = std::function<void(const std::function<void(std::uint64_t)>&,
                                        const std::function<void(const std::uint8_t*, std::size_t)>&)>;

// Runs the steps in a fixed order: start, prepare with the size, write for each piece, finish. An
// exception from any step, or from the decoder, is raised again with the source named; finish is
// then skipped.
void decompress_into(const char* source, const decoder_fn_t& decode, const decompress_sink_t& sink, std::string* md5,
                     std::uint64_t* size)
{
    compress::probe_t probe(compress::lzma_decoding);
    try {
        runtime::hash::md5_t digest;
        // The target is readied before any of the source is read.
        sink.start();
        decode(
            [&](std::uint64_t n) {
                // The size is stored as soon as the header is known, so *size may already be set
                // when a later step fails.
                sink.prepare(n);
                if (size)
                    *size = n;
                if (probe.active())
                    probe.add(0, n);
            },
            [&](const std::uint8_t* data, std::size_t count) {
                // The digest covers the decompressed content, in order, and takes in a piece after
                // it was written.
                sink.write(data, count);
                if (md5)
                    digest.update(data, count);
            });
        // Finishing comes before the digest is stored, so *md5 keeps its old value when closing
        // the target fails.
        sink.finish();
        if (md5) {
            digest.finalize();
            *md5 = digest.hex_digest();
        }
    } catch (const ::exceptions::impl::exception::shell& e) {
        exceptions_namespace::raise_compress_exception_because(e, "unable to decompress file \"%s\" because of %s",
                                                               source, e.what());
    } catch (const std::exception& e) {
        exceptions_namespace::raise_compress_exception("unable to decompress file \"%s\" because of %s", source,
                                                       e.what());
    }
}

decoder_fn_t from_path(const char* source)
{
    // Keeps the bare pointer and not a copy of the text, so source must outlive the returned
    // function.
    return [source](const auto& on_size, const auto& sink) { decode_file(source, on_size, sink); };
}

} // namespace

void decompress_file(const char* source, const char* target, std::string* md5, std::uint64_t* size, mode_t mode)
{
    runtime::file_io_t out{lstr_t(target)};
    // The target is preallocated to the size in the header, which check_content_size has by then
    // tested against the length of the stream.
    decompress_into(source, from_path(source),
                    {[&] { out.create(false, mode); }, [&](std::uint64_t n) { out.prealloc(static_cast<int64_t>(n)); },
                     [&](const std::uint8_t* data, std::size_t count) { out.write(data, count); },
                     [&] { out.close(); }},
                    md5, size);
}

void decompress_file(const char* source, int target_fd, const char* target, std::string* md5, std::uint64_t* size)
{
    // The function takes ownership of target_fd: the holder closes it if decoding or writing
    // fails.
    runtime::fd_holder_t out(target_fd);
    auto write = [&](const std::uint8_t* data, std::size_t count) {
        // One call may write less than asked, so the rest is offered again. A result of 0 counts
        // as failure, otherwise the loop could spin forever.
        while (count > 0) {
            const int32_t written = runtime::file::write_fd(out.get(), data, count);
            if (written <= 0)
                exceptions_namespace::raise_io_error_exception("unable to write into file \"%s\" because of %s", target,
                                                               runtime::errno_text(errno).c_str());
            data += written;
            count -= static_cast<std::size_t>(written);
        }
    };
    auto finish = [&] {
        // The descriptor leaves the holder before close runs. Otherwise a failed close would be
        // followed by a second one, which might hit a number already reused.
        if (::close(out.release()) != 0)
            exceptions_namespace::raise_io_error_exception("unable to close file \"%s\" because of %s", target,
                                                           runtime::errno_text(errno).c_str());
    };
    decompress_into(source, from_path(source), {[] {}, [](std::uint64_t) {}, write, finish}, md5, size);
}

void decompress_file(const char* source, const std::function<void(const std::uint8_t*, std::size_t)>& write,
                     std::string* md5, std::uint64_t* size)
{
    // The caller's write gets pointers into a reused buffer, valid for the length of the call. For
    // empty content it is not called at all.
    decompress_into(source, from_path(source), {[] {}, [](std::uint64_t) {}, write, [] {}}, md5, size);
}

void decompress_fd(int source_fd, const char* source,
                   const std::function<void(const std::uint8_t*, std::size_t)>& write, std::string* md5,
                   std::uint64_t* size)
{
    // source_fd is borrowed and stays open afterwards; source is used for messages only.
    decompress_into(
        source,
        [source_fd, source](const auto& on_size, const auto& sink) { decode_fd(source_fd, source, on_size, sink); },
        {[] {}, [](std::uint64_t) {}, write, [] {}}, md5, size);
}

void decompress_file_to_string(const char* path, std::string& out)
{
    compress::probe_t probe(compress::lzma_decoding);
    try {
        // Unlike decompress_buffer, this replaces what out held. After a failure out may contain
        // the pieces decoded so far.
        out.clear();
        decode_file(
            path,
            [&](std::uint64_t n) {
                // The first reservation is bounded by the file size: a file of 1000 bytes reserves
                // at most 129536 bytes whatever its header claims, and append grows the string
                // from there.
                const runtime::file_t entry = runtime::file::normalized_path(lstr_t(path));
                out.reserve(static_cast<std::size_t>(
                    std::min<std::uint64_t>(n, static_cast<std::uint64_t>(entry.size()) * first_ratio + min_chunk)));
                if (probe.active())
                    probe.add(0, n);
            },
            [&](const std::uint8_t* data, std::size_t count) {
                out.append(reinterpret_cast<const char*>(data), count);
            });
    } catch (const ::exceptions::impl::exception::shell& e) {
        exceptions_namespace::raise_compress_exception_because(e, "unable to decompress file \"%s\" because of %s",
                                                               path, e.what());
    } catch (const std::exception& e) {
        exceptions_namespace::raise_compress_exception("unable to decompress file \"%s\" because of %s", path,
                                                       e.what());
    }
}

} // namespace runtime::lzma
