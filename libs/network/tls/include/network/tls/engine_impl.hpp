// The engine classes: the part both roles share and the client and server
// handshakes.  Made only by the contexts' `create`.
#pragma once

#include <memory>
#include <string>

#include "network/tls/engine.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/text/lstr.hpp"

typedef struct bio_st BIO;

namespace network::tls {

class context;

namespace common {

// Storage for the plaintext one decrypt call reads (engine.cpp).
class plain_blocks;

class engine : public tls::engine {
public:
    ~engine() override;

    std::string used_cipher() const override;
    SSL* ssl() const override { return ssl_; }
    void handshake() override;
    void shutdown() override;
    void encrypt(network::request_queue& plain, network::request_queue& out) override;
    void decrypt(network::request_queue& in, network::request_queue& plain, network::request_queue& out) override;
    void pending_send(network::request_queue& out, pending_reason_t reason) override;
    bool handshake_done() const override;
    bool handshake_fail() const override;
    std::string failure_reason() const override;
    bool invalid_certificate() const override;

protected:
    explicit engine(std::shared_ptr<const tls::context> owner);
    // SSL object and BIOs in the client's or the server's state.
    void init(bool client);
    // One handshake step, with the lock held.
    virtual void handshake_impl() = 0;
    // Trace of an established session, with "Client" or "Server".
    void log_established(const char* side) const;

    // Collects the output sink into `out`; true when something was collected.
    bool collect(network::request_queue& out, pending_reason_t reason, bool traced);
    // Reads plaintext with the lock held, into `storage`; the count appended to `plain`.
    std::size_t read_plain(network::request_queue& plain, std::size_t wanted, plain_blocks& storage);

    mutable runtime::spinlock_t lock_;
    std::shared_ptr<const tls::context> context_;
    SSL* ssl_ = nullptr;
    BIO* input_ = nullptr;
    BIO* output_ = nullptr;
    bool shutdown_called_ = false;
    bool handshake_failed_ = false;
    // Set with handshake_failed_.
    std::string failure_reason_;
    bool certificate_rejected_ = false;
};

} // namespace common

namespace client {

class engine final : public common::engine {
public:
    // A client engine of a client context, resuming its cached session.
    static std::shared_ptr<tls::engine> make(std::shared_ptr<const tls::context> owner);
    explicit engine(std::shared_ptr<const tls::context> owner);
    ~engine() override;

    // Hands a resumable session to the context's cache.
    void save_session();

private:
    void handshake_impl() override;
};

} // namespace client

namespace server {

class engine final : public common::engine {
public:
    static std::shared_ptr<tls::engine> make(std::shared_ptr<const tls::context> owner);
    explicit engine(std::shared_ptr<const tls::context> owner);
    ~engine() override;

private:
    void handshake_impl() override;
};

} // namespace server

} // namespace network::tls
