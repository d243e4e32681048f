// TLS contexts: the start-up globals, keeping or replacing a client context,
// and the failures of making one.
#include <gtest/gtest.h>

#include <functional>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <test_support/runtime_log.hpp>

#include "network/tls/context_impl.hpp"
#include "network/tls/utils.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/time/time.hpp"
#include "tls_test_support.hpp"

namespace {

using network::tls::certificate_list_t;
using runtime::security::gost_certificate_t;
using runtime::security::gost_signature_t;
using tls_test::pki;

constexpr std::int64_t day = runtime::ticks_per_day;

// A self-signed GOST certificate with the given extended key usage (or none).
std::shared_ptr<gost_certificate_t> gost_certificate(const char* eku, gost_signature_t* key_out = nullptr)
{
    // The certificate is its own issuer: the same key and the same object go in as signer and as
    // subject.
    gost_signature_t key;
    key.generate();
    auto certificate = std::make_shared<gost_certificate_t>();
    certificate->create(key, "/CN=server/O=Zelvor");
    certificate->sign(*certificate, key, eku, day);
    // A server context needs the key that matches the certificate, so callers building one ask for
    // it here; the others leave the pointer null.
    if (key_out)
        *key_out = key;
    return certificate;
}

TEST(TlsContext, StartUpGlobals)
{
    const std::string& version = network::tls::openssl_version_text();
    // The expected text is built from OpenSSL's own string rather than written out, so the test
    // holds for whatever library it is linked with.
    std::string expected = OpenSSL_version(OPENSSL_VERSION);
    expected[expected.find(' ')] = '/';
    // Works only after the line above: with the first space already a slash, find now returns the
    // second one.
    expected.resize(expected.find(' '));
    EXPECT_EQ(version, expected);
    EXPECT_EQ(version.find(' '), std::string::npos);

    auto client = network::tls::create_client_context(runtime::gost::server_auth_nid(), runtime::lstr_t());
    EXPECT_EQ(network::tls::ssl_ctx_exdata(client->ctx()), runtime::gost::server_auth_nid());
    // A bare SSL_CTX made outside the TLS code also gets a slot, because the index is already
    // registered; it reads 0 since nothing has written a NID to it.
    SSL_CTX* plain = SSL_CTX_new(TLS_method());
    EXPECT_EQ(network::tls::ssl_ctx_exdata(plain), 0);
    SSL_CTX_free(plain);
    EXPECT_EQ(network::tls::find_ssl_ctx_exdata(nullptr), nullptr);
    // The lookup that only searches gives null for a null context, while the one returning a
    // reference has nothing to refer to and must raise.
    EXPECT_EQ(crypto_test::reason_of([] { network::tls::ssl_ctx_exdata(nullptr); }),
              "assertion failed: ptr && \"SSL_CTX ex data must be set\"");
}

// Each row starts from a context holding a and b with an empty cipher list, asks for something
// else and checks whether the same object comes back.
TEST(TlsContext, UpdateKeepsOrReplaces)
{
    const auto a = gost_certificate("zelvorServerAuth");
    const auto b = gost_certificate(nullptr);
    // Other holders of the same certificates.
    const auto a2 = std::make_shared<gost_certificate_t>(*a);
    // The copies are separate objects, so a comparison of pointers would call the lists different;
    // the second row passes only if contents are compared, whatever their order.
    const auto b2 = std::make_shared<gost_certificate_t>(*b);
    const int nid = runtime::gost::server_auth_nid();
    const certificate_list_t both{a, b};

    struct row {
        const char* name;
        certificate_list_t wanted;
        const char* ciphers;
        bool kept;
    };
    // Of the five rows, the first two ask for the same set of certificates and the same ciphers
    // and keep the context. The other three change one thing each, either the number of
    // certificates or the cipher list, and each must give a new context.
    const row rows[] = {
        {"same list", both, "", true},
        {"same certificates, other holders and order", certificate_list_t{b2, a2}, "", true},
        {"one less", certificate_list_t{a}, "", false},
        {"one more", certificate_list_t{a, b, gost_certificate(nullptr)}, "", false},
        {"other cipher list", both, "HIGH", false},
    };
    for (const row& r : rows) {
        // The update consumes the context it is given, so every row needs a fresh one; a null
        // current context simply leads to a new one.
        auto current = network::tls::update_client_context(nullptr, both, nid, runtime::lstr_t(""));
        const auto* before = current.get();
        // Asking for nid + 1 leaves a mark on the result: a replaced context reads nid + 1 from
        // its slot, and a kept one still reads nid, which confirms the pointer comparison by other
        // means.
        auto next =
            network::tls::update_client_context(std::move(current), r.wanted, nid + 1, runtime::lstr_t(r.ciphers));
        EXPECT_EQ(next.get() == before, r.kept) << r.name;
        EXPECT_TRUE(network::tls::equal_certificates(next->certificates(), r.wanted)) << r.name;
        EXPECT_EQ(next->cipher_list(), r.ciphers) << r.name;
        // The NID is not compared: a kept context keeps its own.
        EXPECT_EQ(network::tls::ssl_ctx_exdata(next->ctx()), r.kept ? nid : nid + 1) << r.name;
        auto* client = dynamic_cast<network::tls::impl::client::context*>(next.get());
        ASSERT_NE(client, nullptr);
        // No handshake has taken place, so neither a kept nor a new context may hold a session. A
        // null result also means there is no reference to release.
        EXPECT_EQ(client->cached_session(), nullptr) << r.name;
    }

    // An empty cipher list still reads back empty, so an unvalidated context
    // made with none is kept for an empty wanted list.
    auto plain = network::tls::create_client_context(nid, runtime::lstr_t());
    EXPECT_EQ(plain->cipher_list(), "");
    const auto* before = plain.get();
    // The wanted list is empty as well, so nothing differs and the very same object has to come
    // back.
    EXPECT_EQ(network::tls::update_client_context(std::move(plain), {}, nid, runtime::lstr_t()).get(), before);
}

TEST(TlsContext, FailuresNameTheCause)
{
    // The files come from the shared test PKI, and each failing case changes one input while the
    // rest stay valid, so the message can come only from that input.
    const pki& p = pki::get();
    const std::string cert = p.file("server.pem"), key = p.file("server.key"), other = p.file("other.key");
    const std::string missing = p.file("missing.pem"), garbage = p.file("garbage.key");
    // The file exists, so it gets past the existence check and fails in the parser; it serves both
    // as a bad certificate and as a bad key.
    tls_test::write_all(garbage, "not a key\n");
    // One byte short of the 48 that the server context accepts.
    const std::string ticket47(47, 'k');

    // Returns a closure instead of making the context, so that the exception is thrown where it
    // can be caught. Capturing by value matters: the path and ticket views made inside point into
    // the closure's own strings.
    auto server = [&](const std::string& c, const std::string& k, const std::string& ticket = "",
                      const char* ciphers = "") {
        return [=] {
            network::tls::create_server_context(runtime::lstr_t(c), runtime::lstr_t(k), runtime::lstr_t("sid"),
                                                runtime::lstr_t(ticket), runtime::lstr_t(ciphers));
        };
    };
    struct row {
        const char* name;
        std::function<void()> make;
        std::string expected; // the whole text, or its start when ending in "..."
    };
    // The rows follow the constructor's order: ticket key, certificate file, key file, then cipher
    // list. The missing key, for instance, is reported only because the certificate before it
    // loads, and the unknown cipher list needs a valid pair to be reached.
    const row rows[] = {
        {"47-byte ticket key", server(cert, key, ticket47), "assertion failed: 48 == _ticket_key.Len"},
        {"no certificate file", server(missing, key),
         "unable to create SSL context because certficate file \"" + missing + "\" does not exist"},
        {"no key file", server(cert, missing),
         "unable to create SSL context because key file \"" + missing + "\" does not exist"},
        {"certificate file of garbage", server(garbage, key),
         "invalid certificate file \"" + garbage + "\" because of ..."},
        {"key of neither form", server(cert, garbage),
         "unable to load \"" + garbage + "\" as private key in PEM becuase of ..."},
        // OpenSSL refuses a PEM key that does not match the certificate.
        {"key of another certificate", server(cert, other),
         "unable to load \"" + other + "\" as private key in PEM becuase of key values mismatch..."},
        {"unknown cipher list", server(cert, key, "", "NO-SUCH-CIPHER"),
         "unable to set cipher list to \"NO-SUCH-CIPHER\" because of ..."},
        {"certificates of a server context", [] { tls_test::ec_server_context()->certificates(); },
         "not implemented: virtual const network::tls::certificate_list_t& "
         "network::tls::context::certificates() const"},
        {"current certificate of a client context",
         [] { network::tls::create_client_context(0, runtime::lstr_t())->current_cert(); },
         "not implemented: virtual const x509_st* network::tls::context::current_cert() const"},
    };
    // Texts ending in "..." are compared up to the dots, because the rest is OpenSSL's wording. An
    // expected text of 40 characters, for example, is checked over its first 37.
    for (const row& r : rows) {
        const std::string text = crypto_test::reason_of(r.make);
        // The size test comes first, as size() - 3 would wrap around for a shorter text.
        const bool prefix = r.expected.size() > 3 && r.expected.compare(r.expected.size() - 3, 3, "...") == 0;
        if (prefix)
            EXPECT_EQ(text.substr(0, r.expected.size() - 3), r.expected.substr(0, r.expected.size() - 3)) << r.name;
        else
            EXPECT_EQ(text, r.expected) << r.name;
    }
    // A key file of neither form names both failures.
    EXPECT_NE(crypto_test::reason_of(server(cert, garbage)).find(" and as pri-file because of "), std::string::npos);
}

// Covers three ways to build a server context: PEM files, objects, and a certificate file with a
// key file in the runtime's own form.
TEST(TlsContext, ServerContextForms)
{
    // File form: the certificate served is the file's.
    auto from_files = tls_test::ec_server_context(runtime::lstr_t("sid"), runtime::lstr_t(std::string(48, 't')));
    ASSERT_NE(from_files->current_cert(), nullptr);
    // The id context "sid" is not empty, so the server cache must be on; the mask ignores any
    // other mode bits.
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(from_files->ctx()) & SSL_SESS_CACHE_SERVER, SSL_SESS_CACHE_SERVER);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(from_files->ctx()), TLS1_2_VERSION);

    // Object form with a GOST certificate and key of the runtime.
    gost_signature_t key;
    // The key is fetched along with the certificate because the constructor refuses a pair that
    // does not match.
    auto certificate = gost_certificate("zelvorServerAuth", &key);
    auto from_objects =
        network::tls::create_server_context(certificate, key, runtime::lstr_t(), runtime::lstr_t(), runtime::lstr_t());
    ASSERT_NE(from_objects->current_cert(), nullptr);
    // The context holds a duplicate of the certificate, so the contents are compared and not the
    // pointers.
    EXPECT_EQ(X509_cmp(from_objects->current_cert(), certificate->x509()), 0);
    // The empty id context switches the cache off. The whole mode is compared, since
    // SSL_SESS_CACHE_OFF is zero and a mask with it would always match.
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(from_objects->ctx()), SSL_SESS_CACHE_OFF);

    // The same key file in the runtime's own form.
    const std::string pri = pki::get().file("object.pri"), pem = pki::get().file("object.pem");
    // Both halves of the same pair are written out, so the load can succeed only if load_key_file
    // reads the runtime's form, which it tries before PEM.
    key.save_private(runtime::lstr_t(pri), false);
    certificate->save_pem(runtime::lstr_t(pem));
    EXPECT_NO_THROW(network::tls::create_server_context(runtime::lstr_t(pem), runtime::lstr_t(pri), runtime::lstr_t(),
                                                        runtime::lstr_t(), runtime::lstr_t()));
}

TEST(TlsContext, VerifyCallbackWithoutExDataRefusesAndLogs)
{
    // No exception may cross OpenSSL's frames: a store without a connection
    // (so without the context's ex-data) is refused with a logged reason.
    test_support::log_capture_t log("SSL:ERROR");
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* verifying = X509_STORE_CTX_new();
    // Verification is set up without a leaf or a chain, which is enough because the callback is
    // called directly and no chain is ever built.
    ASSERT_EQ(X509_STORE_CTX_init(verifying, store, nullptr, nullptr), 1);
    // The 1 passed in says that OpenSSL was content, so the 0 coming back is the callback's own
    // refusal, and the error code checked next must be one it has set.
    EXPECT_EQ(network::tls::utils::verify_callback(1, verifying), 0);
    EXPECT_EQ(X509_STORE_CTX_get_error(verifying), X509_V_ERR_APPLICATION_VERIFICATION);
    EXPECT_EQ(network::tls::utils::verify_callback(0, verifying), 0); // OpenSSL's verdict stands
    // The verification context refers to the store, so it is released first.
    X509_STORE_CTX_free(verifying);
    X509_STORE_free(store);
    // The refusal must also leave its reason in the log, as the callback's return value alone
    // cannot tell what was missing.
    EXPECT_TRUE(log.contains("assertion failed: ptr && \"SSL_CTX ex data must be set\"")) << log.lines().size();
}

} // namespace
