// GOST R 34.10-2001 keys: the curve, key files, signatures, signed files and
// the key and message envelopes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/crypto/gost_key.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/crypto/crypto_util.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/crypto/hmac.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/env.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/sys/sysinfo.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime::security {

namespace {

using exceptions_namespace::raise_gost_key_exception;

// GOST R 34.10-2001 CryptoPro-A domain: y^2 = x^3 - 3x + b over GF(p).
const char* const p_hex = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";
const char* const b_hex = "00000000000000000000000000000000000000000000000000000000000000A6";
const char* const q_hex = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";
const char* const gx_hex = "0000000000000000000000000000000000000000000000000000000000000001";
const char* const gy_hex = "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14";

BIGNUM *pcurve = nullptr, *qcurve = nullptr, *xcurve = nullptr, *ycurve = nullptr, *bcurve = nullptr;

crypto::op_counters_t keygen_counters, sign_counters, verify_counters;

const char public_header[] = "; Zelvor (R) Public key file\n; Do not edit!\n";
const char private_header[] = "; Zelvor (R) Private key file\n; Do not edit!\n";
const char trailer[] = "\n; ***EOF***\n";
constexpr std::size_t public_header_size = sizeof public_header - 1;   // 44
constexpr std::size_t private_header_size = sizeof private_header - 1; // 45
constexpr std::size_t trailer_size = sizeof trailer - 1;               // 13

constexpr std::size_t signed_trailer_size = 108;

void free_curve()
{
    for (BIGNUM** bn : {&pcurve, &qcurve, &xcurve, &ycurve, &bcurve}) {
        BN_free(*bn);
        *bn = nullptr;
    }
}

void make_curve_number(BIGNUM*& out, const char* hex, const char* name)
{
    if (!BN_hex2bn(&out, hex)) {
        const std::string why = ssl::error_text();
        raise_gost_key_exception("unable to create %s bignum instance because of %s", name, why.c_str());
    }
}

[[noreturn]] void raise_ssl(const char* what)
{
    const std::string why = ssl::error_text();
    raise_gost_key_exception("%s because of %s", what, why.c_str());
}

using crypto::get_be32;
using crypto::get_le32;
using crypto::put_be32;
using crypto::put_le32;

// 256-bit big-endian (word 7 first, each word big-endian).
void words_to_be(const std::uint32_t w[8], unsigned char out[32])
{
    for (int i = 0; i < 8; ++i)
        put_be32(out + 4 * i, w[7 - i]);
}
void words_from_be(const unsigned char in[32], std::uint32_t w[8])
{
    for (int i = 0; i < 8; ++i)
        w[7 - i] = get_be32(in + 4 * i);
}
// Little-endian storage order (word 0 first, each word little-endian).
void words_to_le(const std::uint32_t w[8], unsigned char out[32])
{
    for (int i = 0; i < 8; ++i)
        put_le32(out + 4 * i, w[i]);
}

BIGNUM* words_to_bn(const std::uint32_t w[8])
{
    unsigned char bytes[32];
    words_to_be(w, bytes);
    BIGNUM* bn = BN_bin2bn(bytes, 32, nullptr);
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!bn)
        raise_ssl("unable to create bignum instance");
    return bn;
}

void bn_to_words(const BIGNUM* bn, std::uint32_t w[8])
{
    if (BN_num_bytes(bn) > 32)
        raise_gost_key_exception("too long bignum");
    unsigned char bytes[32];
    BN_bn2binpad(bn, bytes, 32);
    words_from_be(bytes, w);
    OPENSSL_cleanse(bytes, sizeof bytes);
}

struct bn_holder {
    BIGNUM* bn = nullptr;
    ~bn_holder() { BN_clear_free(bn); }
};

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

// Eight groups of 8 characters, each read up to its first NUL.
void read_groups(const char* p, std::uint32_t w[8])
{
    for (int i = 0; i < 8; ++i) {
        const char* group = p + 8 * i;
        std::size_t n = 0;
        while (n < 8 && group[n])
            ++n;
        w[i] = runtime::parse_hex(lstr_t(group, n));
    }
}

void write_file_text(const lstr_t& path, const std::string& text, unsigned flags)
{
    runtime::file::write_file(path, lstr_t(text), flags);
}

runtime::logging::log_key_t pk_debug()
{
    return debug_signature()
        ? runtime::logging::is_enabled(runtime::logging::subsystems::gost_pk, runtime::logging::levels::debug)
        : 0;
}

void copy_advance(unsigned char*& cursor, const void* source, std::size_t length)
{
    std::memcpy(cursor, source, length);
    cursor += length;
}

std::size_t mac_size_of(if_hmac_t* mac) { return mac ? mac->mac_size() : 0; }

struct pkey_holder {
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    ~pkey_holder()
    {
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pkey);
    }
};

} // namespace

bool debug_signature() noexcept { return runtime::switches().debug_gost_signature; }

bool debug_exchange() noexcept { return runtime::switches().debug_gost_exchange; }

void gost_curve_setup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        make_curve_number(pcurve, p_hex, "pcurve");
        make_curve_number(qcurve, q_hex, "qcurve");
        make_curve_number(xcurve, gx_hex, "xcurve");
        make_curve_number(ycurve, gy_hex, "ycurve");
        make_curve_number(bcurve, b_hex, "bcurve");
        std::atexit(free_curve);
        debug_signature();
        debug_exchange();
    });
}

void words_to_hex(const std::uint32_t words[8], std::string& out)
{
    char group[9];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(group, sizeof group, "%08X", words[i]);
        out.append(group, 8);
    }
}

void words_from_hex(const lstr_t& text, std::uint32_t words[8])
{
    if (text.len != 64)
        raise_gost_key_exception("string length is %u, expected 64", static_cast<unsigned>(text.len));
    for (int i = 0; i < 8; ++i)
        words[i] = static_cast<std::uint32_t>(lstr_t(text.ptr + 8 * i, 8).to_ulong(16));
}

gost_signature_t::gost_signature_t() = default;

gost_signature_t::gost_signature_t(const std::uint32_t x[8], const std::uint32_t y[8], const std::string& identifier)
    : uuid_(identifier), kind_(kind_public)
{
    std::memcpy(x_, x, sizeof x_);
    std::memcpy(y_, y, sizeof y_);
    make_ec(true);
}

gost_signature_t::gost_signature_t(const std::uint32_t x[8], const std::uint32_t y[8], const char* identifier)
    : gost_signature_t(x, y, std::string(identifier ? identifier : ""))
{
}

gost_signature_t::gost_signature_t(const gost_signature_t& other)
    : key_(other.key_ ? EC_KEY_dup(other.key_) : nullptr), uuid_(other.uuid_), kind_(other.kind_)
{
    if (other.key_ && !key_)
        raise_ssl("unable to create EC key instance");
    std::memcpy(d_, other.d_, sizeof d_);
    std::memcpy(x_, other.x_, sizeof x_);
    std::memcpy(y_, other.y_, sizeof y_);
    std::memcpy(digest_, other.digest_, sizeof digest_);
    std::memcpy(r_, other.r_, sizeof r_);
    std::memcpy(s_, other.s_, sizeof s_);
}

gost_signature_t& gost_signature_t::operator=(const gost_signature_t& other)
{
    if (this == &other)
        return *this;
    gost_signature_t copy(other);
    std::swap(key_, copy.key_);
    uuid_ = copy.uuid_;
    std::memcpy(d_, copy.d_, sizeof d_);
    std::memcpy(x_, copy.x_, sizeof x_);
    std::memcpy(y_, copy.y_, sizeof y_);
    std::memcpy(digest_, copy.digest_, sizeof digest_);
    std::memcpy(r_, copy.r_, sizeof r_);
    std::memcpy(s_, copy.s_, sizeof s_);
    kind_ = copy.kind_;
    return *this;
}

gost_signature_t::~gost_signature_t()
{
    EC_KEY_free(key_);
    OPENSSL_cleanse(d_, sizeof d_);
}

void gost_signature_t::clear()
{
    OPENSSL_cleanse(d_, sizeof d_);
    EC_KEY_free(key_);
    key_ = nullptr;
}

void gost_signature_t::make_ec(bool from_words)
{
    if (!key_) {
        gost_curve_setup();
        EC_KEY* key = EC_KEY_new();
        if (!key)
            raise_ssl("unable to create EC key instance");
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* a = BN_new();
        EC_GROUP* group = nullptr;
        EC_POINT* point = nullptr;
        auto fail = [&](const char* what) {
            const std::string why = ssl::error_text();
            EC_POINT_free(point);
            EC_GROUP_free(group);
            BN_free(a);
            BN_CTX_free(ctx);
            EC_KEY_free(key);
            raise_gost_key_exception("%s because of %s", what, why.c_str());
        };
        if (!ctx)
            fail("unable to create bignum context instance");
        if (!a)
            fail("unable to create bignum instance");
        // a = p - 3 (the curve's -3).
        if (!BN_copy(a, pcurve) || !BN_sub_word(a, 3))
            fail("unable to set bignum value");
        group = EC_GROUP_new_curve_GFp(pcurve, a, bcurve, ctx);
        if (!group)
            fail("unable to create EC group instance");
        EC_GROUP_set_curve_name(group, NID_id_GostR3410_2001_CryptoPro_A_ParamSet);
        EC_GROUP_set_asn1_flag(group, OPENSSL_EC_NAMED_CURVE);
        point = EC_POINT_new(group);
        if (!point)
            fail("unable to create EC point instance");
        if (!EC_POINT_set_affine_coordinates(group, point, xcurve, ycurve, ctx))
            fail("unable to set point coordinates");
        if (!EC_GROUP_set_generator(group, point, qcurve, BN_value_one()))
            fail("unable to set generator value");
        if (!EC_KEY_set_group(key, group))
            fail("unable to set group");
        EC_POINT_free(point);
        EC_GROUP_free(group);
        BN_free(a);
        BN_CTX_free(ctx);
        key_ = key;
    }
    if (!from_words)
        return;
    bn_holder x{words_to_bn(x_)}, y{words_to_bn(y_)};
    if (EC_KEY_set_public_key_affine_coordinates(key_, x.bn, y.bn) != 1)
        raise_ssl("unable to set public key coordinates");
    if (kind_ == kind_both) {
        bn_holder d{words_to_bn(d_)};
        if (EC_KEY_set_private_key(key_, d.bn) != 1)
            raise_ssl("unable to set private key");
    }
}

void gost_signature_t::load_public(const lstr_t& text)
{
    const char* p = text.ptr;
    const std::size_t n = text.size();
    if (n != public_header_size + 166 + trailer_size || std::memcmp(p, public_header, public_header_size) != 0 ||
        std::memcmp(p + n - trailer_size, trailer, trailer_size) != 0)
        raise_gost_key_exception("invalid public key");
    const char* body = p + public_header_size;
    if (body[36] != '\n' || body[36 + 1 + 64] != '\n')
        raise_gost_key_exception("invalid public key");
    clear();
    uuid_.assign(body, 36);
    read_groups(body + 37, x_);
    read_groups(body + 37 + 65, y_);
    std::memset(d_, 0, sizeof d_);
    kind_ = kind_public;
    make_ec(true);
}

void gost_signature_t::load_private(const lstr_t& text)
{
    const char* p = text.ptr;
    const std::size_t n = text.size();
    if (n < private_header_size + trailer_size || std::memcmp(p, private_header, private_header_size) != 0 ||
        std::memcmp(p + n - trailer_size, trailer, trailer_size) != 0)
        raise_gost_key_exception("invalid private key size");
    const std::size_t body_size = n - private_header_size - trailer_size;
    if (body_size != 101 && body_size != 231)
        raise_gost_key_exception("invalid private key size");
    const char* body = p + private_header_size;
    if (body[36] != '\n')
        raise_gost_key_exception("invalid private key");
    clear();
    uuid_.assign(body, 36);
    read_groups(body + 37, d_);
    if (body_size == 101) {
        std::memset(x_, 0, sizeof x_);
        std::memset(y_, 0, sizeof y_);
        kind_ = kind_private;
        return;
    }
    if (body[101] != '\n' || body[166] != '\n')
        raise_gost_key_exception("invalid private key");
    read_groups(body + 102, x_);
    read_groups(body + 167, y_);
    kind_ = kind_both;
    make_ec(true);
}

void gost_signature_t::load_file(const lstr_t& path)
{
    std::string text;
    const std::string name(path.ptr ? path.ptr : "", path.size());
    runtime::read_file_to_string(text, name.c_str());
    load_private(lstr_t(text));
    OPENSSL_cleanse(&text[0], text.size());
}

void gost_signature_t::load_public_file(const lstr_t& path)
{
    std::string text;
    const std::string name(path.ptr ? path.ptr : "", path.size());
    runtime::read_file_to_string(text, name.c_str());
    load_public(lstr_t(text));
}

void gost_signature_t::public_text(std::string& out) const
{
    out.append(public_header, public_header_size);
    out.append(uuid_);
    out.push_back('\n');
    words_to_hex(x_, out);
    out.push_back('\n');
    words_to_hex(y_, out);
    out.append(trailer, trailer_size);
}

void gost_signature_t::private_text(std::string& out) const
{
    out.append(private_header, private_header_size);
    out.append(uuid_);
    out.push_back('\n');
    words_to_hex(d_, out);
    if (kind_ == kind_both) {
        out.push_back('\n');
        words_to_hex(x_, out);
        out.push_back('\n');
        words_to_hex(y_, out);
    }
    out.append(trailer, trailer_size);
}

void gost_signature_t::save_public(const lstr_t& path) const
{
    std::string text;
    public_text(text);
    write_file_text(path, text, runtime::file::write_create_path);
}

void gost_signature_t::save_private(const lstr_t& path, bool private_directories) const
{
    std::string text;
    private_text(text);
    unsigned flags = runtime::file::write_private;
    if (private_directories) {
        runtime::file_t entry(runtime::file::path_t{path});
        entry.create_path_to_file(0700);
    } else {
        flags |= runtime::file::write_create_path;
    }
    try {
        write_file_text(path, text, flags);
    } catch (...) {
        OPENSSL_cleanse(&text[0], text.size());
        throw;
    }
    OPENSSL_cleanse(&text[0], text.size());
}

bool gost_signature_t::generate()
{
    crypto::counted_probe_t probe(keygen_counters, 0);
    auto keygen = engine_function<keygen_fn>("gost_ec_keygen");
    clear();
    uuid_ = runtime::make_uuid();
    kind_ = kind_both;
    make_ec(false);
    if (keygen(key_) != 1)
        raise_ssl("unable to generate key");
    bn_holder x, y;
    x.bn = BN_new();
    y.bn = BN_new();
    if (!x.bn || !y.bn ||
        !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key_), EC_KEY_get0_public_key(key_), x.bn, y.bn, nullptr))
        raise_ssl("unable to get public key coordinates");
    const BIGNUM* d = EC_KEY_get0_private_key(key_);
    if (!d)
        raise_ssl("unable to get private key");
    bn_to_words(x.bn, x_);
    bn_to_words(y.bn, y_);
    bn_to_words(d, d_);
    return true;
}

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
        raise_ssl("unable to sign message");
    const BIGNUM *rb = nullptr, *sb = nullptr;
    ECDSA_SIG_get0(sig, &rb, &sb);
    try {
        bn_to_words(rb, r);
        bn_to_words(sb, s);
    } catch (...) {
        ECDSA_SIG_free(sig);
        throw;
    }
    ECDSA_SIG_free(sig);
}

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
        BN_free(rb);
        BN_free(sb);
        ECDSA_SIG_free(sig);
        raise_ssl("unable to create signature");
    }
    const int rc = verify_function(bytes, 32, sig, key_);
    ECDSA_SIG_free(sig);
    ERR_clear_error();
    return rc == 1 ? 0 : 1;
}

void gost_signature_t::set_digest(const void* bytes, std::size_t length)
{
    unsigned char buffer[32] = {};
    std::memcpy(buffer, bytes, length > 32 ? 32 : length);
    for (int i = 0; i < 8; ++i)
        digest_[i] = get_le32(buffer + 4 * i);
}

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
    const std::string name(path.ptr ? path.ptr : "", path.size());
    std::string content;
    runtime::read_file_to_string(content, name.c_str());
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
    const std::string name(path.ptr ? path.ptr : "", path.size());
    std::string content;
    runtime::read_file_to_string(content, name.c_str());
    return check_signed_data(content.data(), content.size());
}

int gost_signature_t::check_signed_data(const void* bytes, std::size_t length)
{
    static const unsigned char tail[8] = {1, 1, 1, 1, 'G', 'O', 'S', 'T'};
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (length < signed_trailer_size || std::memcmp(p + length - 8, tail, 8) != 0)
        return 1;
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
    if (std::memcmp(t, "TSOG", 4) != 0)
        return 1;
    std::memcpy(r_, r, sizeof r_);
    std::memcpy(s_, s, sizeof s_);
    return verify(digest_, r_, s_) == 0 ? 0 : 3;
}

EVP_PKEY* gost_signature_t::to_pkey() const
{
    if (!key_)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "ec_key_");
    runtime::gost::engine_impl();
    EVP_PKEY* pkey = EVP_PKEY_new();
    EC_KEY* copy = pkey ? EC_KEY_dup(key_) : nullptr;
    if (!copy || EVP_PKEY_assign(pkey, NID_id_GostR3410_2001, copy) != 1) {
        const std::string why = ssl::error_text();
        EC_KEY_free(copy);
        EVP_PKEY_free(pkey);
        exceptions_namespace::raise_BUG_exception("unable to copy EC key internals because of %s", why.c_str());
    }
    return pkey;
}

void gost_signature_t::print_public_source(const lstr_t& path) const
{
    std::string text = "struct gost_sign_with_pub_t : public gost_signature_t {\n  gost_sign_with_pub_t() {\n";
    text += "    strncpy( uuid, \"" + uuid_ + "\", sizeof uuid );\n";
    char line[64];
    for (unsigned i = 0; i < 8; ++i) {
        std::snprintf(line, sizeof line, "    upubX[%u] = 0x%08lx;\n", i, static_cast<unsigned long>(x_[i]));
        text += line;
    }
    for (unsigned i = 0; i < 8; ++i) {
        std::snprintf(line, sizeof line, "    upubY[%u] = 0x%08lx;\n", i, static_cast<unsigned long>(y_[i]));
        text += line;
    }
    text += "  }\n};\n";
    write_file_text(path, text, runtime::file::write_create_path);
}

bool gost_signature_t::operator==(const gost_signature_t& other) const noexcept
{
    return std::memcmp(x_, other.x_, sizeof x_) == 0 && std::memcmp(y_, other.y_, sizeof y_) == 0;
}

bool gost_signature_t::operator<(const gost_signature_t& other) const noexcept
{
    unsigned char a[32], b[32];
    words_to_le(x_, a);
    words_to_le(other.x_, b);
    const int cx = std::memcmp(a, b, 32);
    if (cx != 0)
        return cx < 0;
    words_to_le(y_, a);
    words_to_le(other.y_, b);
    return std::memcmp(a, b, 32) < 0;
}

void gost_signature_t::from_x509(X509* certificate)
{
    EVP_PKEY* pkey = certificate ? X509_get0_pubkey(certificate) : nullptr;
    const EC_KEY* ec = pkey && EVP_PKEY_get_base_id(pkey) == NID_id_GostR3410_2001
        ? static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey))
        : nullptr;
    if (!ec)
        raise_ssl("unable to get public key coordinates");
    bn_holder x, y;
    x.bn = BN_new();
    y.bn = BN_new();
    if (!x.bn || !y.bn ||
        !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.bn, y.bn, nullptr))
        raise_ssl("unable to get public key coordinates");
    clear();
    bn_to_words(x.bn, x_);
    bn_to_words(y.bn, y_);
    std::memset(d_, 0, sizeof d_);
    kind_ = kind_public;
    make_ec(true);
}

std::shared_ptr<unsigned char> encrypt_key(const gost_signature_t& recipient, unsigned char key[32], std::size_t& size,
                                           if_hmac_t* mac)
{
    if (!ssl::random_bytes(key, 32))
        raise_ssl("unable to generate random key");
    pkey_holder h;
    h.pkey = recipient.to_pkey();
    h.ctx = EVP_PKEY_CTX_new(h.pkey, runtime::gost::engine_impl().engine());
    if (!h.ctx || EVP_PKEY_encrypt_init(h.ctx) != 1)
        raise_ssl("unable to create pkey context");
    std::size_t L = 0;
    if (EVP_PKEY_encrypt(h.ctx, nullptr, &L, key, 32) != 1)
        raise_ssl("unable to determine encrypted key length");
    const std::size_t M = mac_size_of(mac);
    std::shared_ptr<unsigned char> out(new unsigned char[L + M + 16], std::default_delete<unsigned char[]>());
    unsigned char* p = out.get();
    static const unsigned char head[4] = {'g', 'r', '4', 0x10};
    static const unsigned char tail[4] = {0x10, '4', 'r', 'g'};
    std::memcpy(p, head, 4);
    const unsigned char version[4] = {1, 1, 1, static_cast<unsigned char>(mac ? 2 : 1)};
    std::memcpy(p + 4, version, 4);
    std::size_t written = L;
    if (EVP_PKEY_encrypt(h.ctx, p + 12, &written, key, 32) != 1)
        raise_ssl("unable to encrypt key");
    // The length query may over-estimate; the envelope carries the real size.
    L = written;
    put_be32(p + 8, static_cast<std::uint32_t>(L));
    if (mac) {
        mac->compute(key, 32);
        std::memcpy(p + 12 + L, mac->raw_digest(), M);
        if (auto k = pk_debug())
            runtime::logging::print(k, "HMAC-%s: %s", mac->name(), mac->hex_digest());
    }
    std::memcpy(p + 12 + L + M, tail, 4);
    size = L + M + 16;
    return out;
}

void decrypt_key(const gost_signature_t& own, const void* envelope, std::size_t size, unsigned char key[32],
                 if_hmac_t* mac)
{
    const auto* p = static_cast<const unsigned char*>(envelope);
    const std::size_t M = mac_size_of(mac);
    if (size < M + 16)
        raise_gost_key_exception("invalid encrypted key: %lu bytes only, %lu bytes at least expected",
                                 static_cast<unsigned long>(size), static_cast<unsigned long>(M + 16));
    static const unsigned char head[4] = {'g', 'r', '4', 0x10};
    static const unsigned char tail[4] = {0x10, '4', 'r', 'g'};
    if (std::memcmp(p, head, 4) != 0 || std::memcmp(p + size - 4, tail, 4) != 0)
        raise_gost_key_exception("missed key encryption marker");
    const std::uint32_t version = get_be32(p + 4);
    if (version == 0x01010101) {
        if (mac)
            raise_gost_key_exception("key encrypt version 0x%x does not support MAC but present", version);
    } else if (version == 0x01010102) {
        if (!mac)
            raise_gost_key_exception("key encrypt version 0x%x requires MAC but not present", version);
    } else {
        raise_gost_key_exception("unknown key encrypt version 0x%x", version);
    }
    const std::size_t L = get_be32(p + 8);
    if (size != L + M + 16)
        raise_gost_key_exception("corrupted encrypted key");
    pkey_holder h;
    h.pkey = own.to_pkey();
    h.ctx = EVP_PKEY_CTX_new(h.pkey, runtime::gost::engine_impl().engine());
    if (!h.ctx || EVP_PKEY_decrypt_init(h.ctx) != 1)
        raise_ssl("unable to create pkey context");
    std::size_t out_length = 0;
    if (EVP_PKEY_decrypt(h.ctx, nullptr, &out_length, p + 12, L) != 1)
        raise_ssl("unable to check decrypted key length");
    if (out_length != 32)
        raise_gost_key_exception("unexpected decrypted key size %lu", static_cast<unsigned long>(out_length));
    unsigned char plain[32];
    out_length = sizeof plain;
    if (EVP_PKEY_decrypt(h.ctx, plain, &out_length, p + 12, L) != 1)
        raise_ssl("unable to decrypt key");
    if (out_length != 32) {
        OPENSSL_cleanse(plain, sizeof plain);
        raise_gost_key_exception("unexpected decrypted key size %lu", static_cast<unsigned long>(out_length));
    }
    if (mac) {
        mac->compute(plain, 32);
        if (auto k = pk_debug()) {
            runtime::logging::print(k, "HMAC-%s (lcl): %s", mac->name(), mac->hex_digest());
            runtime::logging::print(k, "HMAC-%s (rmt): %s", mac->name(), runtime::to_hex(p + 12 + L, M, false).c_str());
        }
        if (mac->digest_length() != M || CRYPTO_memcmp(mac->raw_digest(), p + 12 + L, M) != 0) {
            OPENSSL_cleanse(plain, sizeof plain);
            raise_gost_key_exception("encrypted key is not authentic");
        }
    }
    std::memcpy(key, plain, 32);
    OPENSSL_cleanse(plain, sizeof plain);
}

std::shared_ptr<unsigned char> encrypt_message(const gost_signature_t& recipient, const void* bytes, std::size_t length,
                                               std::size_t& size)
{
    // Longer messages would be cut short; they are refused instead.
    if (length > 2147483647u)
        raise_gost_key_exception("message of %zu bytes is too long", length);
    unsigned char key[32];
    std::size_t key_size = 0;
    std::shared_ptr<unsigned char> sealed_key = encrypt_key(recipient, key, key_size, nullptr);
    // The sealed-key envelope holds the encrypted key between its 12-byte head
    // and its 4-byte tail.
    const std::size_t L = key_size - 16;
    std::uint32_t iv[2];
    if (!ssl::random_bytes(iv, sizeof iv)) {
        OPENSSL_cleanse(key, sizeof key);
        raise_ssl("unable to generate random IV");
    }
    gost::holder_t cipher = gost::make_holder();
    try {
        gost::init_turned_iv(cipher, key, 32, iv[0], iv[1],
                             debug_signature() ? unsigned{runtime::logging::subsystems::gost_pk} : 0u);
    } catch (...) {
        OPENSSL_cleanse(key, sizeof key);
        throw;
    }
    OPENSSL_cleanse(key, sizeof key);
    std::shared_ptr<unsigned char> out(new unsigned char[L + length + 56], std::default_delete<unsigned char[]>());
    unsigned char* p = out.get();
    static const unsigned char head[8] = {'G', 'R', '4', 0x10, 1, 1, 1, 1};
    static const unsigned char tail[4] = {0x10, '4', 'R', 'G'};
    std::memcpy(p, head, 8);
    put_be32(p + 8, static_cast<std::uint32_t>(L));
    put_be32(p + 12, iv[0]);
    put_be32(p + 16, iv[1]);
    hash::gost_t digest(bytes, length);
    std::memcpy(p + 20, digest.raw_digest(), 32);
    std::memcpy(p + 52, sealed_key.get() + 12, L);
    runtime::gost::cipher_t::encrypt(cipher, bytes, p + 52 + L, length);
    std::memcpy(p + 52 + L + length, tail, 4);
    size = L + length + 56;
    return out;
}

std::shared_ptr<unsigned char> decrypt_message(const gost_signature_t& own, const void* envelope, std::size_t size,
                                               std::size_t& length)
{
    const auto* p = static_cast<const unsigned char*>(envelope);
    if (size < 56)
        raise_gost_key_exception("invalid encrypted data: %lu bytes only", static_cast<unsigned long>(size));
    static const unsigned char head[4] = {'G', 'R', '4', 0x10};
    static const unsigned char tail[4] = {0x10, '4', 'R', 'G'};
    if (std::memcmp(p, head, 4) != 0 || std::memcmp(p + size - 4, tail, 4) != 0)
        raise_gost_key_exception("missed encryption marker");
    const std::uint32_t version = get_be32(p + 4);
    if (version != 0x01010101)
        raise_gost_key_exception("unknown encrypt version 0x%x", version);
    const std::size_t L = get_be32(p + 8);
    if (size < L + 56)
        raise_gost_key_exception("corrupted encrypted message");
    // Rebuild the sealed-key envelope around the encrypted key.
    std::string sealed;
    sealed.append("gr4\x10\x01\x01\x01\x01", 8);
    sealed.append(reinterpret_cast<const char*>(p + 8), 4);
    sealed.append(reinterpret_cast<const char*>(p + 52), L);
    sealed.append("\x10"
                  "4rg",
                  4);
    unsigned char key[32];
    decrypt_key(own, sealed.data(), sealed.size(), key, nullptr);
    gost::holder_t cipher = gost::make_holder();
    try {
        gost::init_turned_iv(cipher, key, 32, get_be32(p + 12), get_be32(p + 16),
                             debug_signature() ? unsigned{runtime::logging::subsystems::gost_pk} : 0u);
    } catch (...) {
        OPENSSL_cleanse(key, sizeof key);
        throw;
    }
    OPENSSL_cleanse(key, sizeof key);
    const std::size_t n = size - L - 56;
    std::shared_ptr<unsigned char> out(new unsigned char[n ? n : 1], std::default_delete<unsigned char[]>());
    runtime::gost::cipher_t::decrypt(cipher, p + 52 + L, out.get(), n);
    hash::gost_t digest(out.get(), n);
    if (CRYPTO_memcmp(digest.raw_digest(), p + 20, 32) != 0)
        raise_gost_key_exception("corrupted encrypted message content");
    length = n;
    return out;
}

} // namespace runtime::security
