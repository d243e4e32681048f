// INIT and WRITE: the two requests that are not read whole before they run.
#include "command_base.hpp"

#include <network/proto/errors/errors.hpp>

#include <algorithm>

namespace network::proto::sftp::commands {

namespace {

// Version negotiation: the version, then extension pairs to the end of the packet. Its failures
// are never answered (there is no request id): they end the connection's data processing.
class init final : public command_base_t<server_t, init, fxp_init> {
public:
    init(server_t* peer, std::uint32_t& remaining)
        : command_base_t(peer, remaining),
          version_(*this, {parser_t::u32}),
          pair_(*this, {parser_t::str, parser_t::str})
    {
    }
    std::uint32_t min_version() const override { return 0; }

    int feed(runtime::lstr_t& cursor) override { return parse(cursor) ? 1 : 0; }
    void execute() override { process(); }

    bool parse(runtime::lstr_t& cursor) override
    {
        for (;;) {
            if (stage_ == 1 && remaining() == 0)
                return true;
            if (cursor.empty())
                return false;
            if (stage_ == 0) {
                if (!version_.parse(cursor))
                    return false;
                stage_ = 1;
            } else {
                if (!pair_.parse(cursor))
                    return false;
                peer_->peer().log_extension(pair_.get_string(0), pair_.get_string(1));
                pair_.reset();
            }
        }
    }

    void process() override
    {
        peer_impl_base_t& peer = peer_->peer();
        peer.version = std::min<std::uint32_t>(version_.get_uint32(0), 3);
        packet_t reply(fxp_version);
        reply.start(4);
        reply.put_uint32(peer.version);
        peer.send(std::move(reply));
    }

private:
    parser_t version_;
    parser_t pair_;
    int stage_ = 0;
};

// The data goes to the back-end piece by piece as it arrives; STATUS 0 once the last byte is
// written. A data count beyond the packet's end is refused before any byte reaches the back-end.
class write final : public server_command_base_t<write, fxp_write> {
public:
    write(server_t* peer, std::uint32_t& remaining)
        : server_command_base_t(peer, remaining, {parser_t::u32, parser_t::str, parser_t::u64, parser_t::u32})
    {
    }

    bool parse(runtime::lstr_t& cursor) override
    {
        if (stage_ == 0) {
            if (!parser_.parse(cursor))
                return false;
            take_id();
            handle_ = parser_.take_string(1);
            offset_ = parser_.get_uint64(2);
            left_ = parser_.get_uint32(3);
            stage_ = 1;
            if (left_ > remaining())
                network::proto::exceptions_namespace::raise_sftp_error(
                    "WRITE data of %u bytes runs past the end of its packet (%u bytes left)", unsigned(left_),
                    unsigned(remaining()));
        }
        while (left_ != 0) {
            if (cursor.empty())
                return false;
            const std::size_t n = std::min<std::size_t>(left_, cursor.size());
            peer_->write(handle_, offset_, runtime::lstr_t(cursor.data(), n));
            offset_ += n;
            left_ -= static_cast<std::uint32_t>(n);
            cursor.take_front(n);
            remaining() -= static_cast<std::uint32_t>(n);
        }
        reply_status(fx_ok);
        return true;
    }

    void process() override {}

private:
    std::string handle_;
    std::uint64_t offset_ = 0;
    std::uint32_t left_ = 0;
    int stage_ = 0;
};

} // namespace

} // namespace network::proto::sftp::commands

// Referenced by the body writer's object, so that this object and its registrations are linked
// into every program that reads SFTP packets.
extern const int sftp_commands_session_anchor;
const int sftp_commands_session_anchor = 0;
