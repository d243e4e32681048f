// The classes behind network::tls::context: the part every context shares
// and the client and server roles.  Made only by the makers of context.hpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "network/tls/context.hpp"
#include "runtime/sys/lock.hpp"

typedef struct ssl_method_st SSL_METHOD;
typedef struct ssl_session_st SSL_SESSION;

namespace network::tls {

namespace common {

// Owns the SSL_CTX with the library's protocol floor, groups and options.
class context : public tls::context {
public:
    ~context() override;

    SSL_CTX* ctx() const override { return ctx_; }
    const std::string& cipher_list() const override { return cipher_list_; }

protected:
    // SSL_CTX_new of the method; SSL_exception when OpenSSL refuses.
    explicit context(const SSL_METHOD* method);
    // Groups, options, modes and (with the debug switch) the trace callbacks.
    void apply_common_settings();
    // Keeps the text and hands it (or "DEFAULT" when empty) to OpenSSL.
    void set_cipher_list(runtime::lstr_t list);

    SSL_CTX* ctx_ = nullptr;
    std::string cipher_list_;
};

} // namespace common

namespace impl::client {

class context final : public common::context {
public:
    context(bool validate, const certificate_list_t& certificates, runtime::lstr_t cipher_list, int nid);
    ~context() override;

    std::shared_ptr<tls::engine> create() const override;
    const certificate_list_t& certificates() const override { return certificates_; }

    // A new reference to the cached session, or null.  Any thread.
    SSL_SESSION* cached_session() const;
    // Makes the session (a reference the caller hands over) the cached one
    // unless it already is; the reference left over is freed.  Any thread.
    void save_session(SSL_SESSION* session) const;

private:
    mutable runtime::spinlock_t lock_;
    mutable SSL_SESSION* session_ = nullptr;
    certificate_list_t certificates_;
};

} // namespace impl::client

namespace impl::server {

class context final : public common::context {
public:
    // Object form: the certificate and the key object.
    context(const std::shared_ptr<runtime::security::gost_certificate_t>& certificate,
            const runtime::security::gost_signature_t& key, runtime::lstr_t session_id_context,
            runtime::lstr_t ticket_key, runtime::lstr_t cipher_list);
    // File form: a PEM certificate chain file and a key file.
    context(runtime::lstr_t certificate_path, runtime::lstr_t key_path, runtime::lstr_t session_id_context,
            runtime::lstr_t ticket_key, runtime::lstr_t cipher_list);
    ~context() override;

    std::shared_ptr<tls::engine> create() const override;
    const X509* current_cert() const override { return current_; }

private:
    void apply_session_settings(runtime::lstr_t session_id_context, runtime::lstr_t ticket_key);
    void use_key(const runtime::security::gost_signature_t& key);
    void load_key_file(const std::string& path);
    // The certificate's name is made only for the message of a mismatch.
    void check_key(const std::function<std::string()>& certificate_name, const std::string& key_name);

    X509* current_ = nullptr;
};

} // namespace impl::server

} // namespace network::tls
