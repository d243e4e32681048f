// TLS engines against OpenSSL's own s_server and s_client, through a small
// relay over a Unix socket that the test makes.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include "network/tls/context.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/crypto/x509.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/time/time.hpp"
#include "tls_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using network::request_queue;
using network::tls::engine;
using runtime::security::gost_certificate_t;
using runtime::security::gost_signature_t;
using tls_test::pki;

constexpr std::int64_t day = runtime::ticks_per_day;

// GOST certificates of the runtime with their keys as PEM files.
struct gost_pair {
    std::shared_ptr<gost_certificate_t> certificate = std::make_shared<gost_certificate_t>();
    gost_signature_t key;
    std::string certificate_file, key_file;

    // Without an issuer the certificate is signed with its own key, otherwise with the issuer's
    // certificate and key. `name` also names the two files, so two pairs must not share it.
    gost_pair(const std::string& name, const char* eku, const gost_pair* issuer = nullptr)
    {
        key.generate();
        certificate->create(key, "/CN=" + name + "/O=Zelvor");
        if (issuer)
            certificate->sign(*issuer->certificate, issuer->key, eku, day);
        else
            certificate->sign(*certificate, key, eku, day);
        certificate_file = pki::get().file(name + ".pem");
        key_file = pki::get().file(name + ".key");
        certificate->save_pem(runtime::lstr_t(certificate_file));
        EVP_PKEY* pkey = key.to_pkey();
        FILE* out = std::fopen(key_file.c_str(), "w");
        // With no cipher and no password callback the key is written as plain PEM, so s_server can
        // load it without a prompt. Closing the file flushes it before a server is started.
        PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        EVP_PKEY_free(pkey);
    }
};

// The defaults describe a run without a connection: `done` and `fail` are both false. A refused
// handshake sets `fail`, so the two can be told apart; `verify_result` says nothing until a
// connection was made.
struct outcome {
    bool done = false, fail = false, invalid = false;
    long verify_result = X509_V_OK;
    std::string cipher, reply;
};

int g_socket_number = 0;

// Counting up gives each server and listener its own path, and with it its own log file. The
// counter is a plain int, so paths must be made from one thread at a time.
std::string socket_path() { return pki::get().file("s" + std::to_string(++g_socket_number) + ".sock"); }

// One connection of a client engine of `context` to an s_server started with
// `extra` arguments: the handshake, then a line that -rev sends back reversed.
outcome connect_once(const std::shared_ptr<network::tls::context>& context, const std::string& path)
{
    outcome result;
    tls_test::relay link(tls_test::connect_unix(path));
    if (link.fd() < 0)
        return result;
    auto client = context->create();
    request_queue out, plain;
    client->handshake();
    // The client speaks first: its hello has to go out before `drive`, which starts by waiting for
    // input and would otherwise run into its time-out.
    client->pending_send(out, engine::handshake_reason);
    link.send(out);
    link.drive(*client, plain, [&] { return client->handshake_done(); });
    result.done = client->handshake_done();
    result.fail = client->handshake_fail();
    result.invalid = client->invalid_certificate();
    result.cipher = client->used_cipher();
    result.verify_result = SSL_get_verify_result(client->ssl());
    if (result.done) {
        request_queue line = tls_test::queue_of("hello\n");
        client->encrypt(line, out);
        link.send(out);
        std::string reply;
        // `drive` asks this before each read, so plaintext moves into `reply` piece by piece until
        // the line is complete. Under TLS 1.3 this reading also brings in the session tickets,
        // which arrive after the handshake and which a second connection needs to resume.
        link.drive(*client, plain, [&] {
            reply += tls_test::take_text(plain);
            return reply.find('\n') != std::string::npos;
        });
        result.reply = reply;
    }
    return result;
}

class server_process {
public:
    server_process(const std::vector<std::string>& extra, int connections = 1) : path_(socket_path())
    {
        std::vector<std::string> argv{
            "openssl", "s_server", "-unix", path_, "-unlink", "-naccept", std::to_string(connections), "-rev"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<tls_test::child>(argv, path_ + ".log");
        // The file appears when the socket is bound, which can be shortly before it listens; the
        // retries in `connect_unix` cover that gap. If there is no file after 5 seconds, `ready()`
        // stays false.
        ready_ = tls_test::wait_for_file(path_, 5s);
    }
    const std::string& path() const { return path_; }
    bool ready() const { return ready_; }
    std::string log() const { return tls_test::read_all(path_ + ".log"); }

private:
    std::string path_;
    std::unique_ptr<tls_test::child> process_;
    bool ready_ = false;
};

std::vector<std::string> ec_server_args()
{
    return {"-cert", pki::get().file("server.pem"), "-key", pki::get().file("server.key")};
}

TEST(TlsAgainstOpenssl, PrivatePurposeOfGostServerCertificates)
{
    const gost_pair with_purpose("purpose", "zelvorServerAuth");
    const gost_pair without_eku("noeku", nullptr);
    const gost_pair server_auth_only("serverauth", "serverAuth");
    const gost_pair ca("gostca", nullptr);
    const gost_pair issued("issued", "zelvorServerAuth", &ca);
    struct row {
        const char* name;
        const gost_pair& served;
        const gost_pair& trusted;
        long verify_result;
        const char* server_ciphers = "DEFAULT";
    };
    const row rows[] = {
        {"private purpose", with_purpose, with_purpose, X509_V_OK},
        {"no extended key usage", without_eku, without_eku, X509_V_OK},
        {"serverAuth only", server_auth_only, server_auth_only, X509_V_ERR_INVALID_PURPOSE},
        // GOST R 34.11-94 signatures are too weak for a chain at the default
        // security level: only the trusted certificate served itself passes.
        // (s_server itself must lower its level to serve such a certificate.)
        {"chain under a GOST CA", issued, ca, X509_V_ERR_CA_MD_TOO_WEAK, "DEFAULT@SECLEVEL=0"},
    };
    for (const row& r : rows) {
        server_process server({"-engine", "gost", "-tls1_2", "-cipher", r.server_ciphers, "-cert",
                               r.served.certificate_file, "-key", r.served.key_file});
        ASSERT_TRUE(server.ready()) << r.name;
        // Each row gets its own context, which trusts one certificate and asks for the private
        // purpose. That demand is what turns down the certificate with plain serverAuth.
        auto context = network::tls::update_client_context(nullptr, {r.trusted.certificate},
                                                           runtime::gost::server_auth_nid(), runtime::lstr_t());
        const outcome o = connect_once(context, server.path());
        // One expected verify result settles the rest: X509_V_OK means done with neither flag set,
        // and another value means not done with both `fail` and `invalid` set.
        const bool passes = r.verify_result == X509_V_OK;
        EXPECT_EQ(o.verify_result, r.verify_result) << r.name;
        EXPECT_EQ(o.done, passes) << r.name << "\n" << server.log();
        EXPECT_EQ(o.fail, !passes) << r.name;
        EXPECT_EQ(o.invalid, !passes) << r.name;
        if (passes) {
            EXPECT_EQ(o.reply, "olleh\n") << r.name;
            EXPECT_NE(o.cipher.find("GOST"), std::string::npos) << o.cipher;
        }
    }
}

TEST(TlsAgainstOpenssl, ProtocolFloorGroupsAndResumption)
{
    auto context = network::tls::create_client_context(0, runtime::lstr_t());
    {
        // Level 0 keeps the server's own security level from ruling out TLS 1.1, so that the
        // refusal is the client's.
        server_process old({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-cert", pki::get().file("server.pem"), "-key",
                            pki::get().file("server.key")});
        ASSERT_TRUE(old.ready());
        const outcome o = connect_once(context, old.path());
        EXPECT_FALSE(o.done);
        EXPECT_TRUE(o.fail);
        // A refused protocol version is a failure, but must not be reported as a bad certificate.
        EXPECT_FALSE(o.invalid);
    }
    {
        auto args = ec_server_args();
        // X448 is the one group this server accepts, so the handshake completes only if the client
        // offers it.
        args.insert(args.end(), {"-groups", "X448"});
        server_process x448(args);
        ASSERT_TRUE(x448.ready());
        const outcome o = connect_once(context, x448.path());
        EXPECT_TRUE(o.done) << x448.log();
        EXPECT_EQ(o.reply, "olleh\n");
    }
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        auto args = ec_server_args();
        args.push_back(version);
        // Both connections must reach the same process, because the session cache and ticket keys
        // of s_server live in it. The count of 2 keeps it running for the second.
        server_process twice(args, 2);
        ASSERT_TRUE(twice.ready());
        // With a context of its own for each version, the first connection has no session to offer
        // and must end in "/new".
        auto resuming = network::tls::create_client_context(0, runtime::lstr_t());
        const outcome first = connect_once(resuming, twice.path());
        const outcome second = connect_once(resuming, twice.path());
        EXPECT_EQ(first.cipher.substr(first.cipher.size() - 4), "/new") << first.cipher;
        EXPECT_EQ(second.cipher.substr(second.cipher.size() - 7), "/reused") << version << ": " << second.cipher;
        EXPECT_EQ(second.reply, "olleh\n");
    }
}

// ---- a server engine against s_client

// Accepts one connection on a fresh Unix socket.
class listener {
public:
    listener() : path_(socket_path())
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
    }
    ~listener()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    int accept(int timeout_ms)
    {
        // The poll bounds the wait for a client that never comes. Time-out and error both give -1,
        // which `serve_once` reports as "no connection".
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Serves one s_client connection; the failure text, empty when none.
std::string serve_once(const std::shared_ptr<network::tls::context>& context, const std::vector<std::string>& extra,
                       std::string& client_output)
{
    // The socket listens before s_client is started, so its connect can succeed even before
    // `accept` is called.
    listener socket;
    // The child's input is /dev/null, so without `-ign_eof` s_client would stop at the end of
    // input. `-verify_return_error` makes it break off on a bad certificate instead of going on.
    std::vector<std::string> argv{"openssl", "s_client", "-unix", socket.path(), "-verify_return_error", "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string log = socket.path() + ".client";
    std::string failure;
    {
        // The child outlives the relay's inner scope: the relay closes its socket first, which
        // lets s_client end by itself while `wait` looks on. After 3 seconds the destructor kills
        // it.
        tls_test::child client(argv, log);
        {
            tls_test::relay link(socket.accept(5000));
            if (link.fd() < 0)
                return "no connection";
            auto server = context->create();
            request_queue plain;
            try {
                link.drive(*server, plain, [&] { return server->handshake_done(); });
                // s_client reads the tickets until this side closes.
                link.drive(
                    *server, plain, [] { return false; }, 200);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        client.wait(3s);
    }
    // By now the child has ended or been killed, so nothing more is written to the log.
    client_output = tls_test::read_all(log);
    return failure;
}

TEST(TlsAgainstOpenssl, ServerEngineAgainstSClient)
{
    const std::string ticket(48, 'K');
    // One context serves all five connections. Resumption depends on it, as later engines must
    // recognise the sessions that earlier ones issued.
    auto context = tls_test::ec_server_context(runtime::lstr_t("s_client test"), runtime::lstr_t(ticket));
    std::string output;

    // A client that trusts another CA refuses the certificate.
    EXPECT_EQ(serve_once(context, {"-CAfile", pki::get().file("other.pem")}, output), "invalid certificate") << output;

    // Sessions by id and by ticket are resumed.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        // Each version has its own file, such as "session-tls1_2": the first run writes the
        // session there and the second offers it again.
        const std::string session = pki::get().file(std::string("session") + version);
        const std::string ca = pki::get().file("ca.pem");
        EXPECT_EQ(serve_once(context, {"-CAfile", ca, version, "-sess_out", session}, output), "") << output;
        EXPECT_NE(output.find("New, "), std::string::npos) << output;
        EXPECT_EQ(serve_once(context, {"-CAfile", ca, version, "-sess_in", session}, output), "") << output;
        EXPECT_NE(output.find("Reused, "), std::string::npos) << version << "\n" << output;
    }
}

} // namespace
