// The context interface, the part every context shares and the client
// context with its cached session.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "network/tls/context_impl.hpp"
#include "network/tls/engine_impl.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "trace.hpp"

namespace network::tls {

using detail::trace;

namespace {

// "<what> because of <OpenSSL's errors>".
[[noreturn]] void raise_ssl(const char* what)
{
    // Takes the error text from OpenSSL first and holds it in a local string, so the pointer
    // passed to the exception stays valid while the message is formatted.
    const std::string why = runtime::ssl::error_text();
    exceptions_namespace::raise_SSL_exception("%s because of %s", what, why.c_str());
}

std::string session_id_text(SSL_SESSION* session)
{
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Two digits per byte, high half first: 0x3F becomes "3F". A session without an id gives an
    // empty string.
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

int new_session_callback(SSL* connection, SSL_SESSION* session)
{
    if (auto key = detail::trace_key(runtime::logging::levels::debug3))
        runtime::logging::print(key, "Session '%s' created in context %p", session_id_text(session).c_str(),
                                static_cast<void*>(SSL_get_SSL_CTX(connection)));
    return 0; // the session is not kept by this callback
}

void remove_session_callback(SSL_CTX* ctx, SSL_SESSION* session)
{
    if (auto key = detail::trace_key(runtime::logging::levels::debug3))
        runtime::logging::print(key, "Session '%s' removed in context %p", session_id_text(session).c_str(),
                                static_cast<void*>(ctx));
}

} // namespace

// ---- the interface

context::~context() = default;

// The base versions of ctx() and create() raise when a derived context has not overridden them;
// the three accessors below raise a BUG exception naming the function instead.
SSL_CTX* context::ctx() const { runtime::raise_pure_virtual("virtual ssl_ctx_st* network::tls::context::ctx() const"); }

std::shared_ptr<engine> context::create() const
{
    runtime::raise_pure_virtual("virtual network::tls::engine::shared network::tls::context::create() const");
}

const certificate_list_t& context::certificates() const
{
    exceptions_namespace::raise_BUG_exception(
        "not implemented: %s",
        "virtual const network::tls::certificate_list_t& network::tls::context::certificates() const");
}

const X509* context::current_cert() const
{
    exceptions_namespace::raise_BUG_exception("not implemented: %s",
                                              "virtual const x509_st* network::tls::context::current_cert() const");
}

const std::string& context::cipher_list() const
{
    exceptions_namespace::raise_BUG_exception("not implemented: %s",
                                              "virtual const string& network::tls::context::cipher_list() const");
}

// Compares the lists position by position, so the same certificates in another order count as
// different and update_client_context then builds a new context.
bool equal_certificates(const certificate_list_t& a, const certificate_list_t& b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (*i == *j)
            continue;
        // Two distinct holders may carry the same certificate, so the contents are compared when
        // the pointers differ. If either side has no X509, the lists are unequal, even when both
        // lack one.
        const X509* x = *i ? (*i)->x509() : nullptr;
        const X509* y = *j ? (*j)->x509() : nullptr;
        if (!x || !y || X509_cmp(x, y) != 0)
            return false;
    }
    return true;
}

// ---- common part

namespace common {

context::context(const SSL_METHOD* method)
{
    ctx_ = SSL_CTX_new(method);
    // If this raises, the destructor does not run, but there is no SSL_CTX to release yet.
    if (!ctx_)
        raise_ssl("unable to create SSL context");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    trace("Created SSL common context implementation @%p", static_cast<void*>(this));
}

context::~context()
{
    SSL_CTX_free(ctx_);
    trace("Deleted SSL common context implementation @%p", static_cast<void*>(this));
}

// Sets what does not depend on the role. It expects ctx_ to exist already, which the constructor
// guarantees.
void context::apply_common_settings()
{
    SSL_CTX_set1_groups_list(ctx_,
                             "prime256v1:secp384r1:secp521r1:X25519:X448:ffdhe2048:ffdhe3072:ffdhe4096:"
                             "ffdhe6144:ffdhe8192");
    ERR_clear_error(); // a group this OpenSSL lacks leaves the others in force
    SSL_CTX_set_options(ctx_, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    // The callbacks are installed according to the debug switch at this moment; turning it on
    // later does not add them to a context that is already made.
    if (debug()) {
        SSL_CTX_sess_set_new_cb(ctx_, new_session_callback);
        SSL_CTX_sess_set_remove_cb(ctx_, remove_session_callback);
        SSL_CTX_set_info_callback(ctx_, utils::info_callback);
    }
}

void context::set_cipher_list(runtime::lstr_t list)
{
    // Keeps the list as it was requested: an empty one stays empty here although OpenSSL is given
    // "DEFAULT".
    cipher_list_.assign(list.ptr ? list.ptr : "", list.size());
    const char* text = cipher_list_.empty() ? "DEFAULT" : cipher_list_.c_str();
    if (SSL_CTX_set_cipher_list(ctx_, text) != 1) {
        const std::string why = runtime::ssl::error_text();
        exceptions_namespace::raise_SSL_exception("unable to set cipher list to \"%s\" because of %s", text,
                                                  why.c_str());
    }
    trace("%p: cipher list is set to '%s'", static_cast<void*>(this), text);
}

} // namespace common

// ---- client context

namespace impl::client {

context::context(bool validate, const certificate_list_t& certificates, runtime::lstr_t cipher_list, int nid)
    : common::context(TLS_client_method()), certificates_(certificates)
{
    // The lock is set up and torn down by hand. A throwing constructor skips its own destructor,
    // so the handler below has to destroy the lock; the base destructor still frees ctx_.
    lock_.init();
    try {
        apply_common_settings();
        // OpenSSL's own session cache is off; the one session to resume is held in session_
        // through save_session() and cached_session().
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        // This is the value that utils::verify_callback reads back through the connection's
        // SSL_CTX.
        ssl_ctx_exdata(ctx_) = nid;
        // Relaxes OpenSSL's built-in purpose check, which would otherwise ask for a TLS server
        // certificate, and leaves the decision on extended key usage to the verify callback.
        X509_STORE_set_purpose(SSL_CTX_get_cert_store(ctx_), X509_PURPOSE_ANY);
        if (validate) {
            trace("Set SSL_VERIFY_PEER callback");
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, utils::verify_callback);
            for (const auto& certificate : certificates) {
                if (!certificate || certificate->empty())
                    continue;
                if (auto key = detail::trace_key(runtime::logging::levels::debug))
                    runtime::logging::print(key, "Add certificate to CA list:\n%s", certificate->print().c_str());
                // The duplicate is released at the end of each round: OpenSSL copies the subject
                // name for the CA list, and the store takes its own reference to the certificate.
                runtime::security::x509_ptr copy(runtime::security::x509_dup(*certificate));
                if (SSL_CTX_add_client_CA(ctx_, copy.get()) != 1)
                    raise_ssl("unable to add client CA certificate");
                if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), copy.get()) != 1)
                    raise_ssl("unable to add certificate");
            }
        }
        set_cipher_list(cipher_list);
    } catch (...) {
        lock_.destroy();
        throw;
    }
    trace("Created SSL client context implementation @%p (validate=%s certificates=%u)", static_cast<void*>(this),
          validate ? "yes" : "no", static_cast<unsigned>(certificates.size()));
}

context::~context()
{
    trace("Deleted SSL client context implementation @%p", static_cast<void*>(this));
    certificates_.clear();
    // Drops the reference held by the cache; a null session is accepted. The SSL_CTX itself goes
    // later, in the base destructor.
    SSL_SESSION_free(session_);
    session_ = nullptr;
    lock_.destroy();
}

// shared_from_this() needs a context already owned by a shared_ptr, which is why the makers below
// use make_shared. The engine receives that shared ownership.
std::shared_ptr<tls::engine> context::create() const { return tls::client::engine::make(shared_from_this()); }

// The extra reference is taken under the lock, so a concurrent save_session() cannot free the
// session in between. The caller owns that reference and has to free it; the result is null when
// nothing is cached.
SSL_SESSION* context::cached_session() const
{
    runtime::spinlock_guard_t guard(lock_);
    if (session_)
        SSL_SESSION_up_ref(session_);
    return session_;
}

// Takes over the caller's reference. Saving S2 over S1 frees the cache's reference to S1; saving
// S1 again frees the surplus reference just handed in, so the cache holds one. Null empties the
// cache.
void context::save_session(SSL_SESSION* session) const
{
    SSL_SESSION* left_over = session;
    {
        runtime::spinlock_guard_t guard(lock_);
        if (session != session_) {
            left_over = session_;
            session_ = session;
        }
    }
    // Freed after the lock is released, so the spinlock is not held while OpenSSL destroys a
    // session.
    SSL_SESSION_free(left_over);
}

} // namespace impl::client

// ---- makers

std::shared_ptr<context> create_client_context(int nid, runtime::lstr_t cipher_list)
{
    return std::make_shared<impl::client::context>(false, certificate_list_t(), cipher_list, nid);
}

std::shared_ptr<context> update_client_context(std::shared_ptr<context>&& current, const certificate_list_t& wanted,
                                               int nid, runtime::lstr_t cipher_list)
{
    // Reusing the current context also keeps its cached session, so later connections can still
    // resume. The caller's pointer is moved from on a match and left as it was otherwise.
    if (current && equal_certificates(current->certificates(), wanted) &&
        current->cipher_list() == std::string_view(cipher_list.ptr ? cipher_list.ptr : "", cipher_list.size()))
        return std::move(current);
    return std::make_shared<impl::client::context>(true, wanted, cipher_list, nid);
}

} // namespace network::tls
