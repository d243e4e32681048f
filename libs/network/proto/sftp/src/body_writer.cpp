/*
 * Rebuilds one SFTP packet from a body that arrives in pieces of any size, then runs it. write
 * passes the bytes to consume, which reads the length and the type, makes the command for that
 * type and feeds it the fields; bytes that do not yet form a whole field wait in leftover_.
 * current_length_ is what the packet still has to deliver. complete runs the command and belongs
 * after the last write.
 */
#include <network/proto/sftp/body_writer.hpp>
#include <network/proto/sftp/peer.hpp>
#include <network/proto/sftp/server.hpp>

#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>

#include <algorithm>

// The serving commands register themselves before main from objects that nothing else names:
// these references link them in wherever a body writer is linked.
extern const int sftp_commands_session_anchor;
extern const int sftp_commands_files_anchor;
extern const int sftp_commands_names_anchor;
namespace {
// Nothing reads this array, so without the attribute the compiler could drop it, and the
// references with it.
__attribute__((used)) const int* const command_anchors[] = {&sftp_commands_session_anchor, &sftp_commands_files_anchor,
                                                            &sftp_commands_names_anchor};
}

namespace network::proto {

void ignoring_body_writer::write(const void*, std::uint64_t) {}

} // namespace network::proto

namespace network::proto::sftp {

void packet_body_writer_t::write(const void* data, std::uint64_t size)
{
    const char* piece = static_cast<const char*>(data);
    while (!ignore_ && !packet_done_ && size != 0) {
        if (leftover_.empty()) {
            // With nothing waiting, the piece is read in place; only an unfinished rest is copied,
            // as the caller's memory need not outlast the call.
            runtime::lstr_t cursor(piece, static_cast<std::size_t>(size));
            consume(cursor);
            if (!ignore_ && !packet_done_ && !cursor.empty())
                leftover_.assign(cursor.data(), cursor.size());
            return;
        }
        // A partial field waits: it takes from the piece no more than its packet can still hold, and
        // whatever lies beyond the packet is dropped.
        const std::uint64_t take = std::min<std::uint64_t>(size, room());
        if (take == 0)
            return;
        leftover_.append(piece, static_cast<std::size_t>(take));
        piece += take;
        size -= take;
        runtime::lstr_t cursor(leftover_);
        consume(cursor);
        if (ignore_ || packet_done_)
            leftover_.clear();
        else
            leftover_.erase(0, static_cast<std::size_t>(cursor.data() - leftover_.data()));
    }
}

std::uint64_t packet_body_writer_t::room() const noexcept
{
    // Before the length is known, only the rest of its 4 bytes may be taken.
    if (!command_ && current_length_ == 0)
        return leftover_.size() < 4 ? 4 - leftover_.size() : 0;
    return current_length_ > leftover_.size() ? current_length_ - leftover_.size() : 0;
}

void packet_body_writer_t::consume(runtime::lstr_t& cursor)
{
    if (packet_done_) {
        // The body carries one packet: whatever follows it is dropped.
        cursor.take_front(cursor.size());
        return;
    }
    if (!command_) {
        if (current_length_ == 0) {
            if (cursor.size() < 4)
                return;
            const auto* b = reinterpret_cast<const unsigned char*>(cursor.data());
            // Big-endian: the bytes 0, 0, 1, 2 give 258.
            current_length_ =
                (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
            cursor.take_front(4);
            // Zero also means "length not read yet", so letting it through would make the next
            // bytes pass for another length.
            if (current_length_ == 0)
                exceptions_namespace::raise_bad_message("packet of length 0 has no type");
            if (cursor.empty())
                return;
        }
        const std::uint8_t type = cursor.byte(0);
        cursor.take_front(1);
        // From here on the count covers only the fields: a length of 9 leaves 8.
        --current_length_;
        log_received(peer_.name(), type, current_length_);
        command_ = make_command(type);
        if (!command_)
            network::proto::exceptions_namespace::raise_sftp_error("unexpected packet type #%u", unsigned(type));
        if (command_->min_version() > peer_.version)
            network::proto::exceptions_namespace::raise_sftp_error("unexpected packet type #%u for version #%u",
                                                                   unsigned(type), unsigned(peer_.version));
    }
    // feed is called even with an empty cursor, so that a command without fields can finish. 1
    // means complete, and the count must then be 0; 2 drops the rest of the body; anything else
    // asks for more, which is an error once the packet is used up.
    switch (command_->feed(cursor)) {
    case 1:
        if (current_length_ != 0)
            network::proto::exceptions_namespace::raise_sftp_error("unexpected data after command at #%u",
                                                                   unsigned(current_length_));
        packet_done_ = true;
        cursor.take_front(cursor.size());
        break;
    case 2:
        ignore_ = true;
        break;
    default:
        if (current_length_ == 0)
            network::proto::exceptions_namespace::raise_sftp_error("unexpected end of data");
        break;
    }
}

void packet_body_writer_t::complete()
{
    // An ignored packet is never executed.
    if (ignore_)
        return;
    if (!command_)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "command_ && \"SFTP command handler not set\"");
    if (current_length_ != 0)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "!current_length_");
    command_->execute();
}

body_writer_t<server_t>::body_writer_t(server_t* server) : packet_body_writer_t(server->peer()), server_(server) {}

std::shared_ptr<commands::if_command_t> body_writer_t<server_t>::make_command(std::uint8_t type)
{
    auto factory = commands::registry_t<server_t>::find(type);
    // Null for an unregistered type, which consume reports as an unexpected packet.
    return factory ? factory(server_, current_length_) : nullptr;
}

} // namespace network::proto::sftp
