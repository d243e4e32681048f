/*
 * Announces the available VFS back-ends to the peer and creates a server for a name when a body
 * writer for it is first asked for. The constructor sends one SFTPVFSLIST command with the factory
 * names, and make_body_writer later finds or creates the named instance. What an instance sends
 * passes through its send_fn, which wraps the packet in an SFTP command bearing the back-end's
 * name and hands it to the layer's send function. The instance map is shared between calls and
 * guarded by the spinlock.
 */
#include <network/proto/sftp/server_layer.hpp>

#include <network/proto/errors/errors.hpp>

#include <network/proto/cmd/builder.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/lock.hpp>

namespace network::proto::sftp {

class server_layer_t::impl_t {
public:
    impl_t(factory_map_t&& factories, send_fn_t&& send, const std::string& name)
        : send_(std::move(send)), name_(std::make_shared<const std::string>(name)), factories_(std::move(factories))
    {
        lock_.init();
    }
    ~impl_t() { lock_.destroy(); }
    impl_t(const impl_t&) = delete;
    impl_t& operator=(const impl_t&) = delete;

    send_fn_t send_;
    std::shared_ptr<const std::string> name_;
    runtime::spinlock_t lock_;
    std::map<std::string, std::shared_ptr<server_t>> instances_;
    std::weak_ptr<impl_t> self_;
    const factory_map_t factories_;
};

request_queue wrap_sftp_command(const std::string& backend, request_queue&& packet)
{
    text_proto_cmd_builder_t builder("SFTP", true);
    builder.reserve(text_proto_cmd_builder_t::quoted_size(backend) + 1);
    builder.add_param(backend);
    builder.append_body(std::move(packet));
    return builder.finish();
}

server_layer_t::server_layer_t(factory_map_t&& factories, send_fn_t&& send, const std::string& connection_name)
    : impl(std::make_shared<impl_t>(std::move(factories), std::move(send), connection_name))
{
    // This cannot be done in the constructor of impl_t, where no shared_ptr owns the object yet.
    // The reference is weak so that the object does not keep itself alive.
    impl->self_ = impl;
    text_proto_cmd_builder_t builder("SFTPVFSLIST", false);
    std::size_t room = 0;
    for (const auto& entry : impl->factories_)
        room += text_proto_cmd_builder_t::quoted_size(entry.first) + 1;
    builder.reserve(room);
    for (const auto& entry : impl->factories_)
        builder.add_param(entry.first);
    // The send function is called before this constructor returns, so it must be usable by then.
    impl->send_(builder.finish());
}

server_layer_t::~server_layer_t() = default;

std::shared_ptr<body_writer_t<server_t>> server_layer_t::make_body_writer(const std::string& name)
{
    // The lock is held over lookup, creation and wiring, so two calls for one name cannot create
    // two servers. The factory therefore runs under a spinlock and must not call back into this
    // function.
    runtime::spinlock_guard_t guard(impl->lock_);
    auto found = impl->instances_.find(name);
    if (found != impl->instances_.end())
        return std::make_shared<body_writer_t<server_t>>(found->second.get());
    auto factory = impl->factories_.find(name);
    if (factory == impl->factories_.end()) {
        // The whole name, a NUL byte in it shown as "\0".
        std::string shown;
        for (char c : name)
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        network::proto::exceptions_namespace::raise_sftp_error("Unknown VFS \"%s\" requested", shown.c_str());
    }
    std::shared_ptr<server_t> server = factory->second();
    if (!server)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "server && \"Null SFTP server instance created\"");
    server = impl->instances_.emplace(name, std::move(server)).first->second;
    peer_impl_base_t& peer = server->peer();
    peer.name_ = impl->name_;
    // The closure holds copies of the send function and the name, not a pointer to the layer's
    // state.
    peer.send_fn = [send = impl->send_, name](request_queue&& packet) {
        send(wrap_sftp_command(name, std::move(packet)));
    };
    // The writer gets a raw pointer. Entries are not taken out of instances_ here, so the server
    // lives at least as long as the layer's impl_t.
    return std::make_shared<body_writer_t<server_t>>(server.get());
}

} // namespace network::proto::sftp
