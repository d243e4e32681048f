// The runtime's decoders of compressed data from other programs: the first byte chooses 0 the LZMA
// buffer form, 1 a Brotli stream (the next 2 bytes its expected size), 2 a zlib stream, 3 an LZMA
// and 4 a Brotli encoding of the rest. Holds: only the library's own errors, a bounded output, and
// what is encoded decodes to the same bytes.
#include "fuzz_support.hpp"

#include <runtime/compress/brotli.hpp>
#include <runtime/compress/lzma.hpp>
#include <runtime/compress/zlib.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::string rest = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        fuzz::own_errors_only([&] {
            std::string out;
            runtime::lzma::decompress_buffer(rest.data(), rest.size(), out);
        });
        break;
    case 1: {
        const std::uint64_t expected = (std::uint64_t(data[1]) << 8) | data[2];
        std::string out;
        runtime::brotli::context_t::make(9, 0)->decompress(rest.substr(2), expected, out);
        fuzz::require(out.size() <= expected, "no more than the expected size");
        break;
    }
    case 2:
        fuzz::own_errors_only([&] { runtime::z_stream_t::unpack(runtime::lstr_t(rest.data(), rest.size())); });
        break;
    case 3: {
        std::string packed;
        runtime::lzma::compress_buffer(rest.data(), rest.size(), packed);
        std::string back;
        runtime::lzma::decompress_buffer(packed.data(), packed.size(), back);
        fuzz::require(back == rest, "LZMA gives back what it encoded");
        break;
    }
    default: {
        auto context = runtime::brotli::context_t::make(5, 0);
        std::string packed;
        fuzz::require(context->compress(rest, packed), "Brotli encodes");
        std::string back;
        fuzz::require(context->decompress(packed, rest.size(), back) && back == rest,
                      "Brotli gives back what it encoded");
        break;
    }
    }
    return 0;
}
