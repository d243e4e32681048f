// GOST R 34.10-2001 signatures: key generation, signing and checking of
// digests, and files signed with a trailer.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/crypto/gost_key.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <cstring>

#include "openssl_support.hpp"
#include "runtime/crypto/crypto_util.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/sysinfo.hpp"

namespace runtime::security {

using namespace detail;

namespace {

using exceptions_namespace::raise_gost_key_exception;

// Generates GOST key pairs, signs and checks 32-byte digests, and signs whole files by appending a
// trailer. The elliptic curve work is done by functions looked up by name in the engine, while the
// object keeps keys, digest and signature as arrays of eight 32-bit words that are converted to
// bytes or bignums around each call. sign_file hashes, signs and appends; check_signed_data reads
// the same layout back and ends in verify.
crypto::op_counters_t keygen_counters, sign_counters, verify_counters;

// Marker 4, s 32, r 32, digest 32, version 4 and end marker 4 make 108 bytes, at offsets 0, 4, 36,
// 68, 100 and 104.
constexpr std::size_t signed_trailer_size = 108;

using crypto::get_le32;

// The cast is unchecked, so T must match the engine function's real signature.
template <typename T> T engine_function(const char* name)
{
    void* symbol = runtime::gost::engine_impl().symbol(name);
    if (!symbol)
        raise_gost_key_exception("unable to locate GOST engine function %s because of %s", name,
                                 runtime::gost::engine_impl().error().empty()
                                     ? "missing export"
                                     : runtime::gost::engine_impl().error().c_str());
    return reinterpret_cast<T>(symbol);
}

using keygen_fn = int (*)(EC_KEY*);
using sign_fn = ECDSA_SIG* (*)(const unsigned char*, int, EC_KEY*);
using verify_fn = int (*)(const unsigned char*, int, ECDSA_SIG*, EC_KEY*);

void copy_advance(unsigned char*& cursor, const void* source, std::size_t length)
{
    std::memcpy(cursor, source, length);
    cursor += length;
}

} // namespace

// Replaces whatever key the object held. The engine lookup comes before clear, so a missing export
// raises with the old key still in place; a later failure does not restore it.
bool gost_signature_t::generate()
{
    crypto::counted_probe_t probe(keygen_counters, 0);
    auto keygen = engine_function<keygen_fn>("gost_ec_keygen");
    clear();
    uuid_ = runtime::make_uuid();
    kind_ = kind_both;
    // clear has set key_ to null, so this builds a key object holding just the curve, ready for
    // the engine to fill.
    make_ec(false);
    if (keygen(key_) != 1)
        raise_key_ssl("unable to generate key");
    bn_holder x, y;
    x.bn = BN_new();
    y.bn = BN_new();
    if (!x.bn || !y.bn ||
        !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key_), EC_KEY_get0_public_key(key_), x.bn, y.bn, nullptr))
        raise_key_ssl("unable to get public key coordinates");
    // Borrowed from key_, so it must not be freed here.
    const BIGNUM* d = EC_KEY_get0_private_key(key_);
    if (!d)
        raise_key_ssl("unable to get private key");
    bn_to_words(x.bn, x_);
    bn_to_words(y.bn, y_);
    bn_to_words(d, d_);
    return true;
}

// Needs a key of kind_both. One loaded from a private file without the public words has no EC key
// object and raises here.
void gost_signature_t::sign(const std::uint32_t digest[8], std::uint32_t r[8], std::uint32_t s[8]) const
{
    crypto::counted_probe_t probe(sign_counters, 0);
    if (!key_ || kind_ != kind_both)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "private key");
    auto sign_function = engine_function<sign_fn>("gost_ec_sign");
    unsigned char bytes[32];
    words_to_le(digest, bytes);
    ECDSA_SIG* sig = sign_function(bytes, 32, key_);
    if (!sig)
        raise_key_ssl("unable to sign message");
    const BIGNUM *rb = nullptr, *sb = nullptr;
    ECDSA_SIG_get0(sig, &rb, &sb);
    // rb and sb belong to sig, so they are copied out before it is freed, and a failed conversion
    // must free it too.
    try {
        bn_to_words(rb, r);
        bn_to_words(sb, s);
    } catch (...) {
        ECDSA_SIG_free(sig);
        throw;
    }
    ECDSA_SIG_free(sig);
}

// Returns 0 for a valid signature and 1 otherwise, the reverse of the engine's convention, where 1
// means valid.
int gost_signature_t::verify(const std::uint32_t digest[8], const std::uint32_t r[8], const std::uint32_t s[8]) const
{
    crypto::counted_probe_t probe(verify_counters, 0);
    if (!key_)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "public key");
    auto verify_function = engine_function<verify_fn>("gost_ec_verify");
    unsigned char bytes[32];
    words_to_le(digest, bytes);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* rb = words_to_bn(r);
    BIGNUM* sb = words_to_bn(s);
    if (!sig || ECDSA_SIG_set0(sig, rb, sb) != 1) {
        // ECDSA_SIG_set0 takes ownership of both numbers only on success, so on this path they are
        // freed separately.
        BN_free(rb);
        BN_free(sb);
        ECDSA_SIG_free(sig);
        raise_key_ssl("unable to create signature");
    }
    const int rc = verify_function(bytes, 32, sig, key_);
    ECDSA_SIG_free(sig);
    // Drops errors left by a rejected signature, so that a later OpenSSL error report does not
    // pick them up.
    ERR_clear_error();
    return rc == 1 ? 0 : 1;
}

void gost_signature_t::set_digest(const void* bytes, std::size_t length)
{
    unsigned char buffer[32] = {};
    // Longer input is cut to 32 bytes and shorter input is padded with zeros: the bytes 01 02
    // alone give digest_[0] = 0x00000201.
    std::memcpy(buffer, bytes, length > 32 ? 32 : length);
    for (int i = 0; i < 8; ++i)
        digest_[i] = get_le32(buffer + 4 * i);
}

// Gives r first, then s, each as 32 little-endian bytes. The file trailer differs: it is
// big-endian with s first.
std::string gost_signature_t::signature() const
{
    unsigned char bytes[64];
    words_to_le(r_, bytes);
    words_to_le(s_, bytes + 32);
    return std::string(reinterpret_cast<const char*>(bytes), 64);
}

void gost_signature_t::set_signature(const void* bytes, std::size_t length)
{
    if (length != 64)
        raise_gost_key_exception("invalid signature length %zu", length);
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < 8; ++i) {
        r_[i] = get_le32(p + 4 * i);
        s_[i] = get_le32(p + 32 + 4 * i);
    }
}

int gost_signature_t::sign_file(const lstr_t& path)
{
    // Reads everything now in the file, so signing a file twice makes the second signature cover
    // the first trailer as well.
    const std::string content = read_text_file(path);
    hash::gost_digest_words(content.data(), content.size(), digest_);
    sign(digest_, r_, s_);
    unsigned char buf[signed_trailer_size];
    unsigned char* pc = buf;
    copy_advance(pc, "TSOG", 4);
    words_to_be(s_, pc);
    pc += 32;
    words_to_be(r_, pc);
    pc += 32;
    words_to_be(digest_, pc);
    pc += 32;
    static const unsigned char version[4] = {1, 1, 1, 1};
    copy_advance(pc, version, 4);
    copy_advance(pc, "GOST", 4);
    if (pc != buf + sizeof buf)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "pc == buf");
    runtime::file::write_file(path, lstr_t(reinterpret_cast<const char*>(buf), sizeof buf),
                              runtime::file::write_append);
    return 0;
}

int gost_signature_t::verify_file(const lstr_t& path)
{
    const std::string content = read_text_file(path);
    return check_signed_data(content.data(), content.size());
}

// Returns 0 when valid, 1 when the trailer is absent or malformed, 2 when the content does not
// match the stored digest and 3 when the signature fails. digest_ is overwritten even if the check
// then fails.
int gost_signature_t::check_signed_data(const void* bytes, std::size_t length)
{
    static const unsigned char tail[8] = {1, 1, 1, 1, 'G', 'O', 'S', 'T'};
    const auto* p = static_cast<const unsigned char*>(bytes);
    // The length test must come first, as it keeps the tail comparison inside the buffer.
    if (length < signed_trailer_size || std::memcmp(p + length - 8, tail, 8) != 0)
        return 1;
    // For 1108 bytes the content is the first 1000 and the trailer starts at offset 1000. Exactly
    // 108 bytes means empty content.
    const std::size_t content = length - signed_trailer_size;
    const unsigned char* t = p + content;
    hash::gost_digest_words(p, content, digest_);
    unsigned char expected[32];
    words_to_be(digest_, expected);
    if (CRYPTO_memcmp(expected, t + 4 + 64, 32) != 0)
        return 2;
    std::uint32_t s[8], r[8];
    words_from_be(t + 4, s);
    words_from_be(t + 36, r);
    // Tested after the digest, so a bad marker on changed content gives 2, not 1.
    if (std::memcmp(t, "TSOG", 4) != 0)
        return 1;
    // r_ and s_ change only once the layout and digest have matched.
    std::memcpy(r_, r, sizeof r_);
    std::memcpy(s_, s, sizeof s_);
    return verify(digest_, r_, s_) == 0 ? 0 : 3;
}
} // namespace runtime::security
