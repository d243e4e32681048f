// The "jox" archive: format helpers, the archive object and the writer.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "runtime/compress/archive.hpp"
#include "runtime/compress/archive_impl.hpp"
#include "runtime/compress/brotli.hpp"
#include "runtime/compress/compress_settings.hpp"
#include "runtime/compress/lzma.hpp"
#include "runtime/fs/fd.hpp"
#include "runtime/fs/path.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/unicode_text.hpp"
#include "runtime/time/clock.hpp"
#include "runtime/time/time.hpp"

namespace runtime::zlvar {

namespace lg = runtime::logging;

// First bytes of an archive; open() compares all of them. The trailer below holds the same bytes
// in reverse order and closes the file, so both ends can be checked without walking the records.
const unsigned char archive_header[header_length] = {'J',  'O',  'X',  '5',  0x5A, 0xAC, 0xE3, 0xA3, 0x3B, 0x4E,
                                                     0x42, 0x29, 0xA3, 0x21, 0x18, 0xBD, 0x4A, 0xB0, 0x5B, 0x0F};
const unsigned char archive_trailer[header_length] = {0x0F, 0x5B, 0xB0, 0x4A, 0xBD, 0x18, 0x21, 0xA3, 0x29, 0x42,
                                                      0x4E, 0x3B, 0xA3, 0xE3, 0xAC, 0x5A, '5',  'X',  'O',  'J'};

// ---- format helpers --------------------------------------------------------

std::size_t encode_number(std::uint64_t value, unsigned char* buffer)
{
    // Writes 7 bits per byte, highest group first, with the top bit set on each byte but the last:
    // 300 = 2 * 128 + 44 becomes 0x82 0x2C. This short path is also what makes 0 work, as the loop
    // below skips leading zero groups and would write nothing for it. The buffer needs room for up
    // to 10 bytes, the length of a full 64-bit value.
    if (value < 128) {
        buffer[0] = static_cast<unsigned char>(value);
        return 1;
    }
    unsigned char* ptr = buffer;
    bool started = false;
    for (int shift = 63; shift >= 0; shift -= 7) {
        const unsigned group = static_cast<unsigned>(value >> shift) & 0x7F;
        if (!started && group == 0)
            continue;
        started = true;
        *ptr++ = static_cast<unsigned char>(group | (shift ? 0x80 : 0));
    }
    if (!(ptr <= buffer + num_bufsize))
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "ptr <= buf + num_bufsize");
    return static_cast<std::size_t>(ptr - buffer);
}

// Reverses encode_number and returns the bytes used: 0x82 0x2C gives 2 * 128 + 44 = 300 and
// returns 2. It stops at the first byte with a clear top bit, so numbers can be packed back to
// back with other data after them. Empty input gives value 0 and returns 0; input that ends inside
// a number raises.
std::size_t decode_number(std::uint64_t& value, const unsigned char* data, std::size_t length)
{
    value = 0;
    const unsigned char* p = data;
    const unsigned char* e = data + length;
    while (p < e) {
        const unsigned char b = *p++;
        value = value * 128 + (b & 0x7F);
        if (!(b & 0x80))
            return static_cast<std::size_t>(p - data);
    }
    if (length == 0)
        return 0;
    exceptions_namespace::raise_BUG_exception("assertion failed: %s", "p < e");
}

const char* record_type_name(unsigned type)
{
    switch (type) {
    case record_eof:
        return "eof";
    case record_header:
        return "header";
    case record_data:
        return "data";
    case record_hash:
        return "hash";
    case record_backref:
        return "backref";
    case record_compression:
        return "compression";
    default:
        return "unknown";
    }
}

// The numbers have to agree with the state constants of the archive reader, which passes its state
// here for trace text.
const char* reader_state_name(unsigned state)
{
    switch (state) {
    case 0:
        return "hdr_eof";
    case 1:
        return "data_hash";
    case 2:
        return "ref_data_hash";
    default:
        return "unknown";
    }
}

// Appends the header that an LZMA decoder needs: the property bytes, then the unpacked size as 8
// bytes, lowest first, so 300 gives 2C 01 and six zeros. add_file leaves the encoder's header out
// of the archive, and the reader calls this to put one back before the packed data.
void lzma_header(std::string& out, std::uint64_t size)
{
    // The property bytes are those the encoder writes; they do not depend on
    // the content, so they are learnt once from a small sample.
    static const std::string props = [] {
        std::string init("1234");
        runtime::lzma::compress(init);
        if (!(init.size() > runtime::lzma::props_size))
            exceptions_namespace::raise_BUG_exception("assertion failed: %s", "init.size() > sizeof lzma_props");
        return init.substr(0, runtime::lzma::props_size);
    }();
    out += props;
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(size & 0xFF));
        size >>= 8;
    }
}

// ---- implementation record: helpers ----------------------------------------

bool ar_t::impl::tracing() const noexcept { return compress::settings().zlvarfs_debug; }

// Writes only when both the debug setting and the info log level are on. Arguments are evaluated
// even when it is off, so callers test tracing() first when an argument is costly, such as a hex
// dump.
void ar_t::impl::trace(const char* format, ...) const
{
    if (!tracing())
        return;
    // Callers trace between a failed I/O call and their use of errno, so logging must not disturb
    // it.
    runtime::errno_saver_t saver;
    const lg::log_key_t key = lg::is_enabled(lg::subsystems::root, lg::levels::info);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    lg::vprint(key, format, args);
    va_end(args);
}

// Gives 0 both for a closed archive and for a failed ftello, so it serves trace text only. Code
// that stores or returns to an offset calls ftello itself and checks the result.
std::uint64_t ar_t::impl::position() const noexcept
{
    if (!handle)
        return 0;
    const off_t at = ::ftello(handle);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

void ar_t::impl::raise(const char* what, std::uint32_t code) const { throw error_t(path + what, code); }

// Takes the error number as an argument, so the caller reads errno before the message is put
// together.
void ar_t::impl::raise_errno(const char* what, std::uint32_t code, int error) const
{
    throw error_t(path + what + runtime::errno_text(error), code);
}

void ar_t::impl::require_handle() const
{
    if (!handle)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "handle_");
}

// ---- making the object -----------------------------------------------------

ar_t::impl::impl(const lstr_t& name, bool no_check) : no_duplicate_check(no_check)
{
    runtime::file::path_t parsed(name);
    path = parsed.full();
    // A name without an extension gets ".jox"; one that has an extension is kept as it is.
    if (parsed.ext().empty()) {
        const std::string with_extension = path + ".jox";
        path = runtime::file::path_t(lstr_t(with_extension)).full();
    }
    // Asks a throwaway SHA-1 object for its digest size, 20 bytes. The offsets of the end record
    // are computed from it.
    hash::sha1_t empty;
    empty.finalize();
    digest_length = empty.digest_length();
}

// Closes the stream without writing an end record; that is the task of close(), which the archive
// object's destructor calls first.
ar_t::impl::~impl()
{
    if (handle)
        ::fclose(handle);
}

// ---- writer ------------------------------------------------------------------

bool ar_t::impl::create()
{
    // Truncates or creates the file and writes the header and a complete end record, then goes
    // back to just after the header. An archive with no files is therefore already well formed,
    // and the first added file overwrites that end record. Returns false when the file can't be
    // opened, or when writing the header or the final seek fails; an error while writing the end
    // record is thrown.
    trace("jox: creating");
    if (handle)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "!handle_");
    if (!runtime::file::fopen(handle, path.c_str(), "w+b") || !handle) {
        handle = nullptr;
        return false;
    }
    trace("jox: write header at %llu", static_cast<unsigned long long>(position()));
    if (::fwrite(archive_header, 1, header_length, handle) != header_length) {
        // Keeps the errno of the failed write across fclose.
        runtime::errno_saver_t saver;
        ::fclose(handle);
        handle = nullptr;
        return false;
    }
    write_eof(false);
    const bool ok = ::fseeko(handle, static_cast<off_t>(header_length), SEEK_SET) == 0;
    trace("jox: skiped header, now at %llu -> rc=%u", static_cast<unsigned long long>(position()), ok ? 1u : 0u);
    return ok;
}

// All output of the writer except the file header and the signature goes through here. A count of
// 0 counts as a programming error, which also means that no record with an empty payload is
// written.
void ar_t::impl::write(const void* bytes, std::size_t count)
{
    require_handle();
    if (count == 0)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "_size");
    trace("jox: write %llu bytes buffer at %llu", static_cast<unsigned long long>(count),
          static_cast<unsigned long long>(position()));
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        // Writes in pieces of at most 4294967295 bytes: 5368709120 bytes go out as 4294967295 and
        // then 1073741825.
        const std::size_t piece = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : count;
        const std::size_t written = ::fwrite(p, 1, piece, handle);
        if (tracing())
            trace("jox: written %lu bytes rc=%u, now %llu <%s>", static_cast<unsigned long>(piece),
                  written == piece ? 1u : 0u, static_cast<unsigned long long>(position()),
                  runtime::to_hex(p, piece, true).c_str());
        if (written != piece)
            raise_errno(": write error: ", 2, errno);
        p += piece;
        count -= piece;
    }
}

void ar_t::impl::write_number(std::uint64_t value)
{
    require_handle();
    trace("jox: write number %llu", static_cast<unsigned long long>(value));
    unsigned char buffer[num_bufsize];
    write(buffer, encode_number(value, buffer));
}

void ar_t::impl::write_type(std::uint8_t type)
{
    require_handle();
    trace("jox: write record type %u (%s)", static_cast<unsigned>(type), record_type_name(type));
    write(&type, 1);
}

// Payload is flags, size and then the name, which has no length of its own because it fills the
// rest of the record. For a size of 300 and the name "a.txt", with flags below 128, that is 1 + 2
// + 5 = 8 bytes.
void ar_t::impl::write_file_header(const std::string& name, std::uint32_t flags, std::uint64_t size)
{
    require_handle();
    unsigned char buffer[num_bufsize];
    std::string payload;
    payload.append(reinterpret_cast<const char*>(buffer), encode_number(flags, buffer));
    payload.append(reinterpret_cast<const char*>(buffer), encode_number(size, buffer));
    payload += name;
    // The running digest covers the header payloads in file order, without their length and type
    // bytes. File content has a hash record of its own.
    digest.update(payload.data(), payload.size());
    trace("jox: write header: file=%u size=%llu '%s' at %llu (%lu bytes)", flags, static_cast<unsigned long long>(size),
          name.c_str(), static_cast<unsigned long long>(position()), static_cast<unsigned long>(payload.size()));
    // Records share one layout: payload length, one type byte, payload. The length does not count
    // the type byte.
    write_number(payload.size());
    write_type(record_header);
    write(payload.data(), payload.size());
    trace("jox: header writen, now at %llu", static_cast<unsigned long long>(position()));
}

// Writes a header and, if there is content, either a back link or the compression, data and hash
// records. Returns the stored size as a percentage of the content, or 0 for a back link or an
// entry without content; storage, when not null, receives the kind used. The size passed in goes
// into the header before the file is read, so it has to match the file's real length.
int ar_t::impl::add_file(const std::string& name, std::uint64_t size, std::int32_t quality, std::uint8_t mode,
                         std::uint32_t flags, bool lower_case, bool lzma_allowed, bool brotli_allowed, int* storage)
{
    require_handle();
    trace("jox: add file: quality=%u file=%u size=%llu lzma=%u brotli=%u '%s'", static_cast<unsigned>(quality), flags,
          static_cast<unsigned long long>(size), lzma_allowed ? 1u : 0u, brotli_allowed ? 1u : 0u, name.c_str());
    // Only the stored name is lower-cased; the file is still opened under the name as given.
    const std::string stored_name = lower_case ? unicode::local::to_lower(name) : name;
    write_file_header(stored_name, flags, size);
    // From here on the old end record is overwritten, so close() must write a new one.
    end_pending = true;

    int mode_out = storage_stored;
    if (flags == 0 || size == 0) {
        if (flags != 0) {
            trace("jox: file: do not check duplicate content, <%llu:%s>", 0ull,
                  "da39a3ee5e6b4b0d3255bfef95601890afd80709");
            trace("jox: no compress empty file");
            trace("jox: file: content compression %u", 0u);
        }
        if (storage)
            *storage = mode_out;
        return 0;
    }

    std::string content;
    try {
        content = runtime::file::read_all(name.c_str());
    } catch (const std::exception& e) {
        throw error_t(e.what(), 7);
    }
    hash::sha1_t content_digest;
    content_digest.update(content.data(), content.size());
    content_digest.finalize();
    // The raw 20-byte SHA-1 of the unpacked content serves both as the key of the duplicate index
    // and as the payload of the hash record.
    const std::string key(reinterpret_cast<const char*>(content_digest.raw_digest()), content_digest.digest_length());
    const std::string hex = tracing() ? content_digest.hex_digest() : std::string();

    if (!no_duplicate_check) {
        // Offset just behind the header, where this entry's content records begin. Back links
        // point to this place, and extraction starts from it.
        const off_t at = ::ftello(handle);
        if (at < 0)
            raise_errno(": fgetpos error: ", 2, errno);
        // emplace does not replace an existing entry, so the index keeps the first copy and later
        // duplicates link straight to it, never to another link.
        auto [it, added] = index.emplace(key, content_t{static_cast<std::uint64_t>(at), content.size()});
        if (!added) {
            trace("jox: file: duplicate content, store back link to %llu <%llu:%s>",
                  static_cast<unsigned long long>(it->second.position), static_cast<unsigned long long>(content.size()),
                  hex.c_str());
            unsigned char buffer[num_bufsize];
            // The payload is the absolute offset of the first copy: offset 300 takes two bytes.
            // Duplicates return before the totals are updated, so ratio() leaves them out.
            const std::size_t n = encode_number(it->second.position, buffer);
            write_number(n);
            write_type(record_backref);
            write(buffer, n);
            if (storage)
                *storage = storage_backref;
            return 0;
        }
        trace("jox: file: new content, <%llu:%s>", static_cast<unsigned long long>(content.size()), hex.c_str());
    } else {
        trace("jox: file: do not check duplicate content, <%llu:%s>", static_cast<unsigned long long>(content.size()),
              hex.c_str());
    }

    // One compressor only: Brotli first for a non-zero mode, LZMA first otherwise.
    std::string packed;
    std::size_t skip = 0;
    // With both allowed, a non-zero mode picks Brotli and mode 0 picks LZMA. With one allowed,
    // that one is used whatever the mode; with none, the content is stored as it is.
    const bool use_brotli = brotli_allowed && (mode != 0 || !lzma_allowed);
    const bool use_lzma = !use_brotli && lzma_allowed;
    if (use_lzma) {
        trace("jox: %s: compress %llu bytes", "lzma", static_cast<unsigned long long>(content.size()));
        try {
            runtime::lzma::compress_buffer(content.data(), content.size(), packed);
        } catch (const std::exception& e) {
            throw error_t(path + ": LZMA error: " + e.what(), 2);
        }
        mode_out = storage_lzma;
        // The encoder's header is not stored, since the reader can rebuild it with lzma_header
        // from the size in the file header.
        skip = runtime::lzma::header_size;
        if (tracing()) {
            trace("jox: lzma   pack %llu: %s", static_cast<unsigned long long>(packed.size()),
                  runtime::to_hex(packed.data(), packed.size(), true).c_str());
            trace("jox: %s: compressed %llu to %llu bytes", "lzma", static_cast<unsigned long long>(content.size()),
                  static_cast<unsigned long long>(packed.size()));
        }
    } else if (use_brotli) {
        trace("jox: %s: compress %llu bytes", "brotli", static_cast<unsigned long long>(content.size()));
        auto context = runtime::brotli::context_t::make(quality, mode);
        if (!context->compress(content, packed))
            raise(": compression failed", 5);
        context.reset();
        mode_out = storage_brotli;
        trace("jox: %s: compressed %llu to %llu bytes", "brotli", static_cast<unsigned long long>(content.size()),
              static_cast<unsigned long long>(packed.size()));
    }

    std::uint64_t stored_size = mode_out == storage_stored ? content.size() : packed.size() - skip;
    // Packed data that isn't smaller is dropped in favour of the raw content: 100 bytes that pack
    // to 100 are stored raw, 100 that pack to 99 stay packed.
    if (stored_size >= content.size()) {
        mode_out = storage_stored;
        stored_size = content.size();
    }
    trace("jox: file: content compression %u", static_cast<unsigned>(mode_out));

    total += content.size();
    stored += stored_size;
    // The reader assumes Brotli when it meets no compression record, so only the other two kinds,
    // raw content included, need one.
    if (mode_out != storage_brotli) {
        unsigned char buffer[num_bufsize];
        const std::size_t n = encode_number(static_cast<std::uint64_t>(mode_out), buffer);
        write_number(n);
        write_type(record_compression);
        write(buffer, n);
    }
    const char* bytes = mode_out == storage_stored ? content.data() : packed.data() + skip;
    // Large content is split into several data records; the reader joins consecutive ones. With a
    // limit L, content of 2L + 1 bytes gives records of L, L and 1.
    for (std::uint64_t done = 0; done < stored_size;) {
        const std::uint64_t piece = std::min<std::uint64_t>(stored_size - done, max_data_record);
        trace("jox: file: store %llu bytes block %llu", static_cast<unsigned long long>(piece),
              static_cast<unsigned long long>(position()));
        write_number(piece);
        write_type(record_data);
        write(bytes + done, static_cast<std::size_t>(piece));
        done += piece;
    }
    // bytes may point into packed, so it can be released only after the last data record is
    // written.
    runtime::clear_and_free(packed);
    trace("jox: file: store file hash %llu", static_cast<unsigned long long>(position()));
    // The hash record ends the entry and brings the reader back to expecting a header or the end
    // record.
    write_number(key.size());
    write_type(record_hash);
    write(key.data(), key.size());
    if (storage)
        *storage = mode_out;
    // 1000 bytes stored as 250 give 25; the division rounds down. The check for empty content
    // avoids dividing by zero when the file turns out empty although size was not 0.
    return content.empty() ? 100 : static_cast<int>(stored_size * 100 / content.size());
}

// Writes the end record and the trailer at the current position: length, type, header digest, a
// signature field of zeros, trailer. write_signature fills the field in later without moving
// anything. With swallow set, a failure is dropped instead of thrown.
void ar_t::impl::write_eof(bool swallow)
{
    try {
        trace("jox: write EOF");
        // Cleared before the first write, so that close() does not repeat an end record that was
        // tried already.
        end_pending = false;
        digest.finalize();
        write_number(digest_length + signature_length);
        write_type(record_eof);
        trace("jox: write EOF hash");
        write(digest.raw_digest(), digest_length);
        const unsigned char zeros[signature_length] = {};
        write(zeros, signature_length);
        // finalize ended the running digest; this starts an empty one.
        digest.reset();
        trace("jox: write trailer");
        write(archive_trailer, header_length);
    } catch (...) {
        if (!swallow)
            throw;
    }
}

// Does nothing on an archive that isn't open, so it can be called twice. An end record is written
// only if files were added since the last one.
void ar_t::impl::close()
{
    if (!handle)
        return;
    if (end_pending) {
        write_eof(true);
        end_pending = false;
    }
    ::fclose(handle);
    handle = nullptr;
    trace("jox: closed");
}

// ---- the archive object ----------------------------------------------------

ar_t::ar_t(const lstr_t& path, bool no_duplicate_check)
{
    // Logs directly because impl_, which owns trace(), does not exist yet.
    if (compress::settings().zlvarfs_debug) {
        if (auto key = lg::is_enabled(lg::subsystems::root, lg::levels::info))
            lg::print(key, "jox: ctor");
    }
    impl_ = std::make_unique<impl>(path, no_duplicate_check);
}

ar_t::~ar_t()
{
    impl_->trace("jox: dtor");
    // An exception must not leave a destructor, so callers who want to see errors have to call
    // close() themselves.
    try {
        close();
    } catch (...) {
    }
}

bool ar_t::create() { return impl_->create(); }

int ar_t::add_file(const std::string& name, std::uint64_t size, std::int32_t quality, std::uint8_t mode,
                   std::uint32_t flags, bool lower_case, bool lzma_allowed, bool brotli_allowed, int* storage)
{
    return impl_->add_file(name, size, quality, mode, flags, lower_case, lzma_allowed, brotli_allowed, storage);
}

void ar_t::write_eof(bool swallow)
{
    impl_->require_handle();
    impl_->write_eof(swallow);
}

void ar_t::close() { impl_->close(); }

// Stored size as a percentage of the unpacked size over the files whose content this object wrote;
// 0 if there were none.
unsigned ar_t::ratio() const { return impl_->total ? static_cast<unsigned>(impl_->stored * 100 / impl_->total) : 0; }

// Feeds the digest that also covers the header payloads. A verifying reader must add the same
// bytes at the same point, or its digest will differ.
void ar_t::hash_update(const void* data, std::size_t length) { impl_->digest.update(data, length); }

std::string ar_t::hash_name()
{
    hash::sha1_t fresh;
    return fresh.name();
}

std::string ar_t::path() const { return impl_->path; }

bool ar_t::exists() const
{
    struct stat st;
    return ::stat(impl_->path.c_str(), &st) == 0;
}

// Converts to ticks of 10 ns: the epoch offset, the whole seconds, and the nanoseconds divided by
// 10, so 123456789 ns add 12345678 ticks. Returns an unset stamp if the file can't be examined.
timestamp_t ar_t::mtime() const
{
    struct stat st;
    if (::stat(impl_->path.c_str(), &st) != 0)
        return timestamp_t();
    return timestamp_t(runtime::unix_epoch_time +
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * runtime::ticks_per_second +
                       st.st_mtim.tv_nsec / 10);
}

bool ar_t::open(bool read_only) { return impl_->open(read_only); }

bool ar_t::read(const enum_func_t& enumerate, bool verify, const data_func_t& data, const sign_func_t& sign)
{
    return impl_->read_record(enumerate, verify, data, sign);
}

void ar_t::extract(void* destination, std::uint64_t size, std::uint64_t position, std::string* hash)
{
    impl_->extract(destination, size, position, hash);
}

void ar_t::find_eof() { impl_->find_eof(); }

void ar_t::write_signature(const void* signature, std::size_t length) { impl_->write_signature(signature, length); }

} // namespace runtime::zlvar
