// TLS engines in memory: a client and a server engine talk to each other
// without sockets, under TLS 1.2 and TLS 1.3.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <random>
#include <thread>

#include "network/tls/context_impl.hpp"
#include "network/tls/engine_impl.hpp"
#include "runtime/log/exceptions.hpp"
#include "tls_test_support.hpp"

namespace {

using network::request_queue;
using network::tls::engine;
using tls_test::engine_pair;
using tls_test::queue_of;
using tls_test::take_text;

std::shared_ptr<network::tls::context> client_context()
{
    return network::tls::create_client_context(0, runtime::lstr_t());
}

std::shared_ptr<network::tls::context> resuming_server()
{
    // The static keeps the 48 key bytes alive after the return, whatever the string made from them
    // refers to, and gives each context made here the same key.
    static const std::string ticket(48, 'T');
    return tls_test::ec_server_context(runtime::lstr_t("engine-test"), runtime::lstr_t(ticket));
}

// `max_version` is a cap set on the client alone; the server keeps its own range, so the cap
// decides the version both settle on. `name` is also the text expected at the front of
// `used_cipher()`.
struct version_row {
    const char* name;
    int max_version;
};
const version_row versions[] = {{"TLSv1.2", TLS1_2_VERSION}, {"TLSv1.3", TLS1_3_VERSION}};

// Encrypts on one side and decrypts on the other.
std::string carry(engine& from, engine& to, const std::string& bytes)
{
    // `back` takes whatever the receiver wants to answer and is dropped, as the plaintext alone is
    // compared. Both engines must use up their input queue.
    request_queue plain = queue_of(bytes), cipher, received, back;
    from.encrypt(plain, cipher);
    EXPECT_TRUE(plain.empty());
    to.decrypt(cipher, received, back);
    EXPECT_TRUE(cipher.empty());
    return take_text(received);
}

TEST(TlsEngine, HandshakeAndExchangeInMemory)
{
    for (const auto& v : versions) {
        engine_pair pair(client_context(), tls_test::ec_server_context(), v.max_version);
        ASSERT_TRUE(pair.client->handshake_done()) << v.name;
        ASSERT_TRUE(pair.server->handshake_done()) << v.name;
        EXPECT_FALSE(pair.client->handshake_fail() || pair.server->handshake_fail()) << v.name;
        const std::string cipher = pair.client->used_cipher();
        EXPECT_EQ(cipher.rfind(std::string(v.name) + "/", 0), 0u) << cipher;
        EXPECT_EQ(cipher.substr(cipher.size() - 4), "/new") << cipher;
        EXPECT_EQ(carry(*pair.client, *pair.server, "ping"), "ping") << v.name;
        EXPECT_EQ(carry(*pair.server, *pair.client, "pong"), "pong") << v.name;
        // 5000 bytes are written as 2048, 2048 and 904: three requests.
        const std::string big(5000, 'x');
        request_queue plain = queue_of(big), cipher_out;
        pair.client->encrypt(plain, cipher_out);
        const auto pieces = tls_test::take_pieces(cipher_out);
        EXPECT_EQ(pieces.size(), 3u) << v.name;
        std::string joined;
        for (const auto& piece : pieces)
            joined += piece;
        request_queue copy = queue_of(joined), received, back;
        pair.server->decrypt(copy, received, back);
        EXPECT_EQ(take_text(received), big) << v.name;
    }
}

// Long plaintext goes out as one request per 2048-byte piece, each request one
// whole record, also across the blocks of ciphertext the pieces share.  Each
// record comes back as one request of plaintext whether the records are given
// one per decrypt call, all in one call, or joined in one request.
TEST(TlsEngine, LongPlaintextIsOneRecordPerRequest)
{
    enum delivery { one_per_call, all_in_one_call, joined };
    // The sizes sit around the piece borders: 2049 is one byte over a piece, 16 * 2048 fills
    // exactly 16 pieces, one byte more needs a 17th, and 40000 ends with a piece of 40000 - 19 *
    // 2048 = 1088 bytes.
    const std::size_t sizes[] = {2049, 16 * 2048, 16 * 2048 + 1, 40000};
    for (const auto& v : versions) {
        // One pair serves the twelve combinations of size and delivery for a version. TLS counts
        // records on each side, so a combination has to deliver all its records in order, or the
        // ones after it fail too.
        engine_pair pair(client_context(), tls_test::ec_server_context(), v.max_version);
        for (const std::size_t size : sizes)
            for (const delivery way : {one_per_call, all_in_one_call, joined}) {
                const std::string where =
                    std::string(v.name) + " " + std::to_string(size) + " way " + std::to_string(static_cast<int>(way));
                std::string text(size, '\0');
                // The pattern repeats after 23 letters and 2048 = 89 * 23 + 1, so each piece
                // starts one letter after the one before: 'a', 'b', 'c'. Swapped or repeated
                // pieces then show up in the joined text.
                for (std::size_t i = 0; i < size; ++i)
                    text[i] = static_cast<char>('a' + i % 23);
                // Two requests: the second starts a piece of its own.
                request_queue plain = queue_of(text);
                plain.append(queue_of("tail").pop_front());
                request_queue cipher;
                pair.client->encrypt(plain, cipher);
                const auto pieces = tls_test::take_pieces(cipher);
                // Rounded up, plus one for "tail": 2049 bytes give 4096 / 2048 = 2 pieces, 3 in
                // all; 40000 bytes give 42047 / 2048 = 20, 21 in all.
                ASSERT_EQ(pieces.size(), (size + 2047) / 2048 + 1) << where;
                request_queue received, back, all;
                std::string all_bytes;
                for (std::size_t i = 0; i < pieces.size(); ++i) {
                    const auto& piece = pieces[i];
                    ASSERT_GE(piece.size(), 5u);
                    // 0x17 is the application data type. TLS 1.3 also puts it on the outside of
                    // its encrypted records, so one check does for both versions.
                    EXPECT_EQ(piece[0], 0x17) << where << " piece " << i;
                    // The length is two bytes, high byte first, cast because `char` may be signed.
                    // Under TLS 1.3 with a 16-byte tag a full piece has 2048 + 1 + 16 = 2065
                    // bytes, sent as 0x08 0x11: 8 * 256 + 17.
                    const std::size_t length =
                        static_cast<unsigned char>(piece[3]) * 256u + static_cast<unsigned char>(piece[4]);
                    EXPECT_EQ(length + 5, piece.size()) << where << " piece " << i;
                    if (way == one_per_call) {
                        request_queue one = queue_of(piece);
                        pair.server->decrypt(one, received, back);
                    } else {
                        all.append(queue_of(piece).pop_front());
                        all_bytes += piece;
                    }
                }
                if (way == joined)
                    all = queue_of(all_bytes);
                if (way != one_per_call)
                    pair.server->decrypt(all, received, back);
                const auto texts = tls_test::take_pieces(received);
                ASSERT_EQ(texts.size(), pieces.size()) << where;
                std::string joined_text;
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // For 2049 bytes the lengths are 2048, 1 and then 4 for "tail". The last index
                    // is split off first, because `size - i * 2048` can wrap below zero there.
                    EXPECT_EQ(texts[i].size(),
                              i + 1 == texts.size() ? 4u : std::min<std::size_t>(2048, size - i * 2048))
                        << where << " text " << i;
                    joined_text += texts[i];
                }
                EXPECT_EQ(joined_text, text + "tail") << where;
            }
    }
}

TEST(TlsEngine, HandshakeEndAndDataInOneBlock)
{
    for (const auto& v : versions) {
        auto client = client_context()->create();
        auto server = tls_test::ec_server_context()->create();
        SSL_set_max_proto_version(client->ssl(), v.max_version);
        request_queue flight, plain;
        client->handshake();
        client->pending_send(flight, engine::handshake_reason);
        // `from` sent `flight`; `to` answers it.
        engine* from = client.get();
        engine* to = server.get();
        bool delivered = false;
        // Ten rounds bound a handshake that never completes; `delivered` then stays false and the
        // check after the loop fails.
        for (int round = 0; round < 10 && !delivered; ++round) {
            request_queue answer;
            to->decrypt(flight, plain, answer);
            ASSERT_TRUE(plain.empty());
            // Which side finishes first depends on the version. In a full TLS 1.2 handshake the
            // server sends the last Finished, so `to` is the server here; in TLS 1.3 the client
            // sends it, so `to` is the client.
            if (to->handshake_done() && !from->handshake_done()) {
                // The last flight of the handshake and the first data, one block.
                request_queue data = queue_of("first data");
                // The ciphertext is appended behind the handshake bytes already in `answer`. The
                // order matters: the peer can read the data only after the Finished in front of
                // it.
                to->encrypt(data, answer);
                request_queue block = queue_of(take_text(answer)), back;
                from->decrypt(block, plain, back);
                EXPECT_EQ(take_text(plain), "first data") << v.name;
                EXPECT_TRUE(from->handshake_done()) << v.name;
                delivered = true;
            }
            flight = std::move(answer);
            std::swap(from, to);
        }
        EXPECT_TRUE(delivered) << v.name;
    }
}

TEST(TlsEngine, PartialRecordsCloseAlertAndEmptyInput)
{
    engine_pair pair(client_context(), tls_test::ec_server_context());
    request_queue plain = queue_of("abcdef"), cipher;
    pair.client->encrypt(plain, cipher);
    const std::string record = take_text(cipher);

    // Part of a record: nothing to read, nothing to send.
    request_queue head = queue_of(record.substr(0, 3)), received, out;
    // Three bytes do not even complete the 5-byte record header. The engine must keep them, as the
    // next call brings only the remainder.
    pair.server->decrypt(head, received, out);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(out.empty());
    request_queue rest = queue_of(record.substr(3));
    pair.server->decrypt(rest, received, out);
    EXPECT_EQ(take_text(received), "abcdef");

    // An empty request is released without writing anything; an empty sink
    // adds nothing.
    request_queue nothing = queue_of("");
    pair.client->encrypt(nothing, out);
    EXPECT_TRUE(out.empty());
    pair.client->pending_send(out, engine::encrypt_reason);
    EXPECT_TRUE(out.empty());

    // The peer's close alert is no error.
    pair.client->shutdown();
    // `shutdown()` prepares the alert and `pending_send` moves it to `out`. Without the check that
    // `out` holds something, the no-throw check below would prove nothing.
    pair.client->pending_send(out, engine::shutdown_reason);
    ASSERT_FALSE(out.empty());
    request_queue back;
    EXPECT_NO_THROW(pair.server->decrypt(out, received, back));
    EXPECT_TRUE(received.empty());
}

TEST(TlsEngine, SessionsResumeFromTheContext)
{
    for (const auto& v : versions) {
        auto clients = client_context();
        auto servers = resuming_server();
        {
            // This pair is gone before the second starts, so the session has to live on in the
            // contexts. Its pump also carried the tickets that a TLS 1.3 server sends after the
            // handshake.
            engine_pair first(clients, servers, v.max_version);
        }
        engine_pair second(clients, servers, v.max_version);
        ASSERT_TRUE(second.client->handshake_done()) << v.name;
        const std::string cipher = second.client->used_cipher();
        EXPECT_EQ(cipher.substr(cipher.size() - 7), "/reused") << v.name << ": " << cipher;
    }
}

TEST(TlsEngine, ValidatingWithoutAnchorsRejectsWithoutRaising)
{
    // The empty list gives the client no certificate to trust, so even a properly issued server
    // certificate must be refused.
    auto validating = network::tls::update_client_context(nullptr, {}, 0, runtime::lstr_t());
    auto client = validating->create();
    auto server = tls_test::ec_server_context()->create();
    request_queue hello, answer, alert, plain;
    client->handshake();
    client->pending_send(hello, engine::handshake_reason);
    server->decrypt(hello, plain, answer);
    // The client only reports...
    EXPECT_NO_THROW(client->decrypt(answer, plain, alert));
    EXPECT_TRUE(client->handshake_fail());
    EXPECT_TRUE(client->invalid_certificate());
    EXPECT_EQ(client->failure_reason(), "certificate verify failed");
    EXPECT_FALSE(client->handshake_done());
    // ...and its alert tells the server that its certificate was refused.
    ASSERT_FALSE(alert.empty());
    EXPECT_EQ(crypto_test::reason_of([&] { server->decrypt(alert, plain, answer); }), "invalid certificate");
    EXPECT_TRUE(server->invalid_certificate());
}

// ---- bad input

std::string flip_one(std::string record)
{
    // For the records used here the middle lies behind the 5-byte header, so type, version and
    // length stay right and just the protected part is damaged.
    record[record.size() / 2] ^= 0x40;
    return record;
}

TEST(TlsEngine, BadCiphertextGivesClearErrors)
{
    engine_pair pair(client_context(), tls_test::ec_server_context());
    request_queue plain = queue_of("a record to damage"), cipher;
    pair.client->encrypt(plain, cipher);
    const std::string record = take_text(cipher);
    plain = queue_of("the next record");
    pair.client->encrypt(plain, cipher);
    const std::string next = take_text(cipher);

    struct row {
        const char* name;
        std::string bytes;
        const char* reason; // of a client in its handshake
    };
    // In the second row the header still promises the full length, so the first byte of `next`
    // fills the gap and the engine sees a complete record instead of waiting for more. In the
    // first row the version bytes are 0x17 0x17. The last two reasons come from the record type:
    // application data before the server's hello.
    const row rows[] = {
        {"garbage", std::string(64, '\x17') + "garbage", "wrong version number"},
        {"truncated record", record.substr(0, record.size() - 1) + next, "unexpected message"},
        {"record flipped in one byte", flip_one(record), "unexpected message"},
    };
    for (const row& r : rows) {
        // Established engines of both roles.
        engine_pair fresh(client_context(), tls_test::ec_server_context());
        for (engine* e : {fresh.client.get(), fresh.server.get()}) {
            request_queue in = queue_of(r.bytes), received, out;
            const std::string text = crypto_test::reason_of([&] { e->decrypt(in, received, out); });
            EXPECT_EQ(text.rfind("unable to read plain data because of ", 0), 0u) << r.name << ": " << text;
            // The text in front is 37 characters long, so more than 40 asks for at least four
            // characters of reason behind it.
            EXPECT_GT(text.size(), 40u) << r.name;
        }
        // A server in its handshake raises; a client only reports.
        auto server = tls_test::ec_server_context()->create();
        request_queue in = queue_of(r.bytes), received, out;
        const std::string text = crypto_test::reason_of([&] { server->decrypt(in, received, out); });
        EXPECT_EQ(text.rfind("unable to accept connection because of ", 0), 0u) << r.name << ": " << text;
        auto client = client_context()->create();
        client->handshake();
        client->pending_send(out, engine::handshake_reason);
        // Still empty after the hello, so the reason compared below comes from the bytes fed next.
        EXPECT_EQ(client->failure_reason(), "") << r.name;
        in = queue_of(r.bytes);
        EXPECT_NO_THROW(client->decrypt(in, received, out)) << r.name;
        EXPECT_TRUE(client->handshake_fail()) << r.name;
        EXPECT_FALSE(client->invalid_certificate()) << r.name;
        // OpenSSL's reason alone, without its code and library.
        EXPECT_EQ(client->failure_reason(), r.reason) << r.name;
    }
}

TEST(TlsEngine, RandomInputNeverCrashes)
{
    // The fixed seed makes the generator give the same bytes on each run, so a failing input can
    // be repeated.
    std::mt19937 random(20261216);
    const auto clients = client_context();
    const auto servers = tls_test::ec_server_context();
    engine_pair pair(clients, servers);
    for (int round = 0; round < 200; ++round) {
        std::string bytes(1 + random() % 600, '\0');
        for (auto& c : bytes)
            c = static_cast<char>(random());
        if (round % 2)
            bytes[0] = 0x17, bytes[1] = 0x03, bytes[2] = 0x03; // a plausible record header
        // Each input meets two states: a server still waiting for its first hello, made anew each
        // round, and a client past its handshake that is kept between rounds.
        auto server = servers->create();
        for (engine* e : {server.get(), pair.client.get()}) {
            request_queue in = queue_of(bytes), received, out;
            try {
                e->decrypt(in, received, out);
            } catch (const exceptions_namespace::SSL_exception::shell&) {
            }
            // This runs after an exception as well: the input queue must be used up on both ways
            // out.
            EXPECT_TRUE(in.empty());
        }
        // A client that reports failure is replaced at once; rounds 0, 20, 40 and so on up to 180
        // replace it in any case.
        if (pair.client->handshake_fail() || round % 20 == 0)
            pair = engine_pair(clients, servers);
    }
}

// ---- threads

TEST(TlsEngine, EnginesOfOneContextFromEightThreads)
{
    auto clients = client_context();
    auto servers = resuming_server();
    std::atomic<int> established{0}, reused{0};
    std::vector<std::thread> threads;
    // The lambda captures by reference, so the contexts and counters must outlive the threads; the
    // joins below see to that.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 6; ++i) {
                engine_pair pair(clients, servers);
                // A failed handshake is skipped without a message here and shows up as a total
                // below 8 * 6 = 48.
                if (!pair.client->handshake_done())
                    continue;
                ++established;
                if (pair.client->used_cipher().find("/reused") != std::string::npos)
                    ++reused;
                request_queue plain = queue_of("data"), cipher, received, back;
                pair.client->encrypt(plain, cipher);
                pair.server->decrypt(cipher, received, back);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(established.load(), 48);
    // How many handshakes find a session to resume depends on the timing of the threads, so a
    // single one is enough.
    EXPECT_GT(reused.load(), 0);
}

} // namespace
