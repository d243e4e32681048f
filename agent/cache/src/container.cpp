/*
 * Builds and opens a protobuf message holding a version, metadata and an AES-256-GCM sealed
 * payload, with the outer fields written and scanned by hand so the payload need not be copied out
 * of its buffer. Reading goes through parse_envelope, checks the metadata, chooses the IV, opens
 * the payload where it lies and then calls the callback. Writing begins in start_sealing, which
 * settles nonce, associated data and leading bytes; the payload is then sealed in one buffer or
 * piece by piece. Both directions authenticate the metadata exactly as serialised in the
 * container. Failed reads are logged here, failed seals just return false.
 */
#include <ov/cache/container.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/rand.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cache.pb.h>

#include "cache_log.hpp"

namespace ov::cache {

namespace {

// The IV buffer of files sealed before every save carried its own nonce.
constexpr unsigned char fixed_iv[gcm_iv_buffer_size] = {0x5a, 0x1c, 0x93, 0x27, 0xe4, 0x6b, 0x0d, 0xb8,
                                                        0x71, 0xc2, 0x3f, 0x96, 0x48, 0xad, 0x15, 0xe0};

// Base-128 encoding, low seven bits first, with the top bit set on every byte but the last. 300
// gives 0xac (0x2c with the top bit) and then 300 >> 7 = 2, so the bytes are ac 02.
void append_varint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// The Container's fields as its parser takes them (the last of a field counts, fields of other
// numbers or kinds are skipped), the payload left where it is in the bytes.
struct envelope_t {
    bool has_version = false;
    std::uint32_t version = 0;
    bool has_metadata = false;
    std::string metadata;
    // Points into the scanned bytes and lives no longer than they do. Null means that no payload
    // field was met; a field of length zero still sets it.
    unsigned char* payload = nullptr;
    unsigned long payload_size = 0;
};

// ReadString and Skip take an int, so a length above INT_MAX is refused before the cast could turn
// it negative.
bool read_length(google::protobuf::io::CodedInputStream& in, int& length)
{
    std::uint32_t value = 0;
    if (!in.ReadVarint32(&value) || value > INT_MAX)
        return false;
    length = int(value);
    return true;
}

// Scans without changing the bytes; data is non-const because the payload pointer handed out is
// later deciphered through. True promises a version field and nothing more: the caller checks for
// metadata and payload.
bool parse_envelope(unsigned char* data, unsigned long size, envelope_t& out)
{
    using google::protobuf::internal::WireFormatLite;
    if (size > 0x7fffffffUL)
        return false;
    google::protobuf::io::CodedInputStream in(data, int(size));
    while (in.CurrentPosition() < int(size)) {
        const std::uint32_t tag = in.ReadTag();
        int length = 0;
        switch (tag) {
        // The loop runs only while bytes are left, so a zero tag here is malformed input and not
        // the normal end.
        case 0:
            return false;
        case WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_VARINT):
            if (!in.ReadVarint32(&out.version))
                return false;
            out.has_version = true;
            break;
        case WireFormatLite::MakeTag(2, WireFormatLite::WIRETYPE_LENGTH_DELIMITED):
            if (!read_length(in, length) || !in.ReadString(&out.metadata, length))
                return false;
            out.has_metadata = true;
            break;
        case WireFormatLite::MakeTag(3, WireFormatLite::WIRETYPE_LENGTH_DELIMITED): {
            if (!read_length(in, length))
                return false;
            // Taken before Skip moves the position, and stored only once Skip has shown that the
            // whole length lies within the input.
            unsigned char* const at = data + in.CurrentPosition();
            if (!in.Skip(length))
                return false;
            out.payload = at;
            out.payload_size = static_cast<unsigned long>(length);
            break;
        }
        default:
            if (!WireFormatLite::SkipField(&in, tag))
                return false;
        }
    }
    return out.has_version;
}

} // namespace

bool container_t::read(const store_key_t& key, const void* data, unsigned long size, const bytes_callback_t& callback)
{
    // Opened in a copy of its own, which is overwritten whole: no need to clear it first.
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
    // With size 0 data may be null, which memcpy must not be given.
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    return read_in_place(key, copy.get(), size, callback);
}

bool container_t::read_in_place(const store_key_t& key, void* data, unsigned long size,
                                const bytes_callback_t& callback)
{
    envelope_t container;
    if (!parse_envelope(static_cast<unsigned char*>(data), size, container) || container.version != 1 ||
        !container.has_metadata || !container.payload) {
        detail::log_line(SX_LOG_ERROR, "Cannot read container: corrupted data");
        return false;
    }
    Metadata metadata;
    // The nonce length is checked here because the copy below takes 12 bytes from it
    // unconditionally.
    if (!metadata.ParseFromString(container.metadata) || metadata.version() != 1 ||
        (metadata.has_nonce() && metadata.nonce().size() != gcm_nonce_size)) {
        detail::log_line(SX_LOG_ERROR, "Cannot read container metadata: corrupted data");
        return false;
    }
    unsigned char iv[gcm_iv_buffer_size];
    // Metadata without a nonce leaves this IV in force, which keeps the older files readable. A
    // stored nonce replaces the first 12 bytes, the part the cipher uses.
    std::memcpy(iv, fixed_iv, sizeof iv);
    if (metadata.has_nonce())
        std::memcpy(iv, metadata.nonce().data(), gcm_nonce_size);
    // The bytes as they stood in the container, not a new serialisation of the parsed message: the
    // tag covers these bytes, and another encoding of the same fields would fail to match.
    const std::string& ad = container.metadata;
    if (!gcm_open_in_place(key.bytes.data(), iv, ad.data(), ad.size(), container.payload, container.payload_size)) {
        detail::log_line(SX_LOG_ERROR, "Cannot read container payload: corrupted data");
        return false;
    }
    // The payload length counts the tag, so a sealed payload of 116 bytes yields 100 bytes of
    // plaintext. The range points into the caller's buffer.
    callback(container.payload, container.payload_size - gcm_tag_size);
    return true;
}

bool container_t::write(const store_key_t& key, const void* data, unsigned long size, const bytes_callback_t& callback)
{
    return write_in_place(
        key, size,
        [&](void* plain) {
            if (size > 0)
                std::memcpy(plain, data, size);
            return true;
        },
        callback);
}

namespace {

// A save's nonce, its Metadata (the associated data) and the Container's serialisation up to
// the payload, laid out by hand with fields in number order as protobuf writes them: version
// (1), metadata (2), then the payload's key and length (3); the sealed payload follows it.
struct sealing_t {
    unsigned char iv[gcm_iv_buffer_size] = {};
    std::string ad;
    std::string head;
};

// Has to run afresh for each container, since GCM must not see the same nonce twice under one key.
// The nonce travels in the metadata, where read_in_place finds it again.
bool start_sealing(unsigned long size, sealing_t& out)
{
    if (RAND_bytes(out.iv, int(gcm_nonce_size)) != 1)
        return false;
    Metadata metadata;
    metadata.set_version(1);
    metadata.set_nonce(out.iv, gcm_nonce_size);
    if (!metadata.SerializeToString(&out.ad))
        return false;
    // Keeps the sealed length within what read_length accepts. Subtracting on the constant side
    // avoids an overflow of size + gcm_tag_size, which is computed below.
    if (size > 0x7fffffffUL - gcm_tag_size)
        return false;
    std::string& head = out.head;
    head += '\x08';
    append_varint(head, 1);
    head += '\x12';
    append_varint(head, out.ad.size());
    head += out.ad;
    head += '\x1a';
    // GCM ciphertext is as long as its plaintext, so the length is known before anything is
    // sealed: 284 bytes of plaintext are announced as 300.
    append_varint(head, size + gcm_tag_size);
    return true;
}

} // namespace

bool container_t::write_in_place(const store_key_t& key, unsigned long size, const fill_t& fill,
                                 const bytes_callback_t& callback)
{
    sealing_t sealing;
    if (!start_sealing(size, sealing))
        return false;
    const std::string& head = sealing.head;
    // Room for the tag is included because gcm_seal_in_place writes it right behind the
    // ciphertext.
    const std::size_t length = head.size() + size + gcm_tag_size;
    const std::unique_ptr<char[]> out(new char[length]);
    char* const payload = out.get() + head.size();
    std::memcpy(out.get(), head.data(), head.size());
    // The buffer is not initialised, so fill has to write all size bytes; whatever it leaves out
    // would be sealed as it happens to be.
    if (!fill(payload))
        return false;
    if (!gcm_seal_in_place(key.bytes.data(), sealing.iv, sealing.ad.data(), sealing.ad.size(), payload, size))
        return false;
    callback(out.get(), length);
    return true;
}

bool container_t::write_pieces(const store_key_t& key, unsigned long size, const produce_t& produce,
                               const write_t& write)
{
    sealing_t sealing;
    if (!start_sealing(size, sealing))
        return false;
    gcm_sealer_t sealer;
    if (!sealer.start(key.bytes.data(), sealing.iv, sealing.ad.data(), sealing.ad.size()))
        return false;
    // The head already states the payload's full length, so from here on the pieces must add up to
    // exactly size bytes.
    write(sealing.head.data(), sealing.head.size());
    const unsigned long buffer_size = piece_size(size);
    const std::unique_ptr<unsigned char[]> sealed(new unsigned char[buffer_size]);
    unsigned long done = 0;
    // Cuts what it is given to the buffer's size, so produce may pass ranges of any length. For
    // size 150000 a single call with everything is written as 65536, 65536 and 18928 bytes. The
    // ciphertext goes to its own buffer and the producer's data stays unchanged.
    const put_t put = [&](const void* data, unsigned long count) {
        // done never exceeds size, so the difference cannot wrap, as done + count could. A range
        // that is too long is refused whole, before any of it is sealed.
        if (count > size - done)
            return false;
        const auto* in = static_cast<const unsigned char*>(data);
        while (count > 0) {
            const unsigned long part = std::min(count, buffer_size);
            if (!sealer.update(in, sealed.get(), part))
                return false;
            write(sealed.get(), part);
            in += part;
            count -= part;
            done += part;
        }
        return true;
    };
    // A producer that stops early may still return true; the count catches it, and no tag is
    // written.
    if (!produce(put) || done != size)
        return false;
    unsigned char tag[gcm_tag_size];
    if (!sealer.finish(tag))
        return false;
    // The tag goes last because the reader expects it as the final 16 bytes of the payload field.
    write(tag, sizeof tag);
    return true;
}

} // namespace ov::cache
