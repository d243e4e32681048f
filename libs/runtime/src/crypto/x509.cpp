// GOST X.509 certificates: loading, reading, checking, creating, signing and
// issuing from a request (requests are in x509_request.cpp).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/crypto/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "openssl_support.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/time/clock.hpp"

namespace runtime::security {

using namespace detail;

namespace {

using exceptions_namespace::raise_gost_cert_exception;

int uuid_nid = 0;
const char* const uuid_name = "id-Cert-Ext-Zelvor-Private-Key-UUID";

std::int64_t ticks_of(const ASN1_TIME* time)
{
    if (!time)
        return std::numeric_limits<std::int64_t>::max();
    ASN1_TIME* zero = ASN1_TIME_set(nullptr, 0);
    if (!zero)
        raise_cert_ssl("unable to get null ASN1 time");
    int days = 0, seconds = 0;
    const int ok = ASN1_TIME_diff(&days, &seconds, zero, time);
    ASN1_TIME_free(zero);
    if (!ok)
        raise_cert_ssl("unable to diff ASN1 times");
    const __int128 total = static_cast<__int128>(days) * 86400 * runtime::ticks_per_second +
        static_cast<__int128>(seconds) * runtime::ticks_per_second + runtime::unix_epoch_ticks;
    if (total > std::numeric_limits<std::int64_t>::max() || total < 0)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(total);
}

void random_serial(X509* cert)
{
    ASN1_INTEGER* serial = X509_get_serialNumber(cert);
    if (!serial)
        raise_cert_ssl("unable to get X509 serial");
    BIGNUM* bn = BN_new();
    if (!bn || !BN_rand(bn, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)) {
        BN_free(bn);
        raise_cert_ssl("unable to generate serial");
    }
    const bool ok = BN_to_ASN1_INTEGER(bn, serial) != nullptr;
    BN_free(bn);
    if (!ok)
        raise_cert_ssl("unable to set X509 serial");
}

void remove_extensions(X509* cert, int nid)
{
    for (int idx = X509_get_ext_by_NID(cert, nid, -1); idx >= 0; idx = X509_get_ext_by_NID(cert, nid, -1))
        X509_EXTENSION_free(X509_delete_ext(cert, idx));
}

void set_validity(X509* cert, std::int64_t validity, const char* now_failure, const char* after_failure)
{
    if (!X509_gmtime_adj(X509_getm_notBefore(cert), 0))
        raise_cert_ssl(now_failure);
    const std::int64_t seconds = validity / runtime::ticks_per_second;
    if (!X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(seconds / 86400),
                          static_cast<long>(seconds % 86400), nullptr))
        raise_cert_ssl(after_failure);
}

void digest_sign_x509(X509* cert, const gost_signature_t& key)
{
    digest_sign(
        key, [cert](EVP_MD_CTX* md) { return X509_sign_ctx(cert, md); }, "unable to sign X509");
}

void sign_with_extensions(X509* cert, X509* issuer, const gost_signature_t& issuer_key, const char* eku,
                          std::int64_t validity)
{
    if (issuer_key.kind() == gost_signature_t::kind_public)
        assertion("issuer_key.kind() != 1");
    set_validity(cert, validity, "unable to adjust X509 gmtime", "unable to adjust X509 time");
    if (!X509_set_issuer_name(cert, X509_get_subject_name(issuer)))
        raise_cert_ssl("unable to set issuer name");
    for (int nid : {NID_key_usage, NID_basic_constraints, NID_authority_key_identifier, NID_ext_key_usage})
        remove_extensions(cert, nid);
    const bool self_signed = X509_cmp(cert, issuer) == 0;
    if (!ssl::add_ext(cert, NID_basic_constraints, self_signed ? "critical,CA:TRUE" : "critical,CA:FALSE", issuer))
        raise_cert_ssl("unable to set basic constraints x509v3 ext");
    if (!ssl::add_ext(cert, NID_key_usage, self_signed ? "critical,cRLSign,keyCertSign" : "critical,digitalSignature",
                      issuer))
        raise_cert_ssl("unable to set key usage x509v3 ext");
    if (eku && *eku && !ssl::add_ext(cert, NID_ext_key_usage, eku, issuer))
        raise_cert_ssl("unable to set extended key usage x509v3 ext");
    if (!ssl::add_ext(cert, NID_authority_key_identifier, "keyid:always", issuer))
        raise_cert_ssl("unable to set AKID x509v3 ext");
    digest_sign_x509(cert, issuer_key);
}

} // namespace

void register_private_key_uuid_object()
{
    static std::once_flag once;
    std::call_once(once, [] {
        uuid_nid = OBJ_sn2nid(uuid_name);
        if (uuid_nid == NID_undef)
            uuid_nid = OBJ_create((std::string(runtime::gost::private_arc) + ".3.1.2").c_str(), uuid_name, uuid_name);
        if (uuid_nid == NID_undef) {
            const std::string why = ssl::error_text();
            exceptions_namespace::raise_BUG_exception("unable to register Cert Ext Private Key OID because of %s",
                                                      why.c_str());
        }
    });
}

int private_key_uuid_nid() noexcept { return uuid_nid; }

// ---- certificates -------------------------------------------------------------------

gost_certificate_t::gost_certificate_t(const X509* certificate)
{
    if (!certificate)
        return;
    check_pkey(X509_get0_pubkey(certificate), "null pkey in X509");
    x509_ = X509_dup(certificate);
    if (!x509_)
        raise_cert_ssl("unable to duplicate X509");
}

gost_certificate_t::gost_certificate_t(const gost_certificate_t& other)
{
    if (!other.x509_)
        return;
    x509_ = X509_dup(other.x509_);
    if (!x509_)
        raise_cert_ssl("unable to duplicate X509");
}

gost_certificate_t::gost_certificate_t(gost_certificate_t&& other) noexcept : x509_(other.x509_)
{
    other.x509_ = nullptr;
}

gost_certificate_t& gost_certificate_t::operator=(const gost_certificate_t& other)
{
    if (this != &other) {
        gost_certificate_t copy(other);
        std::swap(x509_, copy.x509_);
    }
    return *this;
}

gost_certificate_t& gost_certificate_t::operator=(gost_certificate_t&& other) noexcept
{
    if (this != &other)
        std::swap(x509_, other.x509_);
    other.reset();
    return *this;
}

gost_certificate_t::~gost_certificate_t() { reset(); }

void gost_certificate_t::reset() noexcept
{
    X509_free(x509_);
    x509_ = nullptr;
}

X509* x509_dup(const gost_certificate_t& holder)
{
    if (holder.empty())
        return nullptr;
    X509* copy = X509_dup(holder.x509());
    if (!copy)
        raise_cert_ssl("unable to dup X509");
    return copy;
}

void x509_deleter::operator()(X509* certificate) const noexcept { X509_free(certificate); }

void gost_certificate_t::from_pem(const lstr_t& text)
{
    reset();
    BIO* bio = BIO_new_mem_buf(text.ptr, static_cast<int>(text.size()));
    if (!bio)
        raise_cert_ssl("unable to create membuf BIO");
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert)
        raise_cert_ssl("unable to load X509 structure");
    try {
        check_pkey(X509_get0_pubkey(cert), "null pkey in X509");
    } catch (...) {
        X509_free(cert);
        throw;
    }
    ERR_clear_error();
    x509_ = cert;
}

void gost_certificate_t::load_pem_file(const lstr_t& path)
{
    reset();
    const std::string text = read_text_file(path);
    from_pem(lstr_t(text));
}

std::string gost_certificate_t::to_pem() const
{
    return x509_ ? pem_text(x509_, PEM_write_bio_X509, "unable to write X509") : std::string();
}

void gost_certificate_t::save_pem(const lstr_t& path) const
{
    const std::string text = to_pem();
    runtime::file::write_file(path, lstr_t(text), 0);
}

std::string gost_certificate_t::print() const { return dump_text(x509_, X509_print); }

std::string gost_certificate_t::serial_text() const
{
    if (!x509_)
        assertion("x509_");
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509_), nullptr);
    char* text = bn ? BN_bn2dec(bn) : nullptr;
    BN_free(bn);
    if (!text)
        raise_cert_ssl("unable to get X509 serial");
    std::string out(text);
    OPENSSL_free(text);
    return out;
}

namespace {
std::string name_text(const X509_NAME* name)
{
    char* text = X509_NAME_oneline(name, nullptr, 0);
    std::string out(text ? text : "");
    OPENSSL_free(text);
    return out;
}
} // namespace

std::string gost_certificate_t::subject_text() const
{
    if (!x509_)
        assertion("x509_");
    return name_text(X509_get_subject_name(x509_));
}

std::string gost_certificate_t::issuer_text() const
{
    if (!x509_)
        assertion("x509_");
    return name_text(X509_get_issuer_name(x509_));
}

std::int64_t gost_certificate_t::not_before() const
{
    if (!x509_)
        assertion("x509_");
    return ticks_of(X509_get0_notBefore(x509_));
}

std::int64_t gost_certificate_t::not_after() const
{
    if (!x509_)
        assertion("x509_");
    return ticks_of(X509_get0_notAfter(x509_));
}

std::string gost_certificate_t::uuid() const
{
    if (!x509_)
        return {};
    const int idx = X509_get_ext_by_NID(x509_, uuid_nid, -1);
    if (idx < 0)
        raise_cert_ssl("unable to find UUID X509 extension");
    X509_EXTENSION* ext = X509_get_ext(x509_, idx);
    if (!ext)
        raise_cert_ssl("unable to get UUID X509 extension");
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    if (!value)
        raise_cert_ssl("unable to get UUID from X509 extension");
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

bool gost_certificate_t::matches(const gost_signature_t& key) const
{
    if (!x509_)
        return false;
    if (uuid() != key.identifier())
        return false;
    EVP_PKEY* mine = X509_get0_pubkey(x509_);
    if (!mine)
        raise_cert_ssl("null pkey in X509");
    pkey_ptr theirs{key.to_pkey()};
    const int rc = EVP_PKEY_eq(mine, theirs.p);
    if (rc == 1)
        return true;
    if (rc == 0)
        return false;
    ERR_clear_error();
    raise_gost_cert_exception("unable to compare pub keys because of %s",
                              rc == -1 ? "key types are different" : "operation is not supported");
}

bool gost_certificate_t::verify_ext_key_usage(int nid) const
{
    if (nid == 0)
        return true;
    if (!x509_)
        assertion("x509_");
    if (X509_get_ext_by_NID(x509_, NID_ext_key_usage, -1) < 0)
        return true;
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x509_, NID_ext_key_usage, nullptr, nullptr));
    if (!usage)
        assertion("value");
    bool found = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage) && !found; ++i)
        found = OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, i)) == nid;
    EXTENDED_KEY_USAGE_free(usage);
    return found;
}

bool gost_certificate_t::verify_ext_key_usage(const char* short_name) const
{
    if (!short_name || !*short_name)
        return true;
    const int nid = OBJ_sn2nid(short_name);
    if (nid == 0)
        assertion("nid != 0");
    return verify_ext_key_usage(nid);
}

bool gost_certificate_t::verify_signed_by(const gost_certificate_t& ca) const
{
    if (!x509_)
        raise_gost_cert_exception("no certificate to check");
    if (!ca.x509_)
        raise_gost_cert_exception("no CA certificate");
    EVP_PKEY* key = X509_get0_pubkey(ca.x509_);
    check_pkey(key, "null pkey in X509");
    const int rc = X509_verify(x509_, key);
    if (rc < 0)
        raise_cert_ssl("signature validation failed");
    ERR_clear_error();
    return rc == 1;
}

bool operator<(const gost_certificate_t& a, const gost_certificate_t& b) noexcept
{
    if (!a.x509_ || !b.x509_)
        return !a.x509_ && b.x509_;
    return X509_cmp(a.x509_, b.x509_) < 0;
}

bool operator==(const gost_certificate_t& a, const gost_certificate_t& b) noexcept
{
    if (a.x509_ == b.x509_)
        return true;
    if (!a.x509_ || !b.x509_)
        return false;
    return X509_cmp(a.x509_, b.x509_) == 0;
}

bool x509_ptr_cmp::operator()(const std::shared_ptr<gost_certificate_t>& a,
                              const std::shared_ptr<gost_certificate_t>& b) const noexcept
{
    if (a == b)
        return false;
    const X509* x = a ? a->x509() : nullptr;
    const X509* y = b ? b->x509() : nullptr;
    if (!x || !y)
        return !x && y;
    return X509_cmp(x, y) < 0;
}

void gost_certificate_t::create(const gost_signature_t& key, const std::string& subject)
{
    reset();
    X509* cert = X509_new();
    if (!cert)
        raise_cert_ssl("unable to create X509");
    x509_ = cert;
    if (!X509_set_version(cert, 2))
        raise_cert_ssl("unable to set X509 version");
    {
        pkey_ptr pkey{key.to_pkey()};
        if (!X509_set_pubkey(cert, pkey.p))
            raise_cert_ssl("unable to set X509 public key");
    }
    random_serial(cert);
    if (X509_NAME* name = subject_name(subject)) {
        const int ok = X509_set_subject_name(cert, name);
        X509_NAME_free(name);
        if (!ok)
            raise_cert_ssl("unable to set X509 subject name");
    }
    X509_EXTENSION* ext = make_uuid_extension(key.identifier());
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok)
        raise_cert_ssl("unable to add X509 extension");
    util::generate_SKID(cert);
}

void gost_certificate_t::sign(const gost_certificate_t& issuer, const gost_signature_t& issuer_key, const char* eku,
                              std::int64_t validity)
{
    if (!x509_ || !issuer.x509_)
        exceptions_namespace::raise_BUG_exception("unable to sign nothing");
    sign_with_extensions(x509_, issuer.x509_, issuer_key, eku, validity);
}

void gost_certificate_t::rekey(const gost_signature_t& key)
{
    if (!x509_)
        exceptions_namespace::raise_BUG_exception("unable to sign nothing");
    if (key.kind() == gost_signature_t::kind_public)
        assertion("key.kind() != 1");
    if (X509_NAME_cmp(X509_get_subject_name(x509_), X509_get_issuer_name(x509_)) != 0)
        exceptions_namespace::raise_BUG_exception("unable to change pkey for non-self signed");
    {
        pkey_ptr pkey{key.to_pkey()};
        if (!X509_set_pubkey(x509_, pkey.p))
            raise_cert_ssl("unable to set X509 public key");
    }
    random_serial(x509_);
    int days = 0, seconds = 0;
    if (!ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509_), X509_get0_notAfter(x509_)))
        raise_cert_ssl("unable to get X509 validity period");
    if (!X509_gmtime_adj(X509_getm_notBefore(x509_), 0))
        raise_cert_ssl("unable to adjust X509 notBefore gmtime");
    if (!X509_time_adj_ex(X509_getm_notAfter(x509_), days, seconds, nullptr))
        raise_cert_ssl("unable to adjust X509 notAfter gmtime");
    ASN1_OCTET_STRING* value = octet_string(key.identifier(), "unable to set private key uuid to ASN1 string");
    const int idx = X509_get_ext_by_NID(x509_, uuid_nid, -1);
    X509_EXTENSION* ext = idx >= 0 ? X509_get_ext(x509_, idx) : nullptr;
    if (!ext) {
        ASN1_OCTET_STRING_free(value);
        raise_cert_ssl(idx < 0 ? "unable to find UUID X509 extension" : "unable to get UUID X509 extension");
    }
    const int ok = X509_EXTENSION_set_data(ext, value);
    ASN1_OCTET_STRING_free(value);
    if (!ok)
        raise_cert_ssl("unable to set UUID X509 extension data");
    remove_extensions(x509_, NID_subject_key_identifier);
    remove_extensions(x509_, NID_authority_key_identifier);
    util::generate_SKID(x509_);
    if (!ssl::add_ext(x509_, NID_authority_key_identifier, "keyid:always", x509_))
        raise_cert_ssl("unable to set AKID x509v3 ext");
    digest_sign_x509(x509_, key);
}

void gost_certificate_t::issue(const gost_cert_req_t& request, const gost_certificate_t& ca,
                               const gost_signature_t& ca_key, const char* eku, std::int64_t validity)
{
    if (request.empty() || !ca.x509_)
        exceptions_namespace::raise_BUG_exception("unable to sign nothing");
    if (ca_key.kind() == gost_signature_t::kind_public)
        assertion("ca_key.kind() != 1");
    reset();
    X509* cert = X509_new();
    if (!cert)
        raise_cert_ssl("unable to create X509");
    x509_ = cert;
    if (!X509_set_version(cert, 2))
        raise_cert_ssl("unable to set X509 version");
    X509_REQ* req = request.x509_req();
    struct req_holder {
        X509_REQ* r;
        ~req_holder() { X509_REQ_free(r); }
    } hold{req};
    random_serial(cert);
    if (!X509_set_subject_name(cert, X509_REQ_get_subject_name(req)))
        raise_cert_ssl("unable to set X509 subject name");
    if (!X509_set_issuer_name(cert, X509_get_subject_name(ca.x509_)))
        raise_cert_ssl("unable to set issuer name");
    if (!X509_set_pubkey(cert, X509_REQ_get0_pubkey(req)))
        raise_cert_ssl("unable to set X509 public key");
    set_validity(cert, validity, "unable to adjust X509 gmtime", "unable to adjust X509 time");
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
    if (extensions) {
        for (int i = sk_X509_EXTENSION_num(extensions) - 1; i >= 0; --i) {
            if (!X509_add_ext(cert, sk_X509_EXTENSION_value(extensions, i), -1)) {
                sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
                raise_cert_ssl("unable to add X509 extension from request");
            }
        }
        sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    }
    if (!ssl::add_ext(cert, NID_basic_constraints, "critical,CA:FALSE", ca.x509_))
        raise_cert_ssl("unable to set basic constraints x509v3 ext");
    if (!ssl::add_ext(cert, NID_key_usage, "critical,digitalSignature", ca.x509_))
        raise_cert_ssl("unable to set key usage x509v3 ext");
    if (eku && *eku && !ssl::add_ext(cert, NID_ext_key_usage, eku, ca.x509_))
        raise_cert_ssl("unable to set extended key usage x509v3 ext");
    if (!ssl::add_ext(cert, NID_authority_key_identifier, "keyid:always", ca.x509_))
        raise_cert_ssl("unable to set AKID x509v3 ext");
    digest_sign_x509(cert, ca_key);
}

// ---- subject key identifier ----------------------------------------------------------------

void util::generate_SKID(X509* cert)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (!serial)
        raise_cert_ssl("unable to get X509 serial");
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!bn)
        raise_cert_ssl("unable to convert serial to bignum");
    const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(cert);
    if (!key_bits) {
        BN_free(bn);
        assertion("pubkey bit string");
    }
    runtime::hash::md5_t md5;
    md5.update(ASN1_STRING_get0_data(key_bits), static_cast<std::size_t>(ASN1_STRING_length(key_bits)));
    md5.finalize();
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    if (!bytes.empty() && BN_bn2bin(bn, reinterpret_cast<unsigned char*>(&bytes[0])) <= 0) {
        BN_free(bn);
        raise_cert_ssl("unable to get X509 serial binary");
    }
    BN_free(bn);
    bytes.append(reinterpret_cast<const char*>(md5.raw_digest()), md5.digest_length());
    ASN1_OCTET_STRING* value = octet_string(bytes, "unable to set serial number to ASN1 string");
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_key_identifier, 0, value);
    ASN1_OCTET_STRING_free(value);
    if (!ext)
        raise_cert_ssl("unable to create UUID X509 extension");
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok)
        raise_cert_ssl("unable to add X509 extension");
}

// ---- keys of certificates ------------------------------------------------------------------

gost_signature_t gost_signature_t::from_certificate(const gost_certificate_t& certificate)
{
    gost_signature_t key;
    key.from_x509(certificate.x509());
    key.set_identifier(certificate.uuid());
    return key;
}

} // namespace runtime::security
