// Discovery responders: answer the discovery requests that requesters (the
// explorer, explorer.hpp) send to a group or to an address.
//
//   station kind (made with an answer callback): answers every request with
//     the bytes the callback returns;
//   server kind (made with a name): answers with its name a request that
//     names it (letter case aside) or names nobody.
//
// Both answer only requesters that the configured access list admits (a list not
// in force admits everyone), from the socket that received the request, to
// the request's source address and port.  A Unix-domain endpoint gets a responder
// that opens nothing.
//
// Threads: the handlers run on the executor given at creation; the counters
// may be read from any thread.  A responder listens until its last owner
// lets it go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "network/ip/server_spec.hpp"
#include "network/udp/buffer.hpp"

namespace network::discovery {

class server {
public:
    virtual ~server() = default;
    // Payload bytes of the requests received and of the answers sent (the
    // server kind counts; the others give 0).
    virtual std::uint64_t bytes_received() const { return 0; }
    virtual std::uint64_t bytes_sent() const { return 0; }
};

// The bytes of a station's answer; must not return null.
using answer_callback = std::function<ip::sh_vbuffer()>;

// A station responder.  Raises BUG_exception "assertion failed: !!_cback"
// for an empty callback, and the UDP transport's errors when the socket
// cannot be opened.
std::shared_ptr<server> create_server(const boost::asio::any_io_executor& executor, const datagram_server_spec& spec,
                                      const answer_callback& callback);
// A server responder answering to `name`.  Raises BUG_exception "assertion
// failed: !_name.empty()" for an empty name.
std::shared_ptr<server> create_server(const boost::asio::any_io_executor& executor, const datagram_server_spec& spec,
                                      const std::string& name);

} // namespace network::discovery
