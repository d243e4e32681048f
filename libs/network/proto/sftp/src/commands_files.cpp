// The requests on files and names: OPEN, CLOSE, READ, REMOVE, RENAME, MKDIR, RMDIR.
#include "command_base.hpp"

namespace network::proto::sftp::commands {

namespace {

using k = parser_t;

void send_handle(peer_impl_base_t& peer, std::uint32_t id, const std::string& handle)
{
    packet_t reply(fxp_handle);
    // The 4 is the id; the size covers both fields put below.
    reply.start(4 + packet_t::string_size(handle));
    reply.put_uint32(id);
    reply.put_string(handle);
    peer.send(std::move(reply));
}

class open final : public server_command_base_t<open, fxp_open> {
public:
    open(server_t* peer, std::uint32_t& remaining)
        : server_command_base_t(peer, remaining, {k::u32, k::str, k::u32}), attributes_(*this)
    {
    }

    // The id is taken while parsing, once the three fields are in, which is why process has no
    // take_id here or in mkdir.
    bool parse(runtime::lstr_t& cursor) override { return parse_with_attributes(cursor, attributes_); }

    void process() override
    {
        const std::string& name = path(1);
        const std::uint32_t pflags = parser_.get_uint32(2);
        // Rebuilds the local mode from the wire flags: fxf_read | fxf_write | fxf_creat becomes
        // read_write | create. With neither access bit the request raises, and execute answers it
        // with an error status.
        const std::uint32_t access = pflags & (fxf_read | fxf_write);
        if (access == 0)
            ::exceptions_namespace::raise_BUG_exception("invalid access mode in #%u pflags", unsigned(pflags));
        std::uint32_t mode = access == fxf_read ? runtime::file::read_only
            : access == fxf_write               ? runtime::file::write_only
                                                : runtime::file::read_write;
        if (pflags & fxf_creat)
            mode |= runtime::file::create;
        if (pflags & fxf_trunc)
            mode |= runtime::file::truncate;
        if (pflags & fxf_excl)
            mode |= runtime::file::exclusive;
        // Refused before the back-end is called, so an append request neither creates nor
        // truncates anything.
        if (pflags & fxf_append) {
            reply_status(fx_op_unsupported, "O_APPEND not supported");
            return;
        }
        const std::string handle = peer_->open(name, static_cast<runtime::file::oflags_t>(mode), attributes_.take());
        send_handle(peer_->peer(), id(), handle);
    }

private:
    attributes_parser_t attributes_;
};

class close final : public server_command_base_t<close, fxp_close> {
public:
    close(server_t* peer, std::uint32_t& remaining) : server_command_base_t(peer, remaining, {k::u32, k::str}) {}
    void process() override
    {
        // Taken before the back-end runs: an exception without a known id could not be answered
        // and would leave execute.
        take_id();
        // The handle comes from get_string and not path(), since the NUL check is for paths only.
        peer_->close(parser_.get_string(1));
        // Reached only if the back-end did not throw; a throw is answered by handle_error, so the
        // client gets a status either way.
        reply_status(fx_ok);
    }
};

class read final : public server_command_base_t<read, fxp_read> {
public:
    read(server_t* peer, std::uint32_t& remaining)
        : server_command_base_t(peer, remaining, {k::u32, k::str, k::u64, k::u32})
    {
    }
    void process() override
    {
        take_id();
        request_queue data = peer_->read(parser_.get_string(1), parser_.get_uint64(2), parser_.get_uint32(3));
        // No bytes means end of file here, whatever the reason; a result shorter than asked for is
        // sent as it is.
        if (data.empty()) {
            reply_status(fx_eof);
            return;
        }
        // Measured before the move, as the count precedes the data in the reply.
        const std::uint64_t size = data.size();
        packet_t reply(fxp_data);
        // 8 is id plus count; the data bytes are added by put_data.
        reply.start(8);
        reply.put_uint32(id());
        reply.put_uint32(static_cast<std::uint32_t>(size));
        reply.put_data(std::move(data));
        peer_->peer().send(std::move(reply));
    }
};

class remove final : public server_command_base_t<remove, fxp_remove> {
public:
    remove(server_t* peer, std::uint32_t& remaining) : server_command_base_t(peer, remaining, {k::u32, k::str}) {}
    void process() override
    {
        take_id();
        peer_->remove(path(1));
        reply_status(fx_ok);
    }
};

class rename final : public server_command_base_t<rename, fxp_rename> {
public:
    rename(server_t* peer, std::uint32_t& remaining) : server_command_base_t(peer, remaining, {k::u32, k::str, k::str})
    {
    }
    void process() override
    {
        take_id();
        // Both paths are checked before the call is made, so a NUL byte in the second one stops
        // the rename with the first name untouched.
        peer_->rename(path(1), path(2));
        reply_status(fx_ok);
    }
};

class mkdir final : public server_command_base_t<mkdir, fxp_mkdir> {
public:
    // The fields are id and path; ATTRS follow at once, without the flags word that open has.
    mkdir(server_t* peer, std::uint32_t& remaining)
        : server_command_base_t(peer, remaining, {k::u32, k::str}), attributes_(*this)
    {
    }
    bool parse(runtime::lstr_t& cursor) override { return parse_with_attributes(cursor, attributes_); }
    void process() override
    {
        peer_->mkdir(path(1), attributes_.take());
        reply_status(fx_ok);
    }

private:
    attributes_parser_t attributes_;
};

class rmdir final : public server_command_base_t<rmdir, fxp_rmdir> {
public:
    rmdir(server_t* peer, std::uint32_t& remaining) : server_command_base_t(peer, remaining, {k::u32, k::str}) {}
    void process() override
    {
        take_id();
        peer_->rmdir(path(1));
        reply_status(fx_ok);
    }
};

} // namespace

} // namespace network::proto::sftp::commands

// Referenced by the body writer's object, so that this object and its registrations are linked
// into every program that reads SFTP packets.
extern const int sftp_commands_files_anchor;
const int sftp_commands_files_anchor = 0;
