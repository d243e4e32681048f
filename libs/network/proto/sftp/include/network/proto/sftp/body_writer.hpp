#pragma once
// Body writers of SFTP command bodies: each reassembles one SFTP packet from the pieces of one
// SFTP command body and feeds it to the command that its packet type names:
//
//   uint32 length, byte type   -> command made from the side's registry (version checked)
//   the rest of the packet     -> the command's feed, field by field as the bytes arrive
//   end of the body            -> the command's execute, which replies
//
// Only a partial field is kept back between pieces, never more than the rest of its packet: a
// field that cannot fit the packet fails as soon as its size is known. Bytes after the packet are
// dropped. Every
// failure that a command cannot answer is raised to the text command layer, which ends the
// connection as a protocol violation. Used on the event-loop thread by one command at a time.

#include <network/proto/cmd/body_writer.hpp>
#include <network/proto/sftp/command.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace network::proto {

// Drops every byte of a body that nobody takes.
class ignoring_body_writer : public body_writer_iface {
public:
    void write(const void* data, std::uint64_t size) override;
};

} // namespace network::proto

namespace network::proto::sftp {

class server_t;
class client_t;
class peer_impl_base_t;

// A body writer that also learns when its body has ended.
class if_body_writer_t : public body_writer_iface {
public:
    // Called once after the last byte of the body.
    virtual void complete() = 0;
};

// The reassembly shared by both sides; the side gives the command makers and its peer record.
class packet_body_writer_t : public if_body_writer_t {
public:
    void write(const void* data, std::uint64_t size) override;
    void complete() override;

protected:
    explicit packet_body_writer_t(peer_impl_base_t& peer) noexcept : peer_(peer) {}
    // The command for a packet type; null when the side has none.
    virtual std::shared_ptr<commands::if_command_t> make_command(std::uint8_t type) = 0;

    std::uint32_t current_length_ = 0;

private:
    // Runs the packet steps on the cursor.
    void consume(runtime::lstr_t& cursor);
    // How many more bytes the leftover may take: the rest of the length field, else of the packet.
    std::uint64_t room() const noexcept;

    peer_impl_base_t& peer_;
    std::string leftover_;
    std::shared_ptr<commands::if_command_t> command_;
    bool ignore_ = false;
    bool packet_done_ = false;
};

template <class Side> class body_writer_t;

// The serving side: requests for one back-end instance (owned by the server layer).
template <> class body_writer_t<server_t> final : public packet_body_writer_t {
public:
    explicit body_writer_t(server_t* server);

private:
    std::shared_ptr<commands::if_command_t> make_command(std::uint8_t type) override;
    server_t* server_;
};

} // namespace network::proto::sftp
