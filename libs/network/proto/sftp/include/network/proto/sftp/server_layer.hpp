#pragma once
// The SFTP serving side of one agent-protocol connection. Made by the protocol client once per
// announcement (connected event, RATEGROUP); making it announces the back-end names with
// SFTPVFSLIST at once. Each incoming SFTP command asks it for a body writer for the back-end named
// in the command; the back-end instance is made on first use and lives as long as the layer, so
// handles stay valid across SFTP commands. Replies go back as SFTP commands under the same
// back-end name, through the send function given here.
//
// Used on the event-loop thread; the spin lock guards the instance map inside make_body_writer.

#include <network/proto/sftp/body_writer.hpp>
#include <network/proto/sftp/server.hpp>
#include <network/queue/request.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace network::proto::sftp {

class server_layer_t {
public:
    // Makes a new back-end instance.
    using factory_t = std::function<std::shared_ptr<server_t>()>;
    // Back-end name to maker, in byte-wise ascending order of the names.
    using factory_map_t = std::map<std::string, factory_t>;
    // Sends one complete agent-protocol command.
    using send_fn_t = std::function<void(request_queue&&)>;

    // Sends SFTPVFSLIST with the factory names in map order.
    server_layer_t(factory_map_t&& factories, send_fn_t&& send, const std::string& connection_name);
    ~server_layer_t();
    server_layer_t(const server_layer_t&) = delete;
    server_layer_t& operator=(const server_layer_t&) = delete;

    // A new body writer for the named back-end (its instance made on first use). Raises sftp_error
    // "Unknown VFS \"%s\" requested" for a name without a factory.
    std::shared_ptr<body_writer_t<server_t>> make_body_writer(const std::string& name);

    class impl_t;

private:
    std::shared_ptr<impl_t> impl;
};

// Builds one agent-protocol command "SFTP <quoted back-end name>" carrying the packet as its body.
request_queue wrap_sftp_command(const std::string& backend, request_queue&& packet);

} // namespace network::proto::sftp
