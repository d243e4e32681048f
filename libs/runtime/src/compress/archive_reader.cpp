// The "jox" archive reader: opening with checks of both ends, the record walk,
// extraction, the append scan and the signature.
//
// Lengths and sizes read from the file are never trusted for allocation: a
// payload longer than what is left of the file is a premature end of file,
// and content is decoded by decoders that grow their output with what they
// really produce.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "runtime/compress/archive.hpp"
#include "runtime/compress/archive_impl.hpp"
#include "runtime/compress/brotli.hpp"
#include "runtime/compress/lzma.hpp"
#include "runtime/fs/fd.hpp"
#include "runtime/fs/path.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/format.hpp"

namespace runtime::zlvar {

namespace lg = runtime::logging;

namespace {
// States of the record walk. In state_hdr_eof a header or the end record comes next. A header with
// a size above 0 leads to state_ref_data_hash, where a back link is still accepted; a compression
// record or a followed link leads to state_data_hash, where it is not. The hash record leads back
// to state_hdr_eof.
constexpr unsigned state_hdr_eof = 0;
constexpr unsigned state_data_hash = 1;
constexpr unsigned state_ref_data_hash = 2;
} // namespace

// ---- opening ---------------------------------------------------------------

bool ar_t::impl::open(bool read_only)
{
    // Checks the header and the end of the file, then opens the file afresh and stops behind the
    // header, where read_record has to start. A file that is missing or too short gives false; one
    // whose bytes don't match the format throws. Opening for append or signing needs read_only to
    // be false.
    trace("jox: opening");
    if (handle)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "!handle_");
    const char* mode = read_only ? "rbs" : "r+b";
    if (!runtime::file::fopen(handle, path.c_str(), mode) || !handle) {
        handle = nullptr;
        return false;
    }
    // setvbuf is only allowed before the first read or seek on a stream, so it comes directly
    // after opening.
    if (::setvbuf(handle, nullptr, _IOFBF, 65536) != 0)
        raise_errno(": setvbuf failed because of ", 1, errno);

    trace("jox: read header %llu", static_cast<unsigned long long>(position()));
    unsigned char head[header_length];
    if (::fread(head, 1, header_length, handle) != header_length)
        return false;
    if (std::memcmp(head, archive_header, header_length) != 0)
        raise(": invalid structure", 1);

    // Size of everything from the end record to the end of the file: 1 length byte, 1 type byte,
    // the digest, 64 signature bytes and the 20-byte trailer. With a 20-byte digest that is 20 +
    // 86 = 106.
    const std::size_t tail_length = digest_length + 86;
    trace("jox: seek to trailer EOF-%lu", static_cast<unsigned long>(tail_length));
    struct stat st;
    // Without this check, the seek below would aim before the start of a short file; one of 105
    // bytes is turned away here.
    if (::fstat(::fileno(handle), &st) != 0 || st.st_size < static_cast<off_t>(tail_length))
        return false;
    if (::fseeko(handle, -static_cast<off_t>(tail_length), SEEK_END) != 0)
        return false;
    trace("jox: read trailer %llu", static_cast<unsigned long long>(position()));
    std::string tail(tail_length, '\0');
    if (::fread(tail.data(), 1, tail_length, handle) != tail_length)
        return false;
    // The length of the end record is one encoded byte, 20 + 64 = 84, which fits because it is
    // below 128. Should the digest or signature grow to a sum of 128 or more, the number would
    // take two bytes and the fixed offsets here and in write_signature would be wrong.
    if (static_cast<unsigned char>(tail[0]) != digest_length + signature_length)
        raise(": invalid structure, error 1", 1);
    // The second byte is the record type, which has to be 0 for an end record.
    if (tail[1] != 0)
        raise(": invalid structure, error 2", 1);
    // The trailer starts after length, type, digest and signature: 1 + 1 + 20 + 64 = 86, which is
    // digest_length + 66.
    if (std::memcmp(tail.data() + digest_length + 66, archive_trailer, header_length) != 0)
        raise(": invalid structure, error 3", 1);

    ::fclose(handle);
    handle = nullptr;
    trace("jox: reopen");
    if (!runtime::file::fopen(handle, path.c_str(), mode) || !handle) {
        handle = nullptr;
        return false;
    }
    trace("jox: skip header %llu", static_cast<unsigned long long>(position()));
    const bool ok = ::fseeko(handle, static_cast<off_t>(header_length), SEEK_SET) == 0;
    trace("jox: skiped header, now %llu -> rc=%u", static_cast<unsigned long long>(position()), ok ? 1u : 0u);
    return ok;
}

// ---- primitives --------------------------------------------------------------

std::uint64_t ar_t::impl::remaining() const
{
    // Bytes between the current position and the end of the file, 0 when the position is at or
    // past the end. If the size or position can't be found, the maximum is returned, so the
    // caller's length check passes and the read itself reports the problem.
    struct stat st;
    const off_t at = ::ftello(handle);
    if (at < 0 || ::fstat(::fileno(handle), &st) != 0)
        return UINT64_MAX;
    return st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
}

std::uint8_t ar_t::impl::read_byte()
{
    unsigned char b = 0;
    // A short read can mean the end of the file or an I/O error; only the second has a useful
    // errno, so the two are reported differently.
    if (::fread(&b, 1, 1, handle) != 1) {
        if (::feof(handle))
            raise(": read error: premature end-of-file", 7);
        raise_errno(": read error: ", 7, errno);
    }
    return b;
}

std::uint8_t ar_t::impl::read_type()
{
    const std::uint8_t type = read_byte();
    trace("jox: read_type <%02x> (%s)", static_cast<unsigned>(type), record_type_name(type));
    return type;
}

// Adds the number of bytes read to counter rather than setting it. The record walk starts it at 1
// to include the type byte that follows; callers that compare it with a record length start it at
// 0.
std::uint64_t ar_t::impl::read_number(std::uint64_t& counter)
{
    unsigned char bytes[num_bufsize];
    std::size_t n = 0;
    for (;;) {
        const std::uint8_t b = read_byte();
        ++counter;
        // Tested before the byte is stored, so a number that never ends can't run past the buffer.
        if (n == num_bufsize)
            raise(": read error: too long number", 7);
        bytes[n++] = b;
        if (!(b & 0x80))
            break;
    }
    std::uint64_t value = 0;
    // The loop ended on a byte with a clear top bit, so decode_number finds the end of the number
    // and uses all n bytes.
    decode_number(value, bytes, n);
    if (tracing())
        trace("jox: read_number <%s> -> %llu", runtime::to_hex(bytes, n, true).c_str(),
              static_cast<unsigned long long>(value));
    return value;
}

// Reads exactly count bytes or throws; a count of 0 touches neither the buffer nor the file.
void ar_t::impl::read(void* buffer, std::uint64_t count, const char* word)
{
    trace("jox: read %llu bytes %s from %llu", static_cast<unsigned long long>(count), word,
          static_cast<unsigned long long>(position()));
    if (count == 0)
        return;
    if (::fread(buffer, 1, static_cast<std::size_t>(count), handle) != count) {
        if (::feof(handle))
            raise(": read error: premature end-of-file", 7);
        raise_errno(": read error: ", 7, errno);
    }
}

// Appends to out instead of replacing it. The content walk depends on that: an LZMA header may
// already be there, and each data record is added behind the one before.
void ar_t::impl::read(std::string& out, std::uint64_t count, const char* word)
{
    // A length beyond the end of the file cannot be satisfied: refuse it
    // before making room for it.
    if (count > remaining()) {
        trace("jox: read %llu bytes %s from %llu", static_cast<unsigned long long>(count), word,
              static_cast<unsigned long long>(position()));
        raise(": read error: premature end-of-file", 7);
    }
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(count));
    // data() is taken after resize, which may have moved the string's storage.
    read(out.data() + at, count, word);
}

// Moves ahead without reading. A seek past the end of the file succeeds, so a length that is too
// large shows up only at the next read.
void ar_t::impl::skip_record(std::uint64_t length)
{
    trace("jox: skip %luB record from %llu", static_cast<unsigned long>(length),
          static_cast<unsigned long long>(position()));
    // Lengths that don't fit the signed off_t are refused before the seek; errno is not set in
    // that case, so EINVAL is reported.
    if (length > static_cast<std::uint64_t>(INT64_MAX) || ::fseeko(handle, static_cast<off_t>(length), SEEK_CUR) != 0)
        raise_errno(": seek error: ", 7, length > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno);
}

void ar_t::impl::raise_unexpected_record(std::uint8_t type)
{
    throw error_t(path + ": unexpected record '" + record_type_name(type) + "' (type=" + std::to_string(type) + ")", 7);
}

// ---- content check -------------------------------------------------------------

void ar_t::impl::decompress_block(std::uint64_t length, bool verify, bool content_wanted, std::uint32_t& flags,
                                  std::string& hash, std::uint32_t mode, std::string& data, std::uint64_t size)
{
    // Handles the hash record that ends an entry: reads the expected hash, unpacks data in place
    // and compares. A mismatch sets flag_hash_error in flags instead of throwing, which leaves the
    // decision to the caller: extract throws, read_record passes the flag on to the enumerate
    // callback.
    hash.clear();
    read(hash, length, "file hash");
    // A plain listing needs the stored hash but not the content. No data was collected in that
    // case, so there is nothing to unpack or compare.
    if (!verify && !content_wanted) {
        trace("jox: file hash: do not need data");
        return;
    }
    if (tracing())
        trace("jox: read %llu bytes <%s>", static_cast<unsigned long long>(data.size()),
              runtime::to_hex(data.data(), data.size(), true).c_str());
    // The stored kind needs no work, because data already holds the content as it was.
    if (mode == storage_stored) {
        trace("jox: file hash: stored data");
    } else if (mode == storage_brotli) {
        trace("jox: file hash: %s: decompress %llu bytes", "brotli", static_cast<unsigned long long>(data.size()));
        std::string result;
        {
            auto context = runtime::brotli::context_t::make(9, 0);
            context->decompress(data, size, result);
        }
        trace("jox: file hash: %s: decompressed %llu to %llu bytes", "brotli",
              static_cast<unsigned long long>(data.size()), static_cast<unsigned long long>(result.size()));
        data.swap(result);
    } else if (mode == storage_lzma) {
        trace("jox: file hash: %s: decompress %llu bytes", "lzma", static_cast<unsigned long long>(data.size()));
        if (tracing())
            trace("jox: lzma unpack %llu: %s", static_cast<unsigned long long>(data.size()),
                  runtime::to_hex(data.data(), data.size(), true).c_str());
        std::string result;
        try {
            // data starts with the header that lzma_header put there when the compression record
            // was read, followed by the joined data records.
            runtime::lzma::decompress_buffer(data.data(), data.size(), result);
            // The decoder's output has to be exactly as long as the size from the file header.
            if (result.size() != size)
                exceptions_namespace::raise_zlvar_exception("size missmatch: %llu extracted but %llu expected",
                                                            static_cast<unsigned long long>(result.size()),
                                                            static_cast<unsigned long long>(size));
        } catch (const std::exception& e) {
            throw error_t(path + ": LZMA error: " + e.what(), 7);
        }
        trace("jox: file hash: %s: decompressed %llu to %llu bytes", "lzma",
              static_cast<unsigned long long>(data.size()), static_cast<unsigned long long>(result.size()));
        data.swap(result);
    } else {
        exceptions_namespace::raise_zlvar_exception("unknown compression %llu", static_cast<unsigned long long>(mode));
    }
    hash::sha1_t check;
    check.update(data.data(), data.size());
    check.finalize();
    // The length is compared first, so memcmp never reads beyond the computed digest when the
    // record's length differs.
    if (hash.size() != check.digest_length() || std::memcmp(hash.data(), check.raw_digest(), hash.size()) != 0) {
        flags |= flag_hash_error;
        trace("jox: file hash: data hash error");
    }
}

// ---- the record walk -----------------------------------------------------------

bool ar_t::impl::read_record(const enum_func_t& enumerate, bool verify, const data_func_t& data_func,
                             const sign_func_t& sign)
{
    // Walks the records from the current position to the end record, calling back for each entry.
    // It returns true with the file placed at the start of the end record, ready for add_file to
    // overwrite it. It returns false if the end record has the wrong length or, with verify, the
    // header digest doesn't match; other damage throws.
    require_handle();
    // When false, content is skipped by seeking, which keeps a listing cheap even for large files.
    const bool content_wanted = verify || static_cast<bool>(data_func);
    unsigned state = state_hdr_eof;
    std::string data;
    std::string hash;
    std::string name;
    // Brotli is the default because the writer adds no compression record for it.
    std::uint32_t mode = storage_brotli;
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint64_t stored_length = 0;
    std::uint64_t ref_length = 0;
    std::uint64_t entry_position = 0;
    off_t back_to = 0;

    for (;;) {
        trace("jox: read record from %llu state=%s", static_cast<unsigned long long>(position()),
              reader_state_name(state));
        // Starts at 1 for the type byte; read_number adds the bytes of the length. At the end
        // record it tells how far to go back.
        std::uint64_t counter = 1;
        const std::uint64_t length = read_number(counter);
        const std::uint8_t type = read_type();
        // The writer makes no empty records, so a length of 0 can't belong to a valid one.
        if (length == 0)
            exceptions_namespace::raise_BUG_exception("assertion failed: %s", "reclen");
        trace("jox: record: size=%lu type=%u (%s)", static_cast<unsigned long>(length), static_cast<unsigned>(type),
              record_type_name(type));

        if (state == state_hdr_eof) {
            if (type == record_eof) {
                if (length != digest_length + signature_length)
                    return false;
                // The payload is read only if someone needs it. Otherwise the position stays just
                // behind the type byte, and counter matches that.
                if (verify || sign) {
                    std::string payload;
                    read(payload, length, "header hash + signature");
                    counter += length;
                    if (verify) {
                        // Finalizing is left to verifying walks. find_eof walks without verify, so
                        // the digest stays open and goes on over the headers of files added later.
                        digest.finalize();
                        if (std::memcmp(payload.data(), digest.raw_digest(), digest_length) != 0)
                            return false;
                    }
                    // The signature follows the digest in the payload; the callback gets a pointer
                    // into a local string, valid only during the call.
                    if (sign) {
                        trace("jox: signfunc: len=%llu", static_cast<unsigned long long>(signature_length));
                        sign(reinterpret_cast<const unsigned char*>(payload.data()) + digest_length, signature_length);
                    }
                }
                trace("jox: EOF: seek back %lu from %llu", static_cast<unsigned long>(counter),
                      static_cast<unsigned long long>(position()));
                // Goes back over what was read of the end record: 1 + 1 = 2 bytes if the payload
                // was left alone, 2 + 84 = 86 if it was read. The seek also permits the change
                // from reading to writing that C demands on an update stream.
                if (::fseeko(handle, -static_cast<off_t>(counter), SEEK_CUR) != 0)
                    raise_errno(": seek error: ", 7, errno);
                trace("jox: EOF: seek back, now at %llu", static_cast<unsigned long long>(position()));
                return true;
            }
            if (type != record_header)
                raise_unexpected_record(type);
            std::string payload;
            read(payload, length, "header");
            // The place just behind the header, the same offset that add_file keeps in its index.
            // Callbacks get it as the entry's position, and extract expects it.
            const off_t at = ::ftello(handle);
            if (at < 0)
                raise_errno(": fgetpos error: ", 7, errno);
            entry_position = static_cast<std::uint64_t>(at);
            // Uses the raw payload, before the name is changed below, so the digest agrees with
            // the writer's.
            digest.update(payload.data(), payload.size());
            const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
            std::size_t left = payload.size();
            std::uint64_t header_flags = 0;
            // Takes the flags, then the size, from the front of the payload; what is left is the
            // name and must not be empty.
            std::size_t used = decode_number(header_flags, p, left);
            p += used;
            left -= used;
            used = decode_number(size, p, left);
            p += used;
            left -= used;
            if (!(left > 0))
                exceptions_namespace::raise_BUG_exception("assertion failed: %s", "l > 0");
            flags = static_cast<std::uint32_t>(header_flags);
            const std::string stored_name(reinterpret_cast<const char*>(p), left);
            if (enumerate) {
                // The callback may see a name that differs from the stored one, since dot parts
                // are removed; a warning then shows both.
                name = stored_name;
                if (runtime::file::strip_dot_parts(name)) {
                    if (auto key = lg::is_enabled(lg::subsystems::root, lg::levels::warning))
                        lg::print(key, "%s: skip dot parts in \"%.*s\" path, use \"%s\" instead", path.c_str(),
                                  static_cast<int>(stored_name.size()), stored_name.data(), name.c_str());
                }
            }
            // Drops the previous entry's content, as reads append to this string.
            data.clear();
            trace("jox: header: flags=%lx size=%llu '%.*s'", static_cast<unsigned long>(flags),
                  static_cast<unsigned long long>(size), static_cast<int>(stored_name.size()), stored_name.data());
            // Content records follow only if the size is above 0. The per-entry values are set
            // back here so that nothing of the entry before is carried over, above all its
            // compression mode.
            if (size > 0) {
                state = state_ref_data_hash;
                trace("jox: read: set state=%s", reader_state_name(state));
                mode = storage_brotli;
                stored_length = 0;
                ref_length = 0;
            } else if (enumerate) {
                // An entry without content is reported at once, with zero lengths and a hash of
                // zero bytes, because no hash record will follow to trigger the callback. The
                // state stays at state_hdr_eof.
                flags &= ~static_cast<std::uint32_t>(flag_backref);
                trace("jox: enumfunc: flags=%llx llen=%llu clen=%llu ulen=%llu pos=%llu cmode=%u '%s'",
                      static_cast<unsigned long long>(flags), 0ull, 0ull, 0ull,
                      static_cast<unsigned long long>(entry_position), 2u, name.c_str());
                const std::string zeros(digest_length, '\0');
                enumerate(name, flags, 0, 0, reinterpret_cast<const unsigned char*>(zeros.data()), digest_length, 0,
                          storage_brotli);
            }
            continue;
        }

        if (state == state_data_hash || state == state_ref_data_hash) {
            switch (type) {
            case record_backref: {
                // After a link has been followed the state is state_data_hash, so a link that
                // leads to another link is refused and the walk can't go round in circles.
                if (state != state_ref_data_hash)
                    raise_unexpected_record(type);
                // Without an enumerate callback links are not followed: the entry ends here, and a
                // data callback gets no call for it.
                if (!enumerate) {
                    skip_record(length);
                    state = state_hdr_eof;
                    trace("jox: read: set state=%s", reader_state_name(state));
                    break;
                }
                flags |= flag_backref;
                state = state_data_hash;
                // Counts the bytes of the link itself, which is later reported as the entry's
                // stored length: 2 for a link to offset 300.
                ref_length = 0;
                const std::uint64_t link = read_number(ref_length);
                // The entry is reported with the position of the first copy, so extract can be
                // called on it as on any other.
                entry_position = link;
                trace("jox: read: set state=%s", reader_state_name(state));
                // The next header begins here, behind the link. The walk now jumps to the first
                // copy's records and comes back after their hash record.
                back_to = ::ftello(handle);
                if (back_to < 0)
                    raise_errno(": read ref: fgetpos error: ", 7, errno);
                trace("jox: read ref: back to pos=%llu", static_cast<unsigned long long>(link));
                if (link > static_cast<std::uint64_t>(INT64_MAX) ||
                    ::fseeko(handle, static_cast<off_t>(link), SEEK_SET) != 0)
                    raise_errno(": read ref: fsetpos error #1: ", 7,
                                link > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno);
                break;
            }
            case record_compression: {
                std::uint64_t counter2 = 0;
                const std::uint64_t value = read_number(counter2);
                mode = static_cast<std::uint32_t>(value);
                state = state_data_hash;
                trace("jox: read compression: %llu", static_cast<unsigned long long>(value));
                // The number has to fill the record exactly; otherwise the next record would be
                // read from the wrong place.
                if (counter2 != length)
                    exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                              "(decltype(bytes))reclen == bytes");
                trace("jox: read: set state=%s", reader_state_name(state));
                // Must happen before the first data record is appended, because the decoder
                // expects the header in front.
                if (content_wanted && mode == storage_lzma)
                    lzma_header(data, size);
                // The cast above keeps the low 32 bits, so 4294967298 would look like 2. The
                // largest value stands for a mode that decompress_block refuses as unknown.
                if (value > UINT32_MAX)
                    mode = UINT32_MAX;
                break;
            }
            case record_data:
                // Sums the payloads of all data records, giving the packed size of the entry
                // without record lengths and types.
                stored_length += length;
                if (content_wanted)
                    read(data, length, "file data");
                else
                    skip_record(length);
                break;
            case record_hash: {
                state = state_hdr_eof;
                trace("jox: read: set state=%s", reader_state_name(state));
                // With no callback to serve, the entry's hash and content are not looked at.
                if (!enumerate && !data_func) {
                    skip_record(length);
                    break;
                }
                decompress_block(length, verify, static_cast<bool>(data_func), flags, hash, mode, data, size);
                // Content is delivered before the entry is announced: for one file the data
                // callback comes first, then enumerate. A hash mismatch does not hold the data
                // back; it appears in the flags given to enumerate.
                if (data_func) {
                    trace("jox: datafunc: len=%llu", static_cast<unsigned long long>(data.size()));
                    data_func(data.data(), data.size());
                }
                if (enumerate) {
                    // A duplicate costs the archive just its link, so the link's length is
                    // reported, not the packed size of the copy it points to.
                    const std::uint64_t reported = (flags & flag_backref) ? ref_length : stored_length;
                    trace("jox: enumfunc: flags=%llx llen=%llu clen=%llu ulen=%llu pos=%llu cmode=%u '%s'",
                          static_cast<unsigned long long>(flags), static_cast<unsigned long long>(ref_length),
                          static_cast<unsigned long long>(stored_length), static_cast<unsigned long long>(size),
                          static_cast<unsigned long long>(entry_position), mode, name.c_str());
                    enumerate(name, flags, reported, size, reinterpret_cast<const unsigned char*>(hash.data()),
                              hash.size(), entry_position, mode);
                }
                // Returns from the first copy to the place behind the link. An ordinary entry
                // needs no seek, as the next record already follows.
                if (flags & flag_backref) {
                    trace("jox: read ref: forward to pos=%llu", static_cast<unsigned long long>(back_to));
                    if (::fseeko(handle, back_to, SEEK_SET) != 0)
                        raise_errno(": read ref: fsetpos error #2: ", 7, errno);
                }
                break;
            }
            default:
                raise_unexpected_record(type);
            }
            continue;
        }
        raise((": unknown reader state #" + std::to_string(state)).c_str(), 7);
    }
}

// ---- extraction --------------------------------------------------------------

void ar_t::impl::extract(void* destination, std::uint64_t size, std::uint64_t where, std::string* hash_out)
{
    // Copies one entry's content to destination, which must have room for size bytes. The
    // arguments where and size are those that the enumerate callback received. A size of 0 returns
    // before the archive is even required to be open. The file position is moved and not restored,
    // so a walk can't simply go on afterwards.
    if (size == 0)
        return;
    require_handle();
    if (where > static_cast<std::uint64_t>(INT64_MAX) || ::fseeko(handle, static_cast<off_t>(where), SEEK_SET) != 0)
        raise_errno(": fsetpos error: ", 7, where > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno);
    trace("jox: extract %llu bytes from %llu/%llu", static_cast<unsigned long long>(size),
          static_cast<unsigned long long>(position()), static_cast<unsigned long long>(where));
    std::string data;
    std::uint32_t mode = storage_brotli;
    bool have_data = false;
    std::uint8_t type = 0;
    std::uint64_t length = 0;
    // Collects an optional compression record and then the data records. Any other type ends the
    // loop, as does a compression record after data; the check below then accepts nothing but a
    // hash record.
    for (;;) {
        std::uint64_t counter = 1;
        length = read_number(counter);
        type = read_type();
        if (type == record_compression && !have_data) {
            std::uint64_t counter2 = 0;
            const std::uint64_t value = read_number(counter2);
            // Limited before use, so an oversized value can't be taken for a known mode.
            mode = value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
            trace("jox: read compression: %llu", static_cast<unsigned long long>(value));
            if (counter2 != length)
                exceptions_namespace::raise_BUG_exception("assertion failed: %s", "(decltype(bytes))reclen == bytes");
            if (mode == storage_lzma)
                lzma_header(data, size);
        } else if (type == record_data) {
            have_data = true;
            read(data, length, "file data");
        } else {
            break;
        }
    }
    if (type != record_hash)
        raise_unexpected_record(type);
    std::uint32_t flags = 0;
    std::string hash;
    // Asks for verification, so the content is always unpacked and hashed here, whatever the
    // earlier walk did.
    decompress_block(length, true, true, flags, hash, mode, data, size);
    if (hash_out)
        *hash_out = hash;
    // flags started at 0 and decompress_block sets only the hash error, so any bit means a
    // mismatch.
    if (flags != 0)
        raise(": file hash mismatch", 7);
    // Both directions are checked before the copy, so destination gets exactly size bytes, and
    // stays untouched if anything failed.
    if (data.size() > size)
        raise(": extracted too much data", 7);
    if (data.size() < size)
        raise(": extracted too little data", 7);
    std::memcpy(destination, data.data(), static_cast<std::size_t>(size));
}

// ---- append scan ---------------------------------------------------------------

void ar_t::impl::find_eof()
{
    // Prepares an opened archive for more files by walking to the end record, where the next
    // header will go. The walk also brings the header digest up to date, so it has to start at the
    // first record, as open() leaves it. With duplicate checking off, no index is needed and no
    // callback is passed.
    if (no_duplicate_check) {
        read_record(enum_func_t(), false, data_func_t(), sign_func_t());
        return;
    }
    // Rebuilds the index from the archive itself, so files added now can link to content stored in
    // earlier sessions.
    index.clear();
    read_record(
        [this](const std::string&, std::uint32_t flags, std::uint64_t, std::uint64_t size, const unsigned char* hash,
               std::uint64_t hash_length, std::uint64_t where, std::uint32_t) {
            // Entries without the content flag have no data worth linking to, and empty ones carry
            // a hash of zeros.
            if (!(flags & flag_content))
                return;
            const std::string key(reinterpret_cast<const char*>(hash), static_cast<std::size_t>(hash_length));
            // The first copy wins, as in add_file. A duplicate in the archive arrives with the
            // same hash and its target's position, so it changes nothing.
            if (index.emplace(key, content_t{where, size}).second && tracing())
                trace("jox: find_eof <%s> -> %02llx", runtime::to_hex(hash, hash_length, false).c_str(),
                      static_cast<unsigned long long>(where));
        },
        false, data_func_t(), sign_func_t());
}

// ---- signature -------------------------------------------------------------------

void ar_t::impl::write_signature(const void* signature, std::size_t length)
{
    // Overwrites the signature field of an existing end record. The file keeps its length and the
    // header digest stays as it was. The archive must be open for writing and already have an end
    // record.
    trace("jox: write signature");
    // The field has a fixed size: a shorter signature would leave old bytes behind it, and a
    // longer one would run into the trailer.
    if (length != signature_length)
        throw error_t(
            "invalid signature length " + std::to_string(length) + ", must be " + std::to_string(signature_length), 12);
    require_handle();
    // Same layout and same tests as in open(), repeated so that nothing is overwritten unless the
    // file really ends with an end record and trailer.
    const std::size_t tail_length = digest_length + 86;
    trace("jox: seek to trailer EOF-%lu", static_cast<unsigned long>(tail_length));
    if (::fseeko(handle, -static_cast<off_t>(tail_length), SEEK_END) != 0)
        raise_errno(": seek error: ", 7, errno);
    trace("jox: read trailer %llu", static_cast<unsigned long long>(position()));
    std::string tail(tail_length, '\0');
    if (::fread(tail.data(), 1, tail_length, handle) != tail_length)
        raise_errno(": short read: ", 7, errno);
    if (static_cast<unsigned char>(tail[0]) != digest_length + signature_length)
        raise(": invalid structure, error 4", 7);
    if (tail[1] != 0)
        raise(": invalid structure, error 5", 7);
    if (std::memcmp(tail.data() + digest_length + 66, archive_trailer, header_length) != 0)
        raise(": invalid structure, error 6", 7);
    // Back over trailer and signature, 20 + 64 = 84 bytes, to the first byte after the digest. The
    // seek is also required between the read above and the write below on the same stream.
    if (::fseeko(handle, -static_cast<off_t>(signature_length + header_length), SEEK_END) != 0)
        raise_errno(": seek error: ", 7, errno);
    if (::fwrite(signature, 1, signature_length, handle) != signature_length)
        raise_errno(": write error: ", 2, errno);
    // Leaves the position at the end of the file. To add files after signing, the end record has
    // to be found again first.
    if (::fseeko(handle, 0, SEEK_END) != 0)
        raise_errno(": seek error: ", 7, errno);
}

} // namespace runtime::zlvar
