// The client and server engines: how each is made, its handshake step and,
// for the client, the session it leaves in its context.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <typeinfo>

#include "network/tls/context_impl.hpp"
#include "network/tls/engine_impl.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "trace.hpp"

namespace network::tls {

using detail::trace;

namespace {

// The cast is by reference, so a context that is not a client one makes this throw std::bad_cast,
// and nothing here ever returns null.
const impl::client::context& client_context(const std::shared_ptr<const tls::context>& owner)
{
    return dynamic_cast<const impl::client::context&>(*owner);
}

void list_ciphers(const char* role, const void* engine, SSL* ssl)
{
    // With the debug switch off or level debug3 disabled the key is zero and the cipher list is
    // not even fetched.
    auto key = detail::trace_key(runtime::logging::levels::debug3);
    if (!key)
        return;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
    const int count = ciphers ? sk_SSL_CIPHER_num(ciphers) : 0;
    // Caps the listing at 1000 names, while the headline keeps the full count: with 1200 ciphers
    // it says 1200 and 1000 lines follow.
    const int shown = count < 1000 ? count : 1000;
    runtime::logging::print(key, "Created %s implementation @%p supporting %u ciphers", role, engine,
                            static_cast<unsigned>(count));
    for (int i = 0; i < shown; ++i)
        runtime::logging::print(key, "  %s", SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
}

// The first queued error tells a certificate the peer or we refused.
bool is_ssl_reason(unsigned long error, std::initializer_list<int> reasons)
{
    // Reason numbers are unique only within one library, and a system error carries an errno
    // instead, so both are ruled out before the reasons are compared.
    if (ERR_SYSTEM_ERROR(error) || ERR_GET_LIB(error) != ERR_LIB_SSL)
        return false;
    for (int reason : reasons)
        if (ERR_GET_REASON(error) == reason)
            return true;
    return false;
}

// The reason text of a queued error, without its code and library; "" for none.
std::string reason_text(unsigned long error)
{
    // OpenSSL returns null for a code it has no text for, and a std::string must not be built from
    // null.
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason ? std::string(reason) : std::string();
}

// Whether a handshake step that did not finish only waits for more data (or did nothing);
// `nothing` is the trace text of the last case.
bool handshake_waits(SSL* ssl, int rc, const char* nothing)
{
    // SSL_get_error also looks at this thread's error queue, so it gives the right answer only
    // straight after the handshake call and with the queue cleared before that call.
    switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
        trace("Decrypt: %s", "more encrypted data required for handshake");
        return true;
    case SSL_ERROR_WANT_WRITE:
        trace("Decrypt: %s", "writting of data required for handshake");
        return true;
    case SSL_ERROR_NONE:
        trace("Decrypt: %s", nothing);
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- client

namespace client {

engine::engine(std::shared_ptr<const tls::context> owner) : common::engine(std::move(owner))
{
    trace("Created SSL client engine @%p", static_cast<void*>(this));
}

std::shared_ptr<tls::engine> engine::make(std::shared_ptr<const tls::context> owner)
{
    // Construction and init are separate steps; ssl_ is used below only once init has run.
    auto made = std::make_shared<engine>(owner);
    made->init(true);
    const auto& ctx = client_context(made->context_);
    // The session comes with a reference that has to be released here. SSL_set_session takes its
    // own on success, so ours is freed before the result is looked at and the throwing path does
    // not leak it.
    if (SSL_SESSION* session = ctx.cached_session()) {
        const int ok = SSL_set_session(made->ssl_, session);
        SSL_SESSION_free(session);
        if (ok != 1) {
            const std::string why = runtime::ssl::error_text();
            exceptions_namespace::raise_SSL_exception("unable to set SSL session because of %s", why.c_str());
        }
    }
    list_ciphers("client", made.get(), made->ssl_);
    return made;
}

engine::~engine()
{
    // A destructor is noexcept by default, so an exception leaving it would end the process;
    // save_session can throw, hence both handlers only log. Saving again at this point picks up a
    // TLS 1.3 ticket that arrived after the handshake step had already tried.
    try {
        save_session();
    } catch (const std::exception& e) {
        exceptions::impl::log_exception(0, runtime::logging::subsystems::ssl,
                                        "Unable to save SSL session because of %s", &e);
    } catch (...) {
        exceptions::impl::log_exception(0, runtime::logging::subsystems::ssl,
                                        "Unable to save SSL session because of %s", nullptr);
    }
    trace("Deleted SSL client engine @%p", static_cast<void*>(this));
}

void engine::save_session()
{
    if (!ssl_)
        return;
    // SSL_get1_session adds a reference that this method owns. The two early exits below free it;
    // the last line passes it to the context and does not free it here.
    SSL_SESSION* session = SSL_get1_session(ssl_);
    if (!session)
        return;
    // Under TLS 1.3 the ticket comes after the handshake: only a session that
    // can be resumed replaces the one kept.
    if (!SSL_SESSION_is_resumable(session)) {
        SSL_SESSION_free(session);
        return;
    }
    // Casting the pointer rather than the reference leaves room to free the session before
    // std::bad_cast is thrown; client_context would throw with the session still held.
    const impl::client::context* ctx = dynamic_cast<const impl::client::context*>(context_.get());
    if (!ctx) {
        SSL_SESSION_free(session);
        throw std::bad_cast();
    }
    ctx->save_session(session);
}

// A failed client handshake is recorded in handshake_failed_, failure_reason_ and
// certificate_rejected_ and the method returns normally, whereas the server's step throws. Callers
// on the client side have to look at those fields.
void engine::handshake_impl()
{
    // Failure is final: once set, SSL_connect is not called again on this connection.
    if (handshake_failed_)
        return;
    trace("Client side handshake start");
    // Errors left by earlier OpenSSL calls on this thread would otherwise be taken for the outcome
    // of this step, both by SSL_get_error and by the peek below.
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    trace("Client side handshake rc=%d", rc);
    if (rc > 0) {
        log_established("Client");
        // Under TLS 1.2 the session can usually be resumed by now; under TLS 1.3 this call often
        // keeps nothing and the destructor's call does the work.
        save_session();
        return;
    }
    if (handshake_waits(ssl_, rc, "no error but not established connection"))
        return;
    // Peeking takes the oldest error but leaves it queued, so error_text further down can still
    // report it.
    const unsigned long error = ERR_peek_error();
    trace("Client side handshake err=0x%lx", error);
    handshake_failed_ = true;
    // Holds just the reason, for example "certificate verify failed", while the longer text in why
    // goes to the log.
    failure_reason_ = reason_text(error);
    const std::string why = runtime::ssl::error_text();
    // This reason means our own check turned down the server's certificate, so it is told apart
    // from other handshake failures.
    if (is_ssl_reason(error, {SSL_R_CERTIFICATE_VERIFY_FAILED})) {
        certificate_rejected_ = true;
        if (auto key =
                runtime::logging::is_enabled(runtime::logging::subsystems::ssl, runtime::logging::levels::trace3))
            runtime::logging::print(
                key, "Invalid certificate because of unable to verify server certificate which caused %s", why.c_str());
    } else if (auto key =
                   runtime::logging::is_enabled(runtime::logging::subsystems::ssl, runtime::logging::levels::trace3)) {
        runtime::logging::print(key, "Unable to establish connection because of %s", why.c_str());
    }
}

} // namespace client

// ---- server

namespace server {

engine::engine(std::shared_ptr<const tls::context> owner) : common::engine(std::move(owner))
{
    trace("Created SSL server engine @%p", static_cast<void*>(this));
}

// Unlike the client's make, there is no session to put in: resumption on this side is driven by
// what the client offers and by the settings of the SSL_CTX.
std::shared_ptr<tls::engine> engine::make(std::shared_ptr<const tls::context> owner)
{
    auto made = std::make_shared<engine>(owner);
    made->init(false);
    list_ciphers("server", made.get(), made->ssl_);
    return made;
}

engine::~engine() { trace("Deleted SSL server engine @%p", static_cast<void*>(this)); }

// Every fatal outcome throws, but the fields are set first, so they can be read after the
// exception is caught. A further call then returns at once without throwing again.
void engine::handshake_impl()
{
    if (handshake_failed_)
        return;
    trace("Server side %s", "handshake impl start");
    ERR_clear_error();
    const int rc = SSL_accept(ssl_);
    trace("Server side handshake impl rc=%d", rc);
    if (rc > 0) {
        if (debug())
            log_established("Server");
        return;
    }
    if (handshake_waits(ssl_, rc, "no error but not accepted connection"))
        return;
    const unsigned long error = ERR_peek_error();
    trace("Server side handshake err=0x%lx", error);
    handshake_failed_ = true;
    failure_reason_ = reason_text(error);
    const std::string why = runtime::ssl::error_text();
    // These reasons stand for alerts sent by the peer: here it is the client that refused our
    // certificate, the reverse of the case the client engine tests for.
    if (is_ssl_reason(error,
                      {SSL_R_TLSV1_ALERT_UNKNOWN_CA, SSL_R_TLSV1_BAD_CERTIFICATE_STATUS_RESPONSE,
                       SSL_R_TLSV1_BAD_CERTIFICATE_HASH_VALUE})) {
        certificate_rejected_ = true;
        trace("Invalid certificate because of unable to verify server certificate which caused %s", why.c_str());
        exceptions_namespace::raise_SSL_invalid_certificate_exception("invalid certificate");
    }
    exceptions_namespace::raise_SSL_exception("unable to accept connection because of %s", why.c_str());
}

} // namespace server

} // namespace network::tls
