// The TLS engine: the TLS state of one connection, working in memory.
//
// An engine never touches a socket.  Its caller (the data socket's TLS path,
// on the socket's strand) hands it the ciphertext it received and sends the
// ciphertext it gets back; the TLS wrapper of the stream data buffers has it
// encrypt the plaintext to send.  Every operation but `ssl` runs under the
// engine's own lock, so another thread may ask the state at any time.
#pragma once

#include <memory>
#include <string>

typedef struct ssl_st SSL;

namespace network {
class request_queue;
} // namespace network

namespace network::tls {

class engine : public std::enable_shared_from_this<engine> {
public:
    using shared = std::shared_ptr<engine>;

    // Why ciphertext is collected; only labels trace lines.
    enum pending_reason_t : int { decrypt_reason = 0, handshake_reason = 1, encrypt_reason = 2, shutdown_reason = 3 };

    engine() = default;
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;
    virtual ~engine();

    // "<protocol>/<cipher>/reused" or ".../new" ("(undef)" for a missing
    // name); empty without an SSL object.
    virtual std::string used_cipher() const = 0;
    // The SSL object, without taking the lock.
    virtual SSL* ssl() const = 0;
    // One handshake step; the first flight is then collected with
    // pending_send(out, handshake_reason).
    virtual void handshake() = 0;
    // Puts the close alert into the output sink (collect it with pending_send).
    virtual void shutdown() = 0;
    // Encrypts every request of `plain` (released afterwards, so their
    // callbacks run) in pieces of at most 2048 bytes, each piece's ciphertext
    // one request appended to `out`.  SSL_exception on failure.
    virtual void encrypt(network::request_queue& plain, network::request_queue& out) = 0;
    // Feeds every request of `in` (released afterwards) to OpenSSL in place;
    // appends the plaintext read to `plain` and the ciphertext to send
    // (handshake messages, alerts, tickets) to `out`.  A client's failed
    // handshake is told by the flags; a server's raises.
    virtual void decrypt(network::request_queue& in, network::request_queue& plain, network::request_queue& out) = 0;
    // Moves what the output sink holds into `out` as one request.
    virtual void pending_send(network::request_queue& out, pending_reason_t reason) = 0;
    virtual bool handshake_done() const = 0;
    virtual bool handshake_fail() const = 0;
    // Why the handshake failed as OpenSSL tells it: the reason text of the
    // first error it queued ("wrong version number"); empty before a failure
    // and when OpenSSL queued none.
    virtual std::string failure_reason() const = 0;
    virtual bool invalid_certificate() const = 0;
};

} // namespace network::tls
