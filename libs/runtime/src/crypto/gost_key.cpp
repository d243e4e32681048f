// GOST R 34.10-2001 keys: the curve, key objects and key files (signatures
// are in gost_signature.cpp, the key and message envelopes in gost_envelope.cpp).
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

#include "openssl_support.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime::security {

using namespace detail;

namespace {

using exceptions_namespace::raise_gost_key_exception;

// GOST R 34.10-2001 CryptoPro-A domain: y^2 = x^3 - 3x + b over GF(p).
const char* const p_hex = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";
const char* const b_hex = "00000000000000000000000000000000000000000000000000000000000000A6";
const char* const q_hex = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";
const char* const gx_hex = "0000000000000000000000000000000000000000000000000000000000000001";
const char* const gy_hex = "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14";

BIGNUM *pcurve = nullptr, *qcurve = nullptr, *xcurve = nullptr, *ycurve = nullptr, *bcurve = nullptr;

const char public_header[] = "; Zelvor (R) Public key file\n; Do not edit!\n";
const char private_header[] = "; Zelvor (R) Private key file\n; Do not edit!\n";
const char trailer[] = "\n; ***EOF***\n";
constexpr std::size_t public_header_size = sizeof public_header - 1;   // 44
constexpr std::size_t private_header_size = sizeof private_header - 1; // 45
constexpr std::size_t trailer_size = sizeof trailer - 1;               // 13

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
        raise_key_ssl("unable to create EC key instance");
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
            raise_key_ssl("unable to create EC key instance");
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
        raise_key_ssl("unable to set public key coordinates");
    if (kind_ == kind_both) {
        bn_holder d{words_to_bn(d_)};
        if (EC_KEY_set_private_key(key_, d.bn) != 1)
            raise_key_ssl("unable to set private key");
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
    std::string text = read_text_file(path);
    load_private(lstr_t(text));
    OPENSSL_cleanse(&text[0], text.size());
}

void gost_signature_t::load_public_file(const lstr_t& path)
{
    std::string text = read_text_file(path);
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

namespace {

// The key as a C++ struct deriving from gost_signature_t: the identifier and the public words, then
// the private words when d is given.
std::string key_source(const char* name, const std::string& uuid, const std::uint32_t* x, const std::uint32_t* y,
                       const std::uint32_t* d)
{
    std::string text;
    text.reserve(2048); // one buffer: no stray copies of the private words
    text += std::string("struct ") + name + " : public gost_signature_t {\n  " + name + "() {\n";
    text += "    strncpy( uuid, \"" + uuid + "\", sizeof uuid );\n";
    char line[64];
    const auto words = [&](const char* field, const std::uint32_t* values) {
        for (unsigned i = 0; i < 8; ++i) {
            std::snprintf(line, sizeof line, "    %s[%u] = 0x%08lx;\n", field, i,
                          static_cast<unsigned long>(values[i]));
            text += line;
        }
    };
    words("upubX", x);
    words("upubY", y);
    if (d)
        words("ud", d);
    OPENSSL_cleanse(line, sizeof line);
    text += "  }\n};\n";
    return text;
}

} // namespace

void gost_signature_t::print_public_source(const lstr_t& path) const
{
    write_file_text(path, key_source("gost_sign_with_pub_t", uuid_, x_, y_, nullptr), runtime::file::write_create_path);
}

void gost_signature_t::print_private_source(const lstr_t& path) const
{
    // The private words are a secret: the file is the owner's alone and the text is wiped after.
    std::string text = key_source("gost_sign_with_pri_t", uuid_, x_, y_, d_);
    try {
        write_file_text(path, text, runtime::file::write_create_path | runtime::file::write_private);
    } catch (...) {
        OPENSSL_cleanse(&text[0], text.size());
        throw;
    }
    OPENSSL_cleanse(&text[0], text.size());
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
        raise_key_ssl("unable to get public key coordinates");
    bn_holder x, y;
    x.bn = BN_new();
    y.bn = BN_new();
    if (!x.bn || !y.bn ||
        !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.bn, y.bn, nullptr))
        raise_key_ssl("unable to get public key coordinates");
    clear();
    bn_to_words(x.bn, x_);
    bn_to_words(y.bn, y_);
    std::memset(d_, 0, sizeof d_);
    kind_ = kind_public;
    make_ec(true);
}
} // namespace runtime::security
