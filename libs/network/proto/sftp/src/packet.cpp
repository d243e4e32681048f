/*
 * Builds SFTP packets as a queue of buffers. Each put method asks room_for() for space, writes a
 * big-endian field there and commits it; put_data() chains a ready queue behind what is already
 * written. The header is laid down as zeros when the first buffer starts and is filled in
 * afterwards, because the length is known only at the end. A packet that carries an id needs
 * set_id() once its first buffer exists and before serialize(), which fills in length and type and
 * gives the queue away.
 */
#include <network/proto/sftp/packet.hpp>

#include <runtime/log/exceptions.hpp>

#include <cstring>
#include <limits>

namespace network::proto::sftp {

namespace {

void put_be32(char* at, std::uint32_t value) noexcept
{
    at[0] = static_cast<char>(value >> 24);
    at[1] = static_cast<char>(value >> 16);
    at[2] = static_cast<char>(value >> 8);
    at[3] = static_cast<char>(value);
}

} // namespace

// The format has one bit for uid and gid and one for atime and mtime, so a pair counts only when
// both halves are present; a lone uid is left out. encoded_size() and put_attributes() both start
// from this result, which keeps size and content in step.
std::uint32_t attributes_t::flags() const noexcept
{
    std::uint32_t f = 0;
    if (size.present)
        f |= attr_size;
    if (uid.present && gid.present)
        f |= attr_uidgid;
    if (permissions.present)
        f |= attr_permissions;
    if (atime.present && mtime.present)
        f |= attr_acmodtime;
    if (!extended.empty())
        f |= attr_extended;
    return f;
}

// Has to mirror put_attributes() field by field. Size plus permissions gives 4 + 8 + 4 = 16 bytes;
// one extended pair "a"/"bc" adds 4 for the pair count and 8 + 1 + 2 for the strings with their
// length prefixes.
std::uint64_t attributes_t::encoded_size() const noexcept
{
    const std::uint32_t f = flags();
    std::uint64_t n = 4;
    if (f & attr_size)
        n += 8;
    if (f & attr_uidgid)
        n += 8;
    if (f & attr_permissions)
        n += 4;
    if (f & attr_acmodtime)
        n += 8;
    if (f & attr_extended) {
        n += 4;
        for (const auto& [type, data] : extended)
            n += 8 + type.size() + data.size();
    }
    return n;
}

// The 8 covers the two 4-byte length prefixes that put_string() writes.
std::uint64_t name_t::encoded_size() const noexcept
{
    return 8 + filename.size() + longname.size() + attributes.encoded_size();
}

packet_t::packet_t(std::uint8_t type, bool generate_id) noexcept : type_(type), generate_id_(generate_id) {}

void packet_t::start(std::size_t hint)
{
    // Four bytes of length and one of type, plus four for the id when one is needed.
    const std::size_t header = generate_id_ ? 9 : 5;
    queue_.append(network::impl::request_alloc(header + hint));
    current_ = static_cast<network::impl::request_with_reserved_size*>(&queue_.back());
    std::memset(current_->mutable_data() + current_->length(), 0, header);
    current_->commit(header);
}

// On an empty packet the header comes on top of the n bytes. Otherwise a new buffer becomes
// current, and whatever was free in the previous one stays unused.
void packet_t::reserve(std::size_t n)
{
    if (queue_.empty()) {
        start(n);
        return;
    }
    queue_.append(network::impl::request_alloc(n));
    current_ = static_cast<network::impl::request_with_reserved_size*>(&queue_.back());
}

// The n bytes are contiguous, so a field is never split between buffers. Nothing counts as written
// until commit() is called.
char* packet_t::room_for(std::size_t n)
{
    if (current_ == nullptr || current_->capacity() - current_->length() < n)
        // Callers size their buffers exactly; this only keeps a miscount from writing past one.
        reserve(n < 256 ? 256 : n);
    return current_->mutable_data() + current_->length();
}

void packet_t::commit(std::size_t n) noexcept { current_->commit(n); }

void packet_t::set_id(std::uint32_t id)
{
    if (!(generate_id_ && !queue_.empty()))
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "generate_id_ && \"id not required or already set\"");
    // The id follows the 4-byte length and the type byte, hence offset 5.
    put_be32(queue_.front()->mutable_data() + 5, id);
    // Clearing the flag lets serialize() pass and makes a second set_id() raise.
    generate_id_ = false;
}

void packet_t::put_uint8(std::uint8_t value)
{
    *room_for(1) = static_cast<char>(value);
    commit(1);
}

void packet_t::put_uint32(std::uint32_t value)
{
    put_be32(room_for(4), value);
    commit(4);
}

void packet_t::put_uint64(std::uint64_t value)
{
    char* at = room_for(8);
    put_be32(at, static_cast<std::uint32_t>(value >> 32));
    put_be32(at + 4, static_cast<std::uint32_t>(value));
    commit(8);
}

void packet_t::put_string(runtime::lstr_t text)
{
    // The bound is strict: a length of 0xFFFFFFFF is refused too.
    if (!(text.len < std::numeric_limits<std::uint32_t>::max()))
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "param.Len < std::numeric_limits<uint32_t>::max()");
    char* at = room_for(4 + text.size());
    put_be32(at, static_cast<std::uint32_t>(text.len));
    // An empty text may have no pointer, and it is then just a zero length.
    if (text.len)
        std::memcpy(at + 4, text.ptr, text.size());
    commit(4 + text.size());
}

void packet_t::put_attributes(const attributes_t& a)
{
    // The field order below is the one attributes_parser_t reads back; change both together.
    const std::uint32_t f = a.flags();
    put_uint32(f);
    if (f & attr_size)
        put_uint64(a.size.value);
    if (f & attr_uidgid) {
        put_uint32(a.uid.value);
        put_uint32(a.gid.value);
    }
    if (f & attr_permissions)
        put_uint32(a.permissions.value);
    if (f & attr_acmodtime) {
        put_uint32(a.atime.value);
        put_uint32(a.mtime.value);
    }
    if (f & attr_extended) {
        put_uint32(static_cast<std::uint32_t>(a.extended.size()));
        for (const auto& [type, data] : a.extended) {
            put_string(type);
            put_string(data);
        }
    }
}

void packet_t::put_name(const name_t& name)
{
    put_string(name.filename);
    put_string(name.longname);
    put_attributes(name.attributes);
}

void packet_t::put_data(request_queue&& data)
{
    // The header must lie in the front buffer, so it is started before any foreign data.
    if (queue_.empty())
        start(0);
    queue_.append(std::move(data));
    // The next put must land behind the appended data, so the old buffer is dropped as the current
    // one.
    current_ = nullptr;
}

request_queue packet_t::serialize()
{
    if (generate_id_)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "!generate_id_ && \"id must be set before serializing\"");
    // A packet without fields still needs its header.
    if (queue_.empty())
        start(0);
    // The length field does not count itself: a packet of header and type alone has 5 bytes and
    // announces 1.
    const std::uint64_t size = queue_.size() - 4;
    if (!(size < std::numeric_limits<std::uint32_t>::max()))
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "size < std::numeric_limits<uint32_t>::max()");
    char* head = queue_.front()->mutable_data();
    put_be32(head, static_cast<std::uint32_t>(size));
    head[4] = static_cast<char>(type_);
    current_ = nullptr;
    return std::move(queue_);
}

} // namespace network::proto::sftp
