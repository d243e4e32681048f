// The server context: certificate and key in object or file form, the
// server session cache and the ticket keys.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <functional>
#include <memory>

#include "network/tls/context_impl.hpp"
#include "network/tls/engine_impl.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "trace.hpp"

namespace network::tls {

using detail::trace;

namespace {

// Makes an owned, null-terminated copy for the C functions that take a path; a null pointer of
// length zero gives an empty string.
std::string text_of(runtime::lstr_t text) { return std::string(text.ptr ? text.ptr : "", text.size()); }

// The certificate's UUID for messages; empty when it has none.
std::string uuid_text(const std::shared_ptr<runtime::security::gost_certificate_t>& certificate)
{
    if (!certificate)
        return {};
    // This runs while another failure is being reported, so a certificate whose UUID cannot be
    // read must not replace that failure with its own. Clearing the queue drops whatever the
    // attempt left behind.
    try {
        return certificate->uuid();
    } catch (const std::exception&) {
        ERR_clear_error();
        return {};
    }
}

bool file_exists(const std::string& path)
{
    return runtime::file_t(runtime::file::path_t(runtime::lstr_t(path))).exists();
}

} // namespace

namespace impl::server {

// The steps depend on their order: the certificate goes in before the key so that OpenSSL can
// compare the two when the key arrives, and check_key needs both in place.
context::context(const std::shared_ptr<runtime::security::gost_certificate_t>& certificate,
                 const runtime::security::gost_signature_t& key, runtime::lstr_t session_id_context,
                 runtime::lstr_t ticket_key, runtime::lstr_t cipher_list)
    : common::context(TLS_server_method())
{
    apply_session_settings(session_id_context, ticket_key);
    // OpenSSL takes its own reference to the duplicate, and ours goes when the constructor ends. A
    // null certificate is passed on as null, which OpenSSL refuses, so it ends in the exception
    // below with an empty name.
    runtime::security::x509_ptr copy(certificate ? runtime::security::x509_dup(*certificate) : nullptr);
    if (SSL_CTX_use_certificate(ctx_, copy.get()) != 1) {
        // The error text is taken before uuid_text runs, because that function may clear the error
        // queue.
        const std::string why = runtime::ssl::error_text();
        exceptions_namespace::raise_SSL_exception("unable to use certificate \"%s\" because of %s",
                                                  uuid_text(certificate).c_str(), why.c_str());
    }
    use_key(key);
    // The name is passed as a function so that the UUID is read only if the check fails.
    check_key([&] { return uuid_text(certificate); }, key.identifier());
    set_cipher_list(cipher_list);
}

context::context(runtime::lstr_t certificate_path, runtime::lstr_t key_path, runtime::lstr_t session_id_context,
                 runtime::lstr_t ticket_key, runtime::lstr_t cipher_list)
    : common::context(TLS_server_method())
{
    apply_session_settings(session_id_context, ticket_key);
    const std::string certificate_file = text_of(certificate_path);
    const std::string key_file = text_of(key_path);
    // "certficate" is the message's own spelling.
    if (!file_exists(certificate_file))
        exceptions_namespace::raise_SSL_exception("unable to create SSL context because %s file \"%s\" does not exist",
                                                  "certficate", certificate_file.c_str());
    // Reads PEM with the server's certificate first and any intermediate ones after it.
    if (SSL_CTX_use_certificate_chain_file(ctx_, certificate_file.c_str()) != 1) {
        const std::string why = runtime::ssl::error_text();
        exceptions_namespace::raise_SSL_exception("invalid %s file \"%s\" because of %s", "certificate",
                                                  certificate_file.c_str(), why.c_str());
    }
    if (!file_exists(key_file))
        exceptions_namespace::raise_SSL_exception("unable to create SSL context because %s file \"%s\" does not exist",
                                                  "key", key_file.c_str());
    load_key_file(key_file);
    check_key([&] { return certificate_file; }, key_file);
    set_cipher_list(cipher_list);
}

context::~context() { trace("Deleted SSL server context implementation @%p", static_cast<void*>(this)); }

// shared_from_this works only for a context owned by a shared_ptr, as the create_server_context
// functions make it; otherwise it throws std::bad_weak_ptr.
std::shared_ptr<tls::engine> context::create() const { return tls::server::engine::make(shared_from_this()); }

void context::apply_session_settings(runtime::lstr_t session_id_context, runtime::lstr_t ticket_key)
{
    apply_common_settings();
    // An empty key skips the block. Any other length than 48 raises, and since both constructors
    // call this method first, a 47-byte key fails before a certificate or key is loaded.
    if (ticket_key.len != 0) {
        if (ticket_key.len != 48)
            exceptions_namespace::raise_BUG_exception("assertion failed: %s", "48 == _ticket_key.Len");
        SSL_CTX_set_tlsext_ticket_keys(ctx_, const_cast<char*>(ticket_key.ptr), 48);
    }
    // The id context decides two things: whether sessions are cached at all, and which ones may be
    // resumed, since OpenSSL resumes a session only under the id context it was made with. OpenSSL
    // accepts at most 32 bytes, so a longer value ends in the exception below.
    if (session_id_context.len != 0) {
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_SERVER);
        if (SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char*>(session_id_context.ptr),
                                           static_cast<unsigned int>(session_id_context.len)) != 1) {
            const std::string why = runtime::ssl::error_text();
            exceptions_namespace::raise_SSL_exception("unable to set session id context because of %s", why.c_str());
        }
    } else {
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    }
    SSL_CTX_set_options(ctx_, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
}

void context::use_key(const runtime::security::gost_signature_t& key)
{
    // The EVP_PKEY is owned here and freed on every way out; the SSL_CTX holds a reference of its
    // own after success.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(key.to_pkey(), EVP_PKEY_free);
    if (SSL_CTX_use_PrivateKey(ctx_, pkey.get()) != 1) {
        const std::string why = runtime::ssl::error_text();
        exceptions_namespace::raise_SSL_exception("invalid \"%s\" private key because of %s", key.identifier().c_str(),
                                                  why.c_str());
    }
}

// Tries the runtime's own key form, then PEM. Only when both fail is the own form tried again,
// this time to get its exception, so that the final message can name both causes.
void context::load_key_file(const std::string& path)
{
    auto load_own = [&] {
        runtime::security::gost_signature_t key;
        key.load_file(runtime::lstr_t(path));
        use_key(key);
    };
    try {
        load_own();
        return;
    } catch (...) {
    }
    // Drops errors queued by the first attempt, so that pem_failure describes the PEM attempt
    // alone.
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey_file(ctx_, path.c_str(), SSL_FILETYPE_PEM) == 1)
        return;
    // Has to be read before the repeated load, which may change the error queue.
    const std::string pem_failure = runtime::ssl::error_text();
    try {
        load_own();
    } catch (const exceptions::impl::exception::shell& e) {
        // "becuase" is the message's own spelling.
        exceptions_namespace::raise_SSL_exception_because(
            e, "unable to load \"%s\" as private key in PEM becuase of %s and as pri-file because of %s", path.c_str(),
            pem_failure.c_str(), e.what());
    }
}

void context::check_key(const std::function<std::string()>& certificate_name, const std::string& key_name)
{
    // OpenSSL keeps certificates and keys in slots by key type, so a key of another type than the
    // certificate can load without complaint; this check finds that the pair does not belong
    // together.
    if (SSL_CTX_check_private_key(ctx_) != 1) {
        const std::string why = runtime::ssl::error_text();
        exceptions_namespace::raise_SSL_exception("incompatible certificate \"%s\" and key \"%s\" because of %s",
                                                  certificate_name().c_str(), key_name.c_str(), why.c_str());
    }
    SSL_CTX_set_current_cert(ctx_, SSL_CERT_SET_FIRST);
    // A borrowed pointer: the SSL_CTX owns the certificate, so current_ is valid only as long as
    // ctx_ and must not be freed.
    current_ = SSL_CTX_get0_certificate(ctx_);
    trace("Created SSL server context implementation @%p", static_cast<void*>(this));
}

} // namespace impl::server

std::shared_ptr<context> create_server_context(std::shared_ptr<runtime::security::gost_certificate_t> certificate,
                                               const runtime::security::gost_signature_t& key,
                                               runtime::lstr_t session_id_context, runtime::lstr_t ticket_key,
                                               runtime::lstr_t cipher_list)
{
    // A make_shared owner is required, because create() hands the engine a shared_from_this of the
    // context.
    return std::make_shared<impl::server::context>(certificate, key, session_id_context, ticket_key, cipher_list);
}

std::shared_ptr<context> create_server_context(runtime::lstr_t certificate_path, runtime::lstr_t key_path,
                                               runtime::lstr_t session_id_context, runtime::lstr_t ticket_key,
                                               runtime::lstr_t cipher_list)
{
    return std::make_shared<impl::server::context>(certificate_path, key_path, session_id_context, ticket_key,
                                                   cipher_list);
}

} // namespace network::tls
