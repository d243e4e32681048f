// The zlib and GOST stream filters.
#include "network/layers/filters.hpp"

#include <algorithm>
#include <cstdarg>
#include <limits>
#include <utility>

#include "network/queue/factories.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/startup.hpp"

namespace network {

namespace {

namespace logging = runtime::logging;

// zlib hands out output in blocks of this size, each carried by reference.
constexpr unsigned output_block = 8192;
// The most that one zlib call is given at once (avail_in is 32 bits wide).
constexpr std::size_t max_input_piece = std::size_t{1} << 30;

// The trace lines of the zlib filters (ZLVSRD_ZFILTER_DEBUG).
void ztrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ztrace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logging::vprint_if(runtime::switches().zfilter_debug, logging::subsystems::zlib, logging::levels::error, format,
                       args);
    va_end(args);
}

// The link is typed as the base request, so walking a queue needs this downcast to reach view(),
// data() and the callback members.
queue::request* next_of(queue::request* r) noexcept { return static_cast<queue::request*>(r->next_); }

// The 32-bit form of a count that the caller keeps within max_input_piece.
unsigned u32(std::size_t n) noexcept { return static_cast<unsigned>(n); }

} // namespace

outcoming_filter::~outcoming_filter() = default;
incoming_filter::~incoming_filter() = default;

// ---------------------------------------------------------------- deflate

zlib_deflate_filter::zlib_deflate_filter(int level)
{
    runtime::zstream_init(stream_);
    stream_.deflating = true;
    stream_.name = "deflate";
    const auto& s = runtime::switches();
    const int rc = ::deflateInit2_(&stream_, level, Z_DEFLATED, s.zlib_window_size, s.zlib_memory_level,
                                   Z_DEFAULT_STRATEGY, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    // A constructor that throws gets no destructor call, so the end() below would not run; the
    // stream is therefore let go here, before raising.
    if (rc != Z_OK) {
        stream_.release();
        ::exceptions_namespace::raise_zstream_error_exception("unable to create deflate filter");
    }
}

zlib_deflate_filter::~zlib_deflate_filter() { stream_.end(); }

// Drains zlib into blocks for the input the caller has set in next_in and avail_in. With 20000
// bytes of output pending it makes requests of 8192, 8192 and 3616 bytes, and the last, partly
// filled block ends the loop.
void zlib_deflate_filter::pump(int mode, request_queue& out)
{
    for (;;) {
        // A block left over from a call that produced nothing is still here and is used again.
        if (!block_)
            block_ = runtime::make_shared_char_array(output_block);
        stream_.next_out = reinterpret_cast<Bytef*>(block_.get());
        stream_.avail_out = output_block;
        stream_.deflate(mode);
        const unsigned produced = output_block - stream_.avail_out;
        ztrace("Deflate out %u bytes", produced);
        if (produced == 0)
            return;
        // The request now refers to this memory, so the next round must start with a new block;
        // writing into the old one would overwrite output still waiting to be sent.
        out.append(queue::make_sptr_request(std::move(block_), produced));
        block_.reset();
        // Room left in the block means zlib has used up the input and holds back no finished
        // output. A completely full block may hide more, so the loop asks again.
        if (stream_.avail_out != 0)
            return;
    }
}

// One deflate stream runs through all requests and calls, so their order is part of the format. A
// request without a callback may yield no output yet: its bytes can stay inside zlib until a later
// request or flush() pushes them out.
request_queue zlib_deflate_filter::transform(const request_queue& in)
{
    request_queue out;
    for (queue::request* r = in.front(); r; r = next_of(r)) {
        auto [data, length] = r->view();
        // A callback reports on its request's data, so everything up to that request has to leave
        // zlib before the callback can ride on the output.
        const bool flush = r->has_callback();
        ztrace(flush ? "Deflate transform %u bytes and flush" : "Deflate transform %u bytes and no flush",
               u32(std::min(length, max_input_piece)));
        request_queue part;
        // The body runs at least once, so an empty request with a callback still gets its sync
        // flush. A request of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
        do {
            const std::size_t piece = std::min(length, max_input_piece);
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            stream_.avail_in = u32(piece);
            data += piece;
            length -= piece;
            // The length has already been reduced by this piece, so zero marks the last one; only
            // there is the flush made.
            pump(flush && length == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH, part);
        } while (length != 0);
        if (flush) {
            // A second flush without new input gives no byte: the callback then
            // rides on an empty request behind what came before.
            if (part.empty())
                part = impl::request_alloc(0);
            // Placed on the last request of the part, the callback comes after all compressed
            // bytes of its source.
            part.back().take_callback(*r);
        }
        out.append(std::move(part));
    }
    // The pointer still leads into the caller's last request, which may be gone by the next call.
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    return out;
}

// Pushes out what earlier Z_NO_FLUSH calls left in zlib, ending on a byte boundary so that the
// peer can decode all of it. The compression history is kept, so later data continues the same
// stream.
request_queue zlib_deflate_filter::flush()
{
    ztrace("Deflate flush");
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    request_queue out;
    pump(Z_SYNC_FLUSH, out);
    return out;
}

// ---------------------------------------------------------------- inflate

namespace {
constexpr const char* after_end = "data after the end of the compressed stream";
} // namespace

zlib_inflate_filter::zlib_inflate_filter()
{
    runtime::zstream_init(stream_);
    stream_.deflating = false;
    stream_.name = "inflate";
    const int rc = ::inflateInit2_(&stream_, runtime::switches().zlib_window_size, ZLIB_VERSION,
                                   static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) {
        stream_.release();
        ::exceptions_namespace::raise_zstream_error_exception("unable to create inflate filter");
    }
}

zlib_inflate_filter::~zlib_inflate_filter() { stream_.end(); }

// Inflates the input set by transform() block by block. On a normal return that input is used up,
// so the caller may point next_in at the next piece.
void zlib_inflate_filter::pump(request_queue& out)
{
    for (;;) {
        if (!block_)
            block_ = runtime::make_shared_char_array(output_block);
        stream_.next_out = reinterpret_cast<Bytef*>(block_.get());
        stream_.avail_out = output_block;
        const int rc = stream_.inflate(Z_NO_FLUSH);
        const unsigned produced = output_block - stream_.avail_out;
        ztrace("Inflate out %u bytes", produced);
        // Z_BUF_ERROR is left out on purpose: it only says that no progress was possible, as when
        // the previous block was filled exactly and no input remains. The check for zero output
        // then ends the loop.
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
            throw incoming_filter_error(stream_.msg ? std::string(stream_.msg) : runtime::zlib_error_text(rc));
        if (rc == Z_STREAM_END)
            ended_ = true;
        // Input left over in the very piece that ends the stream is caught here; transform()
        // catches data arriving in later requests.
        if (ended_ && stream_.avail_in != 0)
            throw incoming_filter_error(after_end);
        if (produced == 0)
            return;
        out.append(queue::make_sptr_request(std::move(block_), produced));
        block_.reset();
        if (stream_.avail_out != 0)
            return;
    }
}

request_queue zlib_inflate_filter::transform(request_queue& in)
{
    request_queue out;
    for (queue::request* r = in.front(); r; r = next_of(r)) {
        auto [data, length] = r->view();
        if (ended_ && length != 0)
            throw incoming_filter_error(after_end);
        ztrace("Inflate transform %u bytes and no flush", u32(std::min(length, max_input_piece)));
        do {
            const std::size_t piece = std::min(length, max_input_piece);
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            stream_.avail_in = u32(piece);
            data += piece;
            length -= piece;
            pump(out);
        } while (length != 0);
    }
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    return out;
}

// ---------------------------------------------------------------- GOST

namespace {

// Draws the slot's words when asked to, then turns them into the stream's
// start value under the key. Words drawn here are the sending side's: the
// stream is fixed to enciphering.
void gost_setup(runtime::security::gost::holder_t& cipher, const std::string& key, std::uint32_t iv[2], bool generate)
{
    // The words go into the caller's array, so the caller can read them after construction. The
    // parameter is only a pointer, hence the size spelled out as 2 * 4 = 8 bytes.
    if (generate && !runtime::ssl::random_bytes(iv, 2 * sizeof(std::uint32_t)))
        runtime::security::gost::locals::exceptions_namespace::raise_gost_crypt_exception(
            "unable to generate random IV because of %s", runtime::ssl::error_text().c_str());
    runtime::security::gost::init_turned_iv(cipher, key.data(), key.size(), iv[0], iv[1]);
    if (generate)
        cipher->use(1);
}

} // namespace

gost_encrypt_filter::gost_encrypt_filter(const std::string& key, std::uint32_t iv[2], bool generate)
{
    gost_setup(cipher_, key, iv, generate);
}

gost_encrypt_filter::~gost_encrypt_filter() = default;

// The input is const, so each request is cloned and the clone enciphered in place. The clones are
// built from bytes and length alone and carry no callbacks. The cipher state runs on from request
// to request.
request_queue gost_encrypt_filter::transform(const request_queue& in)
{
    request_queue out;
    for (queue::request* r = in.front(); r; r = next_of(r)) {
        const auto [data, length] = r->view();
        request_queue copy = queue::make_cloned_request(data, length);
        char* bytes = copy.back().mutable_data();
        runtime::gost::cipher_t::encrypt(cipher_, bytes, bytes, length);
        out.append(std::move(copy));
    }
    return out;
}

gost_decrypt_filter::gost_decrypt_filter(const std::string& key, std::uint32_t iv[2], bool generate)
{
    gost_setup(cipher_, key, iv, generate);
}

gost_decrypt_filter::~gost_decrypt_filter() = default;

// Deciphers in the requests' own memory and hands the same queue back, leaving the caller's one
// moved from. Requests must come in the order they were enciphered, as the cipher state carries
// over.
request_queue gost_decrypt_filter::transform(request_queue& in)
{
    for (queue::request* r = in.front(); r; r = next_of(r)) {
        auto [bytes, length] = r->data();
        runtime::gost::cipher_t::decrypt(cipher_, bytes, bytes, length);
    }
    return std::move(in);
}

} // namespace network
