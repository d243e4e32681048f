// The key exchange with the central server.
#include "runtime/crypto/gost_exchange.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "runtime/crypto/crypto_util.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/hmac.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/format.hpp"

namespace runtime::security {

namespace {

using exceptions_namespace::raise_gost_key_exception;

using crypto::get_be32;
using crypto::put_be32;

// Sets up a stream key shared by two sides and carries messages under it. A client wraps its key
// for the server in an envelope, and a server is built from that envelope and its own key. After
// that, encrypt turns a server's message into IV, ciphertext and optional MAC, and verify_hmac
// undoes this on the client. Both sides need the same MAC choice, since its size decides where the
// ciphertext ends.
unsigned log_subsystem() { return debug_exchange() ? unsigned{runtime::logging::subsystems::gost_vko} : 0u; }

runtime::logging::log_key_t vko_debug()
{
    return debug_exchange()
        ? runtime::logging::is_enabled(runtime::logging::subsystems::gost_vko, runtime::logging::levels::debug)
        : 0;
}

} // namespace

signature::stream_key_t::~stream_key_t() { OPENSSL_cleanse(bytes, sizeof bytes); }

namespace exchange {

client::client(const gost_signature_t& server_key, std::shared_ptr<if_hmac_t> mac)
    : key_(std::make_shared<signature::stream_key_t>()), mac_(std::move(mac))
{
    std::size_t size = 0;
    envelope_ = encrypt_key(server_key, key_->bytes, size, mac_.get());
    size_ = size;
}

server::server(const gost_signature_t& own_key, const void* envelope, std::size_t size, std::shared_ptr<if_hmac_t> mac)
    : key_(std::make_shared<signature::stream_key_t>()), mac_(std::move(mac))
{
    // Fills key_->bytes from the envelope, so the server object is usable only if this returns.
    decrypt_key(own_key, envelope, size, key_->bytes, mac_.get());
}

// Consumes the caller's message: the IV is taken off the front, and success leaves it empty. The
// result is the plaintext length and its buffer. Short or unauthentic input raises.
std::pair<std::size_t, std::shared_ptr<unsigned char>> verify_hmac(const client& c, lstr_t& message)
{
    if (message.len < 4)
        raise_gost_key_exception("corrupted IV");
    const std::uint32_t iv0 = get_be32(message.take_front(4).ptr);
    if (message.len < 4)
        raise_gost_key_exception("corrupted IV");
    const std::uint32_t iv1 = get_be32(message.take_front(4).ptr);
    if_hmac_t* mac = c.mac().get();
    const std::size_t M = mac ? mac->mac_size() : 0;
    if (message.len < M)
        raise_gost_key_exception("full exchange data is shorter than only %s", mac->name());
    gost::holder_t cipher = gost::make_holder();
    gost::init_turned_iv(cipher, c.stream_key()->bytes, 32, iv0, iv1, log_subsystem());
    // With a 32-byte MAC, 140 received bytes leave 132 after the IV, so n is 100.
    const std::size_t n = message.size() - M;
    // An empty plaintext still gets a one-byte buffer. The array deleter is needed because
    // shared_ptr<unsigned char> would otherwise use plain delete.
    std::shared_ptr<unsigned char> plain(new unsigned char[n ? n : 1], std::default_delete<unsigned char[]>());
    runtime::gost::cipher_t::decrypt(cipher, message.ptr, plain.get(), n);
    if (mac) {
        const auto* received = reinterpret_cast<const unsigned char*>(message.ptr + n);
        // The MAC covers the plaintext, so decryption has to come first.
        mac->compute(plain.get(), n);
        if (auto k = vko_debug()) {
            runtime::logging::print(k, "HMAC-%s (lcl): %s", mac->name(), mac->hex_digest());
            runtime::logging::print(k, "HMAC-%s (rmt): %s", mac->name(), runtime::to_hex(received, M, false).c_str());
        }
        if (mac->digest_length() != M || CRYPTO_memcmp(mac->raw_digest(), received, M) != 0) {
            // Wipes the rejected plaintext before the buffer is released.
            OPENSSL_cleanse(plain.get(), n);
            raise_gost_key_exception("exchange message is not authentic");
        }
    }
    message.ptr += message.len;
    message.len = 0;
    return {n, plain};
}

std::pair<std::size_t, std::shared_ptr<unsigned char>> encrypt(const server& s, const lstr_t& message)
{
    std::uint32_t iv[2];
    if (!runtime::ssl::random_bytes(iv, sizeof iv)) {
        const std::string why = runtime::ssl::error_text();
        raise_gost_key_exception("unable to generate random IV because of %s", why.c_str());
    }
    gost::holder_t cipher = gost::make_holder();
    gost::init_turned_iv(cipher, s.stream_key()->bytes, 32, iv[0], iv[1], log_subsystem());
    if_hmac_t* mac = s.mac().get();
    const std::size_t M = mac ? mac->mac_size() : 0;
    const std::size_t total = message.size() + 8 + M;
    std::shared_ptr<unsigned char> out(new unsigned char[total], std::default_delete<unsigned char[]>());
    // Big-endian on the wire, matching get_be32 in verify_hmac, so both ends start the cipher from
    // the same two numbers whatever their byte order.
    put_be32(out.get(), iv[0]);
    put_be32(out.get() + 4, iv[1]);
    runtime::gost::cipher_t::encrypt(cipher, message.ptr, out.get() + 8, message.size());
    if (mac) {
        mac->compute(message.ptr, message.size());
        // compute leaves its result in the MAC object, so it must be copied before that object is
        // used again.
        std::memcpy(out.get() + 8 + message.size(), mac->raw_digest(), M);
        if (auto k = vko_debug())
            runtime::logging::print(k, "HMAC-%s: %s", mac->name(), mac->hex_digest());
    }
    return {total, out};
}

} // namespace exchange
} // namespace runtime::security
