#pragma once
// The common shape of the serving side's commands: registration before main, the reply route
// through the back-end's peer record, and the error answers of handle_error.

#include <network/proto/sftp/command.hpp>
#include <network/proto/sftp/packet.hpp>
#include <network/proto/sftp/parser.hpp>
#include <network/proto/sftp/server.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/static_xtor.hpp>

#include <memory>
#include <string>
#include <vector>

namespace network::proto::sftp::commands {

// Answers the exception being handled with one STATUS carrying the request id: file_not_found 2,
// not_supported 8, anything else 4 (logged at ERROR as "Unable to execute command because of %s").
// Without a request id nothing can be answered: after the log line the error is raised again.
void handle_error(command_base_impl_t& command, peer_impl_base_t& peer);

// A path field as the back-ends take it: one holding a NUL byte is refused whole with
// file_not_found "\"%s\" invalid path" (each NUL shown as "\0"), never cut at the NUL.
const std::string& checked_path(const std::string& path);

// Sends STATUS with the code, the message and the language tag "en".
void send_status(peer_impl_base_t& peer, std::uint32_t id, std::uint32_t code, runtime::lstr_t message);

// A command of type `type` for back-ends of class Peer, made by C's own constructor
// C(Peer*, std::uint32_t& remaining) and registered before main.
template <class Peer, class C, std::uint8_t type>
class command_base_t : public command_base_impl_t, private runtime::static_xtor<C> {
public:
    command_base_t(Peer* peer, std::uint32_t& remaining) : command_base_impl_t(type, remaining), peer_(peer)
    {
        if (!peer)
            ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "peer");
    }

    int feed(runtime::lstr_t& cursor) override
    {
        try {
            return parse(cursor) ? 1 : 0;
        } catch (...) {
            handle_error(*this, peer_->peer());
            return 2;
        }
    }

    void execute() override
    {
        try {
            process();
        } catch (...) {
            handle_error(*this, peer_->peer());
        }
    }

    static void static_ctor() { registry_t<Peer>::add(type, &make); }
    static void static_dtor() {}

protected:
    static std::shared_ptr<if_command_t> make(Peer* peer, std::uint32_t& remaining)
    {
        return std::make_shared<C>(peer, remaining);
    }

    void reply_status(std::uint32_t code, runtime::lstr_t message = {})
    {
        send_status(peer_->peer(), id(), code, message);
    }

    Peer* peer_;

    friend class runtime::static_xtor<C>;
};

// Requests of version 3: a field parser over the request's fields (the id first).
template <class C, std::uint8_t type> class server_command_base_t : public command_base_t<server_t, C, type> {
public:
    server_command_base_t(server_t* peer, std::uint32_t& remaining, std::vector<parser_t::kind_t> meta)
        : command_base_t<server_t, C, type>(peer, remaining), parser_(*this, std::move(meta))
    {
    }
    std::uint32_t min_version() const override { return 3; }
    bool parse(runtime::lstr_t& cursor) override { return parser_.parse(cursor); }

protected:
    // Takes the id from field 0.
    void take_id() { this->set_id(parser_.get_uint32(0)); }
    // The path in a string field, checked.
    const std::string& path(std::size_t index) const { return checked_path(parser_.get_string(index)); }
    // The fields, then an ATTRS structure; the id is known from the end of the fields on, so that
    // a refused ATTRS is answered.
    bool parse_with_attributes(runtime::lstr_t& cursor, attributes_parser_t& attributes)
    {
        if (!parser_.parse(cursor))
            return false;
        if (!this->id_set())
            take_id();
        return attributes.parse(cursor);
    }

    parser_t parser_;
};

} // namespace network::proto::sftp::commands
