// TLS contexts: the long-lived, shared configuration from which the engine of
// each connection is made.
//
// A client context holds the trusted certificates, whether the server is
// validated, the extended key usage its certificate must carry and the one
// client session that every engine of the context resumes.  A server context
// holds its certificate and key, the session id context and the ticket key.
// Contexts are immutable once made, except the cached client session; they
// may be shared between threads.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "runtime/crypto/x509.hpp"
#include "runtime/text/lstr.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace runtime::security {
class gost_signature_t;
} // namespace runtime::security

namespace network::tls {

class engine;

// The trusted certificates of a client context, ordered by certificate
// comparison: identical certificates are one entry.
using certificate_list_t =
    std::set<std::shared_ptr<runtime::security::gost_certificate_t>, runtime::security::x509_ptr_cmp>;

// Same size and entries that pair up in order as one object or as equal
// certificates.
bool equal_certificates(const certificate_list_t& a, const certificate_list_t& b) noexcept;

class context : public std::enable_shared_from_this<context> {
public:
    context() = default;
    context(const context&) = delete;
    context& operator=(const context&) = delete;
    virtual ~context();

    virtual SSL_CTX* ctx() const = 0;
    // A new engine bound to this context (which it keeps alive); the context
    // must be owned by a shared pointer (std::bad_weak_ptr otherwise).
    virtual std::shared_ptr<engine> create() const = 0;
    // The trusted certificates (client contexts).
    virtual const certificate_list_t& certificates() const;
    // The certificate served (server contexts).
    virtual const X509* current_cert() const;
    // The cipher list the maker was given, possibly empty.
    virtual const std::string& cipher_list() const;
};

// A client context without validation and with no trusted certificates.
// `nid` is the extended key usage the server's certificate must carry when
// validated (0: none); an empty cipher list stands for OpenSSL's "DEFAULT".
std::shared_ptr<context> create_client_context(int nid, runtime::lstr_t cipher_list);

// The current context itself when it exists and has the wanted certificates
// and cipher list (the NID is not compared), so that its cached session
// survives; otherwise a new validating client context.
std::shared_ptr<context> update_client_context(std::shared_ptr<context>&& current, const certificate_list_t& wanted,
                                               int nid, runtime::lstr_t cipher_list);

// A server context from a certificate and a key object, or from a PEM
// certificate chain file and a key file (the runtime's own key file, else a
// PEM private key).  A non-empty session id context turns the server session
// cache on; a non-empty ticket key must have 48 bytes.
std::shared_ptr<context> create_server_context(std::shared_ptr<runtime::security::gost_certificate_t> certificate,
                                               const runtime::security::gost_signature_t& key,
                                               runtime::lstr_t session_id_context, runtime::lstr_t ticket_key,
                                               runtime::lstr_t cipher_list);
std::shared_ptr<context> create_server_context(runtime::lstr_t certificate_path, runtime::lstr_t key_path,
                                               runtime::lstr_t session_id_context, runtime::lstr_t ticket_key,
                                               runtime::lstr_t cipher_list);

// The integer every SSL_CTX carries under the library's ex-data index: the
// NID of the required extended key usage on client contexts.  BUG_exception
// when the SSL_CTX has none.
int& ssl_ctx_exdata(SSL_CTX* ctx);
// The ex-data slot, or null when the SSL_CTX has none.
int* find_ssl_ctx_exdata(const SSL_CTX* ctx) noexcept;

// The OpenSSL version made at start-up: its first two words joined by "/".
const std::string& openssl_version_text();

// The start-up's TLS set-up (registered as hooks of the runtime's start-up):
// the version text into `out`, and the SSL_CTX ex-data index into `out`
// ("unable to get new SSL_CTX exdata index because of %s" on failure).
void openssl_version(std::string& out);
void ssl_ctx_exdata_index(int& out);

} // namespace network::tls
