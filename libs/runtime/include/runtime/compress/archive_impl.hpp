// The implementation record of runtime::zlvar::ar_t, shared by the writer and
// the reader.  Internal to the runtime.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "runtime/compress/archive.hpp"
#include "runtime/crypto/hash.hpp"

namespace runtime::zlvar {

// The writer and the reader work on the same state: one stream, one running SHA-1 and one index of
// contents by digest. Their methods therefore depend on where the stream stands, and a change to
// the position in one affects the next call of the other.
class ar_t::impl {
public:
    // Value type of the index: the place and size recorded for a content under its digest.
    struct content_t {
        std::uint64_t position = 0;
        std::uint64_t size = 0;
    };
    // Digests ordered by length, then by their bytes.
    struct digest_less {
        bool operator()(const std::string& a, const std::string& b) const noexcept
        {
            // The lengths are compared first because memcmp below reads a.size() bytes from both
            // strings. A shorter digest sorts first whatever its bytes, and equal digests compare
            // false both ways, as std::map requires.
            if (a.size() != b.size())
                return a.size() < b.size();
            return std::memcmp(a.data(), b.data(), a.size()) < 0;
        }
    };

    impl(const lstr_t& path, bool no_duplicate_check);
    ~impl();

    // Writer.
    bool create();
    int add_file(const std::string& name, std::uint64_t size, std::int32_t quality, std::uint8_t mode,
                 std::uint32_t flags, bool lower_case, bool lzma_allowed, bool brotli_allowed, int* storage);
    void write(const void* bytes, std::size_t count);
    void write_number(std::uint64_t value);
    void write_type(std::uint8_t type);
    void write_file_header(const std::string& name, std::uint32_t flags, std::uint64_t size);
    void write_eof(bool swallow);
    void close();

    // Reader.
    bool open(bool read_only);
    bool read_record(const enum_func_t& enumerate, bool verify, const data_func_t& data, const sign_func_t& sign);
    void extract(void* destination, std::uint64_t size, std::uint64_t position, std::string* hash);
    void find_eof();
    void write_signature(const void* signature, std::size_t length);

    std::uint8_t read_byte();
    std::uint8_t read_type();
    std::uint64_t read_number(std::uint64_t& counter);
    void read(void* buffer, std::uint64_t count, const char* word);
    void read(std::string& out, std::uint64_t count, const char* word);
    void skip_record(std::uint64_t length);
    void decompress_block(std::uint64_t length, bool verify, bool content_wanted, std::uint32_t& flags,
                          std::string& hash, std::uint32_t mode, std::string& data, std::uint64_t size);
    [[noreturn]] void raise_unexpected_record(std::uint8_t type);

    // Helpers.
    bool tracing() const noexcept;
    // The attribute counts the hidden object pointer as argument 1, so the format is 2 and the
    // values start at 3.
    void trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Records begin after the 20 header bytes, so 0 is never the position of one.
    std::uint64_t position() const noexcept; // current offset, 0 when unknown
    [[noreturn]] void raise(const char* what, std::uint32_t code) const;
    // Takes the error as a parameter, so a caller can save errno before a further call changes it.
    [[noreturn]] void raise_errno(const char* what, std::uint32_t code, int error) const;
    void require_handle() const;
    // Bytes between the current position and the end of the file.
    std::uint64_t remaining() const;

    // Holds at most one place per digest, since the map's keys are unique.
    std::map<std::string, content_t, digest_less> index;
    std::string path;
    hash::sha1_t digest;
    FILE* handle = nullptr;
    // Both feed the ratio, stored * 100 / total: 250 stored of 1000 gives 25. They start at 0.
    std::uint64_t total = 0;
    std::uint64_t stored = 0;
    std::uint32_t digest_length = 0;
    bool end_pending = false;
    bool no_duplicate_check = false;
};

} // namespace runtime::zlvar
