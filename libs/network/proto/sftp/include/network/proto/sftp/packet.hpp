#pragma once
// The builder of one SFTP packet:
//
//   uint32 length (of what follows), byte type, [uint32 request id], fields...
//
// The fields go into request buffers sized in advance by the caller (start and reserve take the
// exact encoded size, computed with the size helpers below), bulk data is linked in as requests of
// its own, and serialize fills in the length and the type. Used on one thread, once.

#include <network/proto/sftp/types.hpp>
#include <network/queue/request.hpp>

#include <runtime/text/lstr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace network::impl {
class request_with_reserved_size;
}

namespace network::proto::sftp {

class packet_t {
public:
    // generate_id: the request id is written later by set_id (the client side's requests).
    explicit packet_t(std::uint8_t type, bool generate_id = false) noexcept;
    packet_t(packet_t&&) noexcept = default;
    packet_t& operator=(packet_t&&) noexcept = default;
    packet_t(const packet_t&) = delete;
    packet_t& operator=(const packet_t&) = delete;

    // Opens the first buffer: the header (9 bytes with a generated id, else 5) and hint bytes.
    void start(std::size_t hint);
    // A further buffer of exactly n bytes for the fields that follow.
    void reserve(std::size_t n);
    // Writes the request id into the header. BUG_exception unless the packet waits for one.
    void set_id(std::uint32_t id);

    void put_uint8(std::uint8_t value);
    void put_uint32(std::uint32_t value);
    void put_uint64(std::uint64_t value);
    // uint32 count, then the bytes; BUG_exception for a text of 0xFFFFFFFF bytes or more.
    void put_string(runtime::lstr_t text);
    void put_attributes(const attributes_t& attributes);
    void put_name(const name_t& name);
    // Links the requests of the queue in as the next bytes of the packet (no copy).
    void put_data(request_queue&& data);

    // Closes the packet (length and type) and hands its bytes over. BUG_exception while the id is
    // still to be set, or for a packet of 4 GiB or more.
    request_queue serialize();

    std::uint8_t type() const noexcept { return type_; }
    bool generate_id() const noexcept { return generate_id_; }

    // Encoded sizes: 4 per uint32, 8 per uint64, 4 plus the bytes per string.
    static std::size_t string_size(runtime::lstr_t text) noexcept { return 4 + text.size(); }
    static std::size_t attributes_size(const attributes_t& attributes) noexcept
    {
        return static_cast<std::size_t>(attributes.encoded_size());
    }
    static std::size_t name_size(const name_t& name) noexcept { return static_cast<std::size_t>(name.encoded_size()); }

private:
    // Room for n bytes in the current buffer.
    char* room_for(std::size_t n);
    void commit(std::size_t n) noexcept;

    std::uint8_t type_;
    bool generate_id_;
    request_queue queue_;
    network::impl::request_with_reserved_size* current_ = nullptr;
};

} // namespace network::proto::sftp
