// Brotli context: encoder and decoder made on first use, one-shot and
// streaming calls, memory accounting.
#include "runtime/compress/brotli.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdlib>

#include "runtime/compress/compress_settings.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"

namespace runtime::brotli {

namespace {
namespace lg = runtime::logging;

// Output of a one-shot decoding grows by at least this much per step, and the
// first reservation is never more than this many times the input.
constexpr std::size_t min_grow = 65536;
constexpr std::uint64_t first_ratio = 16;
} // namespace

// The context lives on the heap and is handed out by pointer, which keeps its address stable. That
// matters because the encoder and decoder hold this address as the argument for their allocation
// callbacks.
std::unique_ptr<context_t> context_t::make(std::int32_t quality, std::uint32_t mode)
{
    return std::make_unique<context_t>(quality, mode);
}

// No library state is created here. The quality and mode are only stored, and ensure_encoder
// applies them when an encoder is first needed.
context_t::context_t(std::int32_t quality, std::uint32_t mode)
    : quality_(quality), mode_(mode), memory_debug_(compress::settings().brotli_memory_debug)
{
}

// The states are released before the report, so their blocks have already been subtracted from
// now_. A figure other than zero there means some counted memory has not been returned. Releasing
// also calls back into free with this context, so it has to happen while the members are still
// alive.
context_t::~context_t()
{
    release_encoder();
    release_decoder();
    if (memory_debug_) {
        if (auto key = lg::is_enabled(lg::subsystems::brotli, lg::levels::error))
            lg::print(key, "%s maxmem %sB (%sB now)", compress::address_text(this).c_str(),
                      compress::grouped_text(peak_).c_str(), compress::grouped_text(now_).c_str());
    }
}

// Callback given to the library, with the context as opaque. Counting happens only when memory
// debugging is on, and it uses the usable size of the block rather than the requested size,
// because free gets no size and has to arrive at the same number. A failed malloc counts as 0 and
// the null goes back to the library.
void* context_t::alloc(void* opaque, std::size_t size)
{
    void* block = std::malloc(size);
    auto* self = static_cast<context_t*>(opaque);
    if (self && self->memory_debug_) {
        const std::uint64_t u = block ? compress::usable_size(block) : 0;
        if (auto key = lg::is_enabled(lg::subsystems::brotli, lg::levels::debug))
            lg::print(key, "%s allc %s %sB", compress::address_text(self).c_str(),
                      compress::address_text(block).c_str(), compress::grouped_text(u).c_str());
        self->now_ += u;
        self->peak_ = std::max(self->peak_, self->now_);
    }
    return block;
}

void context_t::free(void* opaque, void* block)
{
    auto* self = static_cast<context_t*>(opaque);
    if (self && self->memory_debug_) {
        // The size has to be read before std::free, since the block can't be examined afterwards.
        const std::uint64_t u = block ? compress::usable_size(block) : 0;
        if (auto key = lg::is_enabled(lg::subsystems::brotli, lg::levels::debug))
            lg::print(key, "%s free %s %sB", compress::address_text(self).c_str(),
                      compress::address_text(block).c_str(), compress::grouped_text(u).c_str());
        self->now_ -= u;
    }
    std::free(block);
}

// Creates the encoder once and sets quality and mode straight away, before any data reaches it,
// because the library can refuse parameter changes once encoding has started. Later calls return
// at once and keep the existing stream.
void context_t::ensure_encoder()
{
    if (encoder_)
        return;
    encoder_ = BrotliEncoderCreateInstance(&context_t::alloc, &context_t::free, this);
    if (!encoder_)
        exceptions_namespace::raise_brotli_exception("unable to create brotli encoder (no enough memory?)");
    if (!BrotliEncoderSetParameter(encoder_, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality_)))
        exceptions_namespace::raise_brotli_exception("unable to set brotli encoder quality to %u",
                                                     static_cast<unsigned>(quality_));
    if (!BrotliEncoderSetParameter(encoder_, BROTLI_PARAM_MODE, mode_))
        exceptions_namespace::raise_brotli_exception("unable to set brotli encoder mode to %u", mode_);
}

void context_t::ensure_decoder()
{
    if (decoder_)
        return;
    decoder_ = BrotliDecoderCreateInstance(&context_t::alloc, &context_t::free, this);
    if (!decoder_)
        exceptions_namespace::raise_brotli_exception("unable to create brotli decoder (no enough memory?)");
}

// Call this before the first compress_stream of a stream, while the encoder still accepts
// parameters. It creates the encoder if needed.
void context_t::set_size_hint(std::uint64_t size)
{
    ensure_encoder();
    // The library parameter is 32 bits wide, so larger sizes are capped instead of wrapped:
    // 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give 0.
    const std::uint32_t hint = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
    if (!BrotliEncoderSetParameter(encoder_, BROTLI_PARAM_SIZE_HINT, hint))
        exceptions_namespace::raise_brotli_exception("unable to set stream size hint to %u", hint);
}

bool context_t::compress(const std::string& input, std::string& output)
{
    compress::probe_t probe(compress::brotli_encoding);
    ensure_encoder();
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0)
        size = input.size() + 1024; // the library gives 0 when the bound overflows
    set_size_hint(input.size());
    output.resize(size);
    // On entry size is the room in output, and on success the library replaces it with the number
    // of bytes written, which the resize below cuts to.
    if (BrotliEncoderCompress(quality_, BROTLI_DEFAULT_WINDOW, static_cast<BrotliEncoderMode>(mode_), input.size(),
                              reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                              reinterpret_cast<std::uint8_t*>(output.data()))) {
        output.resize(size);
        return true;
    }
    output.clear();
    output.shrink_to_fit();
    return false;
}

bool context_t::decompress(const std::string& input, std::uint64_t expected, std::string& output)
{
    compress::probe_t probe(compress::brotli_decoding);
    ensure_decoder();
    // A one-shot decoding with its own state (the context's decoder keeps its
    // stream for the streaming calls), fed by our allocator so that the memory
    // accounting sees it.  The output grows with what is decoded instead of
    // trusting the expected size.
    BrotliDecoderState* state = BrotliDecoderCreateInstance(&context_t::alloc, &context_t::free, this);
    if (!state)
        exceptions_namespace::raise_brotli_exception("unable to create brotli decoder (no enough memory?)");
    // Frees the local state on every way out, including an exception from a resize in the loop.
    struct state_guard {
        BrotliDecoderState* s;
        ~state_guard() { BrotliDecoderDestroyInstance(s); }
    } guard{state};

    output.clear();
    // For 1000 input bytes and an expected size of 1000000, the first reservation is 1000 * 16 +
    // 65536 = 81536 bytes. A smaller expected size is reserved exactly, and an expected size of 0
    // starts with an empty buffer.
    std::uint64_t first = std::min<std::uint64_t>(expected, input.size() * first_ratio + min_grow);
    output.resize(static_cast<std::size_t>(first));
    std::size_t produced = 0;
    std::size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    // One byte of room beyond the expected size shows a stream that is too long.
    const std::uint64_t limit = expected == UINT64_MAX ? expected : expected + 1;
    BrotliDecoderResult rc;
    for (;;) {
        if (produced == output.size()) {
            // The buffer doubles, or grows by min_grow while it is still small, but never passes
            // limit. From 81536 with 1000000 expected it goes to 163072, 326144, 652288 and then
            // 1000001.
            const std::uint64_t grow = std::max<std::uint64_t>(output.size(), min_grow);
            const std::uint64_t next = std::min<std::uint64_t>(output.size() + grow, limit);
            if (next <= output.size()) {
                rc = BROTLI_DECODER_RESULT_ERROR;
                break;
            }
            output.resize(static_cast<std::size_t>(next));
        }
        std::size_t avail_out = output.size() - produced;
        // Computed again on each pass because the resize may have moved the buffer. The input
        // pointer and count carry over between passes.
        auto* next_out = reinterpret_cast<std::uint8_t*>(output.data()) + produced;
        rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = output.size() - avail_out;
        // All the input was supplied at the start, so a request for more input means a truncated
        // stream. It ends the loop here and fails the check below.
        if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            break;
        // The extra byte was filled, so the stream is longer than expected and decoding further is
        // pointless.
        if (produced > expected)
            break;
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS && produced == expected) {
        output.resize(produced);
        return true;
    }
    // Unlike compress, a failure keeps the bytes decoded so far, without the extra byte.
    output.resize(std::min<std::uint64_t>(produced, expected));
    return false;
}

bool context_t::compress_stream(int operation, std::size_t* available_in, const std::uint8_t** next_in,
                                std::size_t* available_out, std::uint8_t** next_out)
{
    compress::probe_t probe(compress::brotli_encoding);
    ensure_encoder();
    // Operation 0 flushes, 1 finishes the stream, and any other value just feeds data.
    const BrotliEncoderOperation op = operation == 0 ? BROTLI_OPERATION_FLUSH
        : operation == 1                             ? BROTLI_OPERATION_FINISH
                                                     : BROTLI_OPERATION_PROCESS;
    // The library lowers both counts as it works, so the starting values are kept to work out the
    // bytes consumed and produced for the probe.
    const std::size_t in0 = *available_in, out0 = *available_out;
    const bool ok = BrotliEncoderCompressStream(encoder_, op, available_in, next_in, available_out, next_out, nullptr);
    if (probe.active())
        probe.add(in0 - *available_in, out0 - *available_out);
    return ok;
}

bool context_t::decompress_stream(std::size_t* available_in, const std::uint8_t** next_in, std::size_t* available_out,
                                  std::uint8_t** next_out)
{
    compress::probe_t probe(compress::brotli_decoding);
    ensure_decoder();
    const std::size_t in0 = *available_in, out0 = *available_out;
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(decoder_, available_in, next_in, available_out, next_out, nullptr);
    if (probe.active())
        probe.add(in0 - *available_in, out0 - *available_out);
    // Needing more input or more output is normal progress for a stream, so only a real error
    // gives false.
    return rc != BROTLI_DECODER_RESULT_ERROR;
}

// Needs an existing encoder. The result is true once the finish operation is complete and all its
// output has been taken.
bool context_t::is_finished()
{
    if (!encoder_)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "encoder_");
    return BrotliEncoderIsFinished(encoder_) && !BrotliEncoderHasMoreOutput(encoder_);
}

// Reads the streaming decoder only. A failure in decompress isn't reflected here, as that call
// uses a separate state.
int context_t::error_code() const { return decoder_ ? static_cast<int>(BrotliDecoderGetErrorCode(decoder_)) : 0; }

void context_t::release_encoder()
{
    if (!encoder_)
        return;
    compress::probe_t probe(compress::brotli_encoding);
    BrotliEncoderDestroyInstance(encoder_);
    // Clearing the pointer lets the next ensure_encoder start a fresh stream and makes a repeated
    // release harmless.
    encoder_ = nullptr;
}

void context_t::release_decoder()
{
    if (!decoder_)
        return;
    compress::probe_t probe(compress::brotli_decoding);
    BrotliDecoderDestroyInstance(decoder_);
    decoder_ = nullptr;
}

// Falls back to a fixed text when the library returns a null or empty string, so the std::string
// is never built from null.
std::string error_text(int code)
{
    const char* text = BrotliDecoderErrorString(static_cast<BrotliDecoderErrorCode>(code));
    if (!text || !*text)
        return "No error";
    return text;
}

std::uint32_t version()
{
    const std::uint32_t v = BrotliEncoderVersion();
    // The decoder's version is used only if the encoder reports 0.
    return v ? v : BrotliDecoderVersion();
}

} // namespace runtime::brotli
