// LZMA in the runtime's buffer form: 5 property bytes, the content size as
// 8 bytes little-endian, then the raw LZMA stream without end marker.  Every
// operation here reads and writes that form; every failure raises
// exceptions_namespace::compress_exception.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace runtime::lzma {

constexpr std::size_t props_size = 5;
constexpr std::size_t header_size = 13;
// The property bytes every encoder here writes: lc=3, lp=0, pb=2 and a
// 16 MiB dictionary.
inline constexpr unsigned char encoder_props[props_size] = {0x5D, 0x00, 0x00, 0x00, 0x01};

// The version text of the LZMA library built in.
const char* version();

// The content size stored at offsets 5..12; a buffer of 12 bytes or fewer is
// refused.
std::uint64_t decompressed_size(const void* data, std::size_t length);

// Appends the content of a whole buffer form to `out`; returns 0.
int decompress_buffer(const void* data, std::size_t length, std::string& out);
// Replaces `data` (a buffer form, optionally preceded by one zero byte) by its
// content.
void decompress(std::string& data);
// `out` becomes the content of the file, which holds a buffer form.
void decompress_file_to_string(const char* path, std::string& out);
// Writes the content of the source's buffer form to the target (created with
// `mode`); fills the MD5 hex text and the content size when asked for.
void decompress_file(const char* source, const char* target, std::string* md5, std::uint64_t* size, mode_t mode);
// The same into a descriptor open for writing, which it takes over (closed when done, also on
// failure); `target` names it in error texts.
void decompress_file(const char* source, int target_fd, const char* target, std::string* md5, std::uint64_t* size);
// The same handing the content to `write` piece by piece, in order, as it is decoded; whatever
// `write` raises ends the decoding and arrives wrapped as every failure here.
void decompress_file(const char* source, const std::function<void(const std::uint8_t*, std::size_t)>& write,
                     std::string* md5, std::uint64_t* size);
// The same from the regular file open on source_fd, read from its start whatever the descriptor's
// offset (it is left open); `source` names it in the failure texts, which are those of the file
// decoders ("file open error" when the descriptor is not of a regular file).
void decompress_fd(int source_fd, const char* source,
                   const std::function<void(const std::uint8_t*, std::size_t)>& write, std::string* md5,
                   std::uint64_t* size);

// Appends the buffer form of the data to `out`; returns out's new size.
std::size_t compress_buffer(const void* data, std::size_t length, std::string& out);
// Replaces `data` by the buffer form of its content.
void compress(std::string& data);
// Writes the buffer form of the data to the target file.
void compress_to_file(const void* data, std::size_t length, const char* target);
// Reads the whole source and writes its buffer form to the target.
void compress_file(const char* source, const char* target);

// The largest content size a stream of `stream_length` bytes can decode to.
// No LZMA stream expands more than about 7100 times; sizes beyond this bound
// are refused before anything is allocated.
std::uint64_t max_content_size(std::uint64_t stream_length) noexcept;

} // namespace runtime::lzma
