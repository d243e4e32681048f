// Brotli behind the runtime's conventions: a context that owns an encoder and a
// decoder made on first use, one-shot and streaming operations and optional
// accounting of the memory the library takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct BrotliEncoderStateStruct;
struct BrotliDecoderStateStruct;

namespace runtime::brotli {

class context_t {
public:
    // A new context; no library state is made until it is needed.
    static std::unique_ptr<context_t> make(std::int32_t quality, std::uint32_t mode);

    context_t(std::int32_t quality, std::uint32_t mode);
    ~context_t();
    context_t(const context_t&) = delete;
    context_t& operator=(const context_t&) = delete;

    // True and `output` holds the compressed stream of `input`; false and
    // `output` emptied with its storage released.
    bool compress(const std::string& input, std::string& output);
    // Decodes `input` into `output`; true only when the stream is complete and
    // decodes to exactly `expected` bytes.  The output grows with what is
    // decoded, so a wrong expected size costs no memory of its own; on false
    // the output holds what could be decoded, never more than `expected`.
    bool decompress(const std::string& input, std::uint64_t expected, std::string& output);

    // One step of the library's streaming calls.  Operation 0 flushes,
    // 1 finishes, any other value processes.  True when the library answered
    // success.
    bool compress_stream(int operation, std::size_t* available_in, const std::uint8_t** next_in,
                         std::size_t* available_out, std::uint8_t** next_out);
    // True unless the library reports an error (needing more input or more
    // room for output are both fine).
    bool decompress_stream(std::size_t* available_in, const std::uint8_t** next_in, std::size_t* available_out,
                           std::uint8_t** next_out);

    // The encoder has finished its stream and holds no pending output.
    bool is_finished();
    // The decoder's error code; 0 without a decoder.
    int error_code() const;

    // Creates the encoder if needed and tells it the expected input size
    // (0xFFFFFFFF when it does not fit in 32 bits).
    void set_size_hint(std::uint64_t size);

    void release_encoder();
    void release_decoder();

    // Memory accounting (only kept when the Brotli memory debug setting is on).
    std::uint64_t memory_now() const noexcept { return now_; }
    std::uint64_t memory_peak() const noexcept { return peak_; }

    // The library's allocation callbacks; `opaque` is the context.
    static void* alloc(void* opaque, std::size_t size);
    static void free(void* opaque, void* block);

private:
    void ensure_encoder();
    void ensure_decoder();

    BrotliEncoderStateStruct* encoder_ = nullptr;
    BrotliDecoderStateStruct* decoder_ = nullptr;
    std::uint64_t now_ = 0;
    std::uint64_t peak_ = 0;
    std::int32_t quality_;
    std::uint32_t mode_;
    bool memory_debug_;
};

// The library's text for a decoder error code, or "No error" when it has none.
std::string error_text(int code);
// The encoder library's version number, or the decoder's when that is 0.
std::uint32_t version();

} // namespace runtime::brotli
