// The runtime's "jox" archive: named entries in one file, each entry's content
// stored on its own (LZMA, Brotli or as it is, whichever is smallest) and
// identified by its SHA-1; content the archive already holds is referenced
// instead of stored again.  The file ends with an end record (a SHA-1 over all
// entry headers and a 64-byte signature area) and a fixed trailer.
//
// Layout: 20 header bytes, the entries' records, the end record, 20 trailer
// bytes.  A record is a length (number encoding), a type byte and a payload
// of that length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/text/lstr.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime::zlvar {

// Entry flags as callers see them.
enum flag_t : std::uint32_t {
    flag_content = 0x00000001,    // the entry's content is in the archive (set by the writer's caller)
    flag_backref = 0x00000002,    // the reader reached the content through a back reference
    flag_hash_error = 0x80000000, // the content's SHA-1 differs from its hash record
};

// Record types.
enum record_type_t : std::uint8_t {
    record_eof = 0,
    record_header = 1,
    record_data = 2,
    record_hash = 3,
    record_backref = 4,
    record_compression = 5,
};

// Storage modes of an entry's content.
enum storage_t : std::uint32_t {
    storage_stored = 0,
    storage_backref = 1, // only as add_file's storage answer
    storage_brotli = 2,
    storage_lzma = 3,
};

constexpr std::size_t header_length = 20;
constexpr std::size_t signature_length = 64;
constexpr std::size_t max_data_record = 1048576;
constexpr std::size_t num_bufsize = 10;
extern const unsigned char archive_header[header_length];
extern const unsigned char archive_trailer[header_length];

// The archive's own error, thrown by value.  Codes: 1 structure and opening,
// 2 writing, 5 Brotli compression, 7 reading, seeking and content, 12 a bad
// signature length.
class error_t : public std::exception {
public:
    error_t(std::string message, std::uint32_t code) : message_(std::move(message)), code_(code) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    std::uint32_t code() const noexcept { return code_; }

private:
    std::string message_;
    std::uint32_t code_;
};

// Number encoding: big-endian groups of 7 bits (the first group holds bit 63
// alone), leading zero groups dropped, 0x80 on every byte but the last.
// Writes 1 to 10 bytes into `buffer` (at least num_bufsize bytes).
std::size_t encode_number(std::uint64_t value, unsigned char* buffer);
// Decodes one number; returns the bytes taken (0 for an empty input).
std::size_t decode_number(std::uint64_t& value, const unsigned char* data, std::size_t length);

// "eof", "header", "data", "hash", "backref", "compression", else "unknown".
const char* record_type_name(unsigned type);
// "hdr_eof", "data_hash", "ref_data_hash", else "unknown".
const char* reader_state_name(unsigned state);

// Appends the 13-byte LZMA header (the encoder's property bytes and `size`
// little-endian) with which a stored raw LZMA stream is decoded.
void lzma_header(std::string& out, std::uint64_t size);

class ar_t {
public:
    // name, flags, reference or stored length, size, hash, hash length,
    // position (for extract), storage mode.
    using enum_func_t = std::function<void(const std::string& name, std::uint32_t flags, std::uint64_t length,
                                           std::uint64_t size, const unsigned char* hash, std::uint64_t hash_length,
                                           std::uint64_t position, std::uint32_t mode)>;
    using data_func_t = std::function<void(const char* data, std::uint64_t length)>;
    using sign_func_t = std::function<void(const unsigned char* signature, std::uint64_t length)>;

    // A path without an extension gets ".jox".
    explicit ar_t(const lstr_t& path, bool no_duplicate_check = false);
    ~ar_t();
    ar_t(const ar_t&) = delete;
    ar_t& operator=(const ar_t&) = delete;

    // Writing.
    // A new archive file with a header and an end part; the stream stands at
    // offset 20.  False when the file cannot be made (errno tells why).
    bool create();
    // Adds the file `name` (read from disk when flags != 0 and size != 0).
    // Returns stored bytes * 100 / content bytes for stored content, 0 for a
    // back reference or an entry without content; `storage` receives 0, 2, 3
    // or 1 (back reference).
    int add_file(const std::string& name, std::uint64_t size, std::int32_t quality, std::uint8_t mode,
                 std::uint32_t flags, bool lower_case, bool lzma_allowed, bool brotli_allowed, int* storage);
    void write_eof(bool swallow);
    // Writes the end part when entries were added since the last one (errors
    // swallowed) and closes the stream.
    void close();
    // stored * 100 / total over the object's lifetime.
    unsigned ratio() const;
    void hash_update(const void* data, std::size_t length);
    static std::string hash_name();
    std::string path() const;
    bool exists() const;
    timestamp_t mtime() const;

    // Reading.
    // Checks both ends; true with the stream at offset 20.  False for a file
    // that cannot be opened, read or sought; error_t for a wrong structure.
    bool open(bool read_only);
    // Walks the records from the current position to the end record.
    bool read(const enum_func_t& enumerate, bool verify, const data_func_t& data, const sign_func_t& sign);
    // Copies the content of the entry at `position` (exactly `size` bytes).
    void extract(void* destination, std::uint64_t size, std::uint64_t position, std::string* hash);
    // Reads to the end record so that new entries are appended.
    void find_eof();
    // Writes the 64-byte signature area of the end record.
    void write_signature(const void* signature, std::size_t length);

    class impl;

private:
    std::unique_ptr<impl> impl_;
};

} // namespace runtime::zlvar
