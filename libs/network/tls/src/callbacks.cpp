// OpenSSL callbacks of the TLS contexts: certificate verification with the
// private purpose check, the handshake info lines and certificate logging.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>

#include "network/tls/context.hpp"
#include "network/tls/utils.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/crypto/x509.hpp"
#include "runtime/log/error_report.hpp"

namespace network::tls::utils {

namespace {

using runtime::logging::subsystems::ssl;

// Renders the certificate through a BIO that writes into a std::string. That string is reached
// through the BIO, so it is copied into the result before the BIO is freed. If the BIO cannot be
// made or printing fails, OpenSSL's error text is returned in place of the certificate, and the
// log line then shows the reason.
std::string print_x509(const X509* certificate)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(wr_string_BIO()), BIO_free);
    if (!bio)
        return runtime::ssl::error_text();
    if (X509_print(bio.get(), const_cast<X509*>(certificate)) <= 0)
        return runtime::ssl::error_text();
    const std::string* text = wr_string_data(bio.get());
    return text ? *text : std::string();
}

// verify_callback is noexcept and calls this from its handlers, where an exception thrown by
// logging would end the process, so whatever is thrown here is dropped. A null error stands for
// something caught that is not a std::exception.
void log_caught(const char* format, const std::exception* error) noexcept
{
    try {
        exceptions::impl::log_exception(0, ssl, format, error);
    } catch (...) {
    }
}

int verify(int preverify, X509_STORE_CTX* store)
{
    X509* current = X509_STORE_CTX_get_current_cert(store);
    if (debug()) {
        if (auto key = runtime::logging::is_enabled(ssl, runtime::logging::levels::debug)) {
            const int error = X509_STORE_CTX_get_error(store);
            const std::string printed = current ? print_x509(current) : std::string();
            runtime::logging::print(key, "Verify callback: preverify=%d, depth=%d%s%s%s, certificate:\n%s", preverify,
                                    X509_STORE_CTX_get_error_depth(store), error ? ", error=\"" : "",
                                    error ? X509_verify_cert_error_string(error) : "", error ? "\"" : "",
                                    printed.c_str());
        }
    }
    // OpenSSL has already refused this certificate and recorded why; leaving before the purpose
    // check keeps that error in the store.
    if (preverify == 0)
        return 0;

    // libssl keeps the SSL in the store's ex data, and its SSL_CTX carries the nid that the
    // context was made with. A nid of 0 turns the purpose check off.
    auto* connection = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const int nid = ssl_ctx_exdata(connection ? SSL_get_SSL_CTX(connection) : nullptr);
    // The same rule as gost_certificate_t::verify_ext_key_usage, read from the
    // certificate itself: the holder refuses keys of other parameter sets.
    bool passes = nid == 0;
    if (!passes && current) {
        // Searching from -1 starts at the first extension, and a negative result means there is
        // none: a certificate without the extension passes. When it is present, one of its entries
        // has to be nid.
        passes = X509_get_ext_by_NID(current, NID_ext_key_usage, -1) < 0;
        if (!passes) {
            auto* list =
                static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(current, NID_ext_key_usage, nullptr, nullptr));
            // An extension that cannot be decoded gives a null list: the loop is skipped, passes
            // stays false and the certificate is refused.
            for (int i = 0; list && i < sk_ASN1_OBJECT_num(list) && !passes; ++i)
                passes = OBJ_obj2nid(sk_ASN1_OBJECT_value(list, i)) == nid;
            EXTENDED_KEY_USAGE_free(list);
        }
    }
    if (passes)
        return 1;
    if (debug())
        runtime::logging::print(runtime::logging::make_key(ssl, runtime::logging::levels::error),
                                "Missed extended key usage record: %s", OBJ_nid2ln(nid));
    // Preverification succeeded, so without this the store might hold no error that explains the
    // refusal.
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
    return 0;
}

const char* role(int state)
{
    if (state & SSL_ST_CONNECT)
        return "connect";
    if (state & SSL_ST_ACCEPT)
        return "accept";
    return "undefined";
}

} // namespace

int verify_callback(int preverify, X509_STORE_CTX* store) noexcept
{
    try {
        return verify(preverify, store);
    } catch (const std::exception& e) {
        log_caught("Certificate verification has failed because of %s", &e);
    } catch (...) {
        log_caught("Certificate verification has failed because of %s", nullptr);
    }
    // Reached after an exception: the certificate is refused, with an error code that differs from
    // the one for a failed purpose check.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

void info_callback(const SSL* connection, int where, int value) noexcept
{
    auto key = runtime::logging::is_enabled(ssl, runtime::logging::levels::debug3);
    if (!key)
        return;
    const char* who = role(where);
    // where is a bit mask holding both the kind of event and the role bits that role() reads,
    // hence the bit tests instead of a switch.
    if (where & SSL_CB_LOOP) {
        runtime::logging::print(key, "TLS %s: %s", who, SSL_state_string_long(connection));
    } else if (where & SSL_CB_ALERT) {
        runtime::logging::print(key, "TLS %s alert: %s (%s)", (where & SSL_CB_READ) ? "read" : "write",
                                SSL_alert_type_string_long(value), SSL_alert_desc_string_long(value));
    } else if (where & SSL_CB_EXIT) {
        // A positive value is a success and prints nothing. A negative one is also reported when
        // the handshake merely waits for more bytes from the peer, so an error line here is not by
        // itself a failed connection.
        if (value == 0)
            runtime::logging::print(key, "TLS %s: failed in %s", who, SSL_state_string_long(connection));
        else if (value < 0)
            runtime::logging::print(key, "TLS %s: error in %s", who, SSL_state_string_long(connection));
    }
}

void log_x509(runtime::logging::log_key_t key, const X509* certificate)
{
    if (!key)
        return;
    if (!certificate) {
        runtime::logging::print(key, "No x509 object to show");
        return;
    }
    const std::string text = print_x509(certificate);
    runtime::lstr_t rest(text);
    // Prints one entry per line of text, without trailing carriage returns and without blank
    // lines. For "a\r\n\nb" the steps take 3, 1 and 1 bytes and print "a", nothing and "b"; the
    // last line needs no newline.
    while (rest.len != 0) {
        const char* end = static_cast<const char*>(std::memchr(rest.ptr, '\n', rest.len));
        size_t length = end ? static_cast<size_t>(end - rest.ptr) : rest.size();
        const char* line = rest.ptr;
        rest.ptr += end ? length + 1 : length;
        rest.len -= end ? length + 1 : length;
        while (length != 0 && line[length - 1] == '\r')
            --length;
        if (length != 0)
            runtime::logging::print(key, "x509: %.*s", static_cast<int>(length), line);
    }
}

} // namespace network::tls::utils
