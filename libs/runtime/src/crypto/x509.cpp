// GOST X.509 certificates and requests.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/crypto/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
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
#include <vector>

#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/base.hpp"

namespace runtime::security {

namespace {

using exceptions_namespace::raise_gost_cert_exception;

int uuid_nid = 0;
const char* const uuid_name = "id-Cert-Ext-Zelvor-Private-Key-UUID";

// Ticks from 0001-01-01 to 1970-01-01.
constexpr std::int64_t unix_epoch_ticks = 621355968000000000LL;
constexpr std::int64_t ticks_per_second = 10000000LL;

[[noreturn]] void raise_ssl(const char* what)
{
    const std::string why = ssl::error_text();
    raise_gost_cert_exception("%s because of %s", what, why.c_str());
}

[[noreturn]] void assertion(const char* what)
{
    exceptions_namespace::raise_BUG_exception("assertion failed: %s", what);
}

// Key check: GOST R 34.10-2001 on the system's parameter set.
void check_pkey(EVP_PKEY* pkey, const char* missing)
{
    if (!pkey)
        raise_ssl(missing);
    const int type = EVP_PKEY_get_base_id(pkey);
    if (type != NID_id_GostR3410_2001) {
        const char* name = OBJ_nid2sn(type);
        raise_gost_cert_exception("unable to use certificate with pkey type %s", name ? name : "UNDEF");
    }
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
    const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
    if (!group)
        raise_ssl("empty GOST3410 ex data");
    const int paramset = EC_GROUP_get_curve_name(group);
    if (paramset != NID_id_GostR3410_2001_CryptoPro_A_ParamSet) {
        const char* name = OBJ_nid2sn(paramset);
        raise_gost_cert_exception("invalid GOST3410-2001 hash paramset %s", name ? name : "UNDEF");
    }
}

std::int64_t ticks_of(const ASN1_TIME* time)
{
    if (!time)
        return std::numeric_limits<std::int64_t>::max();
    ASN1_TIME* zero = ASN1_TIME_set(nullptr, 0);
    if (!zero)
        raise_ssl("unable to get null ASN1 time");
    int days = 0, seconds = 0;
    const int ok = ASN1_TIME_diff(&days, &seconds, zero, time);
    ASN1_TIME_free(zero);
    if (!ok)
        raise_ssl("unable to diff ASN1 times");
    const __int128 total = static_cast<__int128>(days) * 86400 * ticks_per_second +
        static_cast<__int128>(seconds) * ticks_per_second + unix_epoch_ticks;
    if (total > std::numeric_limits<std::int64_t>::max() || total < 0)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(total);
}

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// PEM text of an object through its writer.
template <typename T, typename U> std::string pem_text(T* object, int (*writer)(BIO*, U*), const char* failure)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        raise_ssl("unable to create mem BIO");
    if (!writer(bio, object)) {
        BIO_free(bio);
        raise_ssl(failure);
    }
    std::string out = bio_text(bio);
    BIO_free(bio);
    return out;
}

// OpenSSL's readable dump, or the error text when it cannot be made.
template <typename T, typename U> std::string dump_text(T* object, int (*printer)(BIO*, U*))
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !printer(bio, object)) {
        BIO_free(bio);
        return ssl::error_text();
    }
    std::string out = bio_text(bio);
    BIO_free(bio);
    return out;
}

// Signs with the key and the engine's GOST R 34.11-94 digest.
template <typename Sign> void digest_sign(const gost_signature_t& key, Sign sign, const char* failure)
{
    runtime::gost::engine_t& engine = runtime::gost::engine_impl();
    EVP_PKEY* pkey = key.to_pkey();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md || EVP_DigestSignInit(md, nullptr, engine.digest(), engine.engine(), pkey) != 1) {
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(pkey);
        raise_ssl("unable to init digest sign");
    }
    const int ok = sign(md);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    if (ok <= 0)
        raise_ssl(failure);
}

std::string read_text_file(const lstr_t& path)
{
    std::string text;
    const std::string name(path.ptr ? path.ptr : "", path.size());
    runtime::read_file_to_string(text, name.c_str());
    return text;
}

// "/type=value/type=value..."; a backslash takes the next character.
X509_NAME* parse_subject(const std::string& text, int chtype, bool multi)
{
    if (text.empty() || text[0] != '/')
        raise_gost_cert_exception("Subject does not start with '/'");
    struct element {
        std::string type, value;
        bool joined = false;
    };
    std::vector<element> elements;
    std::size_t i = 1;
    int index = 0;
    bool joined = false;
    while (i < text.size()) {
        element e;
        e.joined = joined;
        // Type up to '='.
        for (;;) {
            if (i >= text.size())
                raise_gost_cert_exception("end of string encountered while processing type of subject name element #%d",
                                          index);
            const char c = text[i];
            if (c == '=') {
                ++i;
                break;
            }
            if (c == '\\') {
                if (++i >= text.size())
                    raise_gost_cert_exception("escape character at end of string");
            }
            e.type.push_back(text[i++]);
        }
        if (i >= text.size())
            raise_gost_cert_exception("end of string encountered while processing type of subject name element #%d",
                                      index);
        joined = false;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '\\') {
                if (++i >= text.size())
                    raise_gost_cert_exception("escape character at end of string");
                e.value.push_back(text[i++]);
                continue;
            }
            if (c == '/') {
                ++i;
                break;
            }
            if (c == '+' && multi) {
                joined = true;
                ++i;
                break;
            }
            e.value.push_back(c);
            ++i;
        }
        elements.push_back(std::move(e));
        ++index;
    }
    X509_NAME* name = X509_NAME_new();
    if (!name)
        raise_gost_cert_exception("unable to create X509 name");
    for (const element& e : elements) {
        const int nid = OBJ_txt2nid(e.type.c_str());
        if (nid == NID_undef || e.value.empty())
            continue;
        if (!X509_NAME_add_entry_by_NID(name, nid, chtype, reinterpret_cast<const unsigned char*>(e.value.data()),
                                        static_cast<int>(e.value.size()), -1, e.joined ? -1 : 0)) {
            X509_NAME_free(name);
            ERR_clear_error();
            raise_gost_cert_exception("unable to set `%s=%s'", e.type.c_str(), e.value.c_str());
        }
    }
    return name;
}

// The subject text, or "/CN=<node name>" when it is empty; null without both.
X509_NAME* subject_name(const std::string& subject)
{
    std::string text = subject;
    if (text.empty()) {
        const std::string node = runtime::uname_text();
        if (node.empty())
            return nullptr;
        text = "/CN=" + node;
    }
    return parse_subject(text, MBSTRING_UTF8, false);
}

X509_EXTENSION* make_uuid_extension(const std::string& id)
{
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value ||
        !ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()))) {
        ASN1_OCTET_STRING_free(value);
        raise_ssl("unable to set private key uuid to ASN1 string");
    }
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, uuid_nid, 0, value);
    ASN1_OCTET_STRING_free(value);
    if (!ext)
        raise_ssl("unable to create UUID X509 extension");
    return ext;
}

void random_serial(X509* cert)
{
    ASN1_INTEGER* serial = X509_get_serialNumber(cert);
    if (!serial)
        raise_ssl("unable to get X509 serial");
    BIGNUM* bn = BN_new();
    if (!bn || !BN_rand(bn, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)) {
        BN_free(bn);
        raise_ssl("unable to generate serial");
    }
    const bool ok = BN_to_ASN1_INTEGER(bn, serial) != nullptr;
    BN_free(bn);
    if (!ok)
        raise_ssl("unable to set X509 serial");
}

void remove_extensions(X509* cert, int nid)
{
    for (int idx = X509_get_ext_by_NID(cert, nid, -1); idx >= 0; idx = X509_get_ext_by_NID(cert, nid, -1))
        X509_EXTENSION_free(X509_delete_ext(cert, idx));
}

struct pkey_ptr {
    EVP_PKEY* p;
    ~pkey_ptr() { EVP_PKEY_free(p); }
};

void set_validity(X509* cert, std::int64_t validity, const char* now_failure, const char* after_failure)
{
    if (!X509_gmtime_adj(X509_getm_notBefore(cert), 0))
        raise_ssl(now_failure);
    const std::int64_t seconds = validity / ticks_per_second;
    if (!X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(seconds / 86400),
                          static_cast<long>(seconds % 86400), nullptr))
        raise_ssl(after_failure);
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
        raise_ssl("unable to set issuer name");
    for (int nid : {NID_key_usage, NID_basic_constraints, NID_authority_key_identifier, NID_ext_key_usage})
        remove_extensions(cert, nid);
    const bool self_signed = X509_cmp(cert, issuer) == 0;
    if (!ssl::add_ext(cert, NID_basic_constraints, self_signed ? "critical,CA:TRUE" : "critical,CA:FALSE", issuer))
        raise_ssl("unable to set basic constraints x509v3 ext");
    if (!ssl::add_ext(cert, NID_key_usage, self_signed ? "critical,cRLSign,keyCertSign" : "critical,digitalSignature",
                      issuer))
        raise_ssl("unable to set key usage x509v3 ext");
    if (eku && *eku && !ssl::add_ext(cert, NID_ext_key_usage, eku, issuer))
        raise_ssl("unable to set extended key usage x509v3 ext");
    if (!ssl::add_ext(cert, NID_authority_key_identifier, "keyid:always", issuer))
        raise_ssl("unable to set AKID x509v3 ext");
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
        raise_ssl("unable to duplicate X509");
}

gost_certificate_t::gost_certificate_t(const gost_certificate_t& other)
{
    if (!other.x509_)
        return;
    x509_ = X509_dup(other.x509_);
    if (!x509_)
        raise_ssl("unable to duplicate X509");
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
        raise_ssl("unable to dup X509");
    return copy;
}

void x509_deleter::operator()(X509* certificate) const noexcept { X509_free(certificate); }

void gost_certificate_t::from_pem(const lstr_t& text)
{
    reset();
    BIO* bio = BIO_new_mem_buf(text.ptr, static_cast<int>(text.size()));
    if (!bio)
        raise_ssl("unable to create membuf BIO");
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert)
        raise_ssl("unable to load X509 structure");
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
        raise_ssl("unable to get X509 serial");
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
        raise_ssl("unable to find UUID X509 extension");
    X509_EXTENSION* ext = X509_get_ext(x509_, idx);
    if (!ext)
        raise_ssl("unable to get UUID X509 extension");
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    if (!value)
        raise_ssl("unable to get UUID from X509 extension");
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
        raise_ssl("null pkey in X509");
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
        raise_ssl("signature validation failed");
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
        raise_ssl("unable to create X509");
    x509_ = cert;
    if (!X509_set_version(cert, 2))
        raise_ssl("unable to set X509 version");
    {
        pkey_ptr pkey{key.to_pkey()};
        if (!X509_set_pubkey(cert, pkey.p))
            raise_ssl("unable to set X509 public key");
    }
    random_serial(cert);
    if (X509_NAME* name = subject_name(subject)) {
        const int ok = X509_set_subject_name(cert, name);
        X509_NAME_free(name);
        if (!ok)
            raise_ssl("unable to set X509 subject name");
    }
    X509_EXTENSION* ext = make_uuid_extension(key.identifier());
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok)
        raise_ssl("unable to add X509 extension");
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
            raise_ssl("unable to set X509 public key");
    }
    random_serial(x509_);
    int days = 0, seconds = 0;
    if (!ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x509_), X509_get0_notAfter(x509_)))
        raise_ssl("unable to get X509 validity period");
    if (!X509_gmtime_adj(X509_getm_notBefore(x509_), 0))
        raise_ssl("unable to adjust X509 notBefore gmtime");
    if (!X509_time_adj_ex(X509_getm_notAfter(x509_), days, seconds, nullptr))
        raise_ssl("unable to adjust X509 notAfter gmtime");
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value ||
        !ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(key.identifier().data()),
                               static_cast<int>(key.identifier().size()))) {
        ASN1_OCTET_STRING_free(value);
        raise_ssl("unable to set private key uuid to ASN1 string");
    }
    const int idx = X509_get_ext_by_NID(x509_, uuid_nid, -1);
    X509_EXTENSION* ext = idx >= 0 ? X509_get_ext(x509_, idx) : nullptr;
    if (!ext) {
        ASN1_OCTET_STRING_free(value);
        raise_ssl(idx < 0 ? "unable to find UUID X509 extension" : "unable to get UUID X509 extension");
    }
    const int ok = X509_EXTENSION_set_data(ext, value);
    ASN1_OCTET_STRING_free(value);
    if (!ok)
        raise_ssl("unable to set UUID X509 extension data");
    remove_extensions(x509_, NID_subject_key_identifier);
    remove_extensions(x509_, NID_authority_key_identifier);
    util::generate_SKID(x509_);
    if (!ssl::add_ext(x509_, NID_authority_key_identifier, "keyid:always", x509_))
        raise_ssl("unable to set AKID x509v3 ext");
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
        raise_ssl("unable to create X509");
    x509_ = cert;
    if (!X509_set_version(cert, 2))
        raise_ssl("unable to set X509 version");
    X509_REQ* req = request.x509_req();
    struct req_holder {
        X509_REQ* r;
        ~req_holder() { X509_REQ_free(r); }
    } hold{req};
    random_serial(cert);
    if (!X509_set_subject_name(cert, X509_REQ_get_subject_name(req)))
        raise_ssl("unable to set X509 subject name");
    if (!X509_set_issuer_name(cert, X509_get_subject_name(ca.x509_)))
        raise_ssl("unable to set issuer name");
    if (!X509_set_pubkey(cert, X509_REQ_get0_pubkey(req)))
        raise_ssl("unable to set X509 public key");
    set_validity(cert, validity, "unable to adjust X509 gmtime", "unable to adjust X509 time");
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
    if (extensions) {
        for (int i = sk_X509_EXTENSION_num(extensions) - 1; i >= 0; --i) {
            if (!X509_add_ext(cert, sk_X509_EXTENSION_value(extensions, i), -1)) {
                sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
                raise_ssl("unable to add X509 extension from request");
            }
        }
        sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    }
    if (!ssl::add_ext(cert, NID_basic_constraints, "critical,CA:FALSE", ca.x509_))
        raise_ssl("unable to set basic constraints x509v3 ext");
    if (!ssl::add_ext(cert, NID_key_usage, "critical,digitalSignature", ca.x509_))
        raise_ssl("unable to set key usage x509v3 ext");
    if (eku && *eku && !ssl::add_ext(cert, NID_ext_key_usage, eku, ca.x509_))
        raise_ssl("unable to set extended key usage x509v3 ext");
    if (!ssl::add_ext(cert, NID_authority_key_identifier, "keyid:always", ca.x509_))
        raise_ssl("unable to set AKID x509v3 ext");
    digest_sign_x509(cert, ca_key);
}

// ---- requests -------------------------------------------------------------------------

namespace {

void check_request(X509_REQ* req)
{
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    check_pkey(key, "null pkey in X509_REQ");
    const int rc = X509_REQ_verify_ex(req, key, nullptr, nullptr);
    const auto log =
        runtime::logging::is_enabled(runtime::logging::subsystems::gost_x509, runtime::logging::levels::debug3);
    if (rc <= 0) {
        ERR_clear_error();
        if (log) {
            if (rc == 0)
                runtime::logging::print(log, "Signature check fails");
            else
                runtime::logging::print(
                    log, "Signature could not be checked at all because it was invalid or some other error occurred");
        }
        raise_gost_cert_exception("invalid signature of sertificate sign request");
    }
    if (log)
        runtime::logging::print(log, "Certificate sign request signed correct");
}

} // namespace

gost_cert_req_t::gost_cert_req_t(const X509_REQ* request)
{
    if (!request)
        return;
    X509_REQ* copy = X509_REQ_dup(request);
    if (!copy)
        raise_ssl("unable to duplicate X509_REQ");
    try {
        check_request(copy);
    } catch (...) {
        X509_REQ_free(copy);
        throw;
    }
    req_ = copy;
}

gost_cert_req_t::gost_cert_req_t(gost_cert_req_t&& other) noexcept : req_(other.req_) { other.req_ = nullptr; }

gost_cert_req_t& gost_cert_req_t::operator=(gost_cert_req_t&& other) noexcept
{
    if (this != &other) {
        X509_REQ_free(req_);
        req_ = other.req_;
        other.req_ = nullptr;
    }
    return *this;
}

gost_cert_req_t::~gost_cert_req_t() { X509_REQ_free(req_); }

void gost_cert_req_t::from_pem(const lstr_t& text)
{
    X509_REQ_free(req_);
    req_ = nullptr;
    BIO* bio = BIO_new_mem_buf(text.ptr, static_cast<int>(text.size()));
    if (!bio)
        raise_ssl("unable to create membuf BIO");
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!req)
        raise_ssl("unable to load X509_REQ structure");
    try {
        check_request(req);
    } catch (...) {
        X509_REQ_free(req);
        throw;
    }
    req_ = req;
}

void gost_cert_req_t::load_pem_file(const lstr_t& path)
{
    X509_REQ_free(req_);
    req_ = nullptr;
    const std::string text = read_text_file(path);
    from_pem(lstr_t(text));
}

void gost_cert_req_t::create(const gost_signature_t& key, const std::string& subject)
{
    X509_REQ_free(req_);
    req_ = X509_REQ_new();
    if (!req_)
        raise_ssl("unable to create X509_REQ");
    if (!X509_REQ_set_version(req_, 0))
        raise_ssl("unable to set X509_REQ version");
    {
        pkey_ptr pkey{key.to_pkey()};
        if (!X509_REQ_set_pubkey(req_, pkey.p))
            raise_ssl("unable to set X509_REQ public key");
    }
    if (X509_NAME* name = subject_name(subject)) {
        const int ok = X509_REQ_set_subject_name(req_, name);
        X509_NAME_free(name);
        if (!ok)
            raise_ssl("unable to set X509_REQ subject name");
    }
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    if (!extensions)
        assertion("stack_ext");
    struct stack_holder {
        STACK_OF(X509_EXTENSION) * s;
        ~stack_holder() { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
    } hold{extensions};
    sk_X509_EXTENSION_push(extensions, make_uuid_extension(key.identifier()));
    X509V3_CTX context;
    X509V3_set_ctx(&context, nullptr, nullptr, req_, nullptr, 0);
    X509_EXTENSION* skid = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_key_identifier, "hash");
    if (!skid || !sk_X509_EXTENSION_push(extensions, skid)) {
        X509_EXTENSION_free(skid);
        raise_ssl("unable to add X509 extension");
    }
    if (!X509_REQ_add_extensions(req_, extensions))
        raise_ssl("unable to add X509 extension");
    X509_REQ* req = req_;
    digest_sign(
        key, [req](EVP_MD_CTX* md) { return X509_REQ_sign_ctx(req, md); }, "unable to sign X509_REQ");
}

std::string gost_cert_req_t::to_pem() const
{
    return req_ ? pem_text(req_, PEM_write_bio_X509_REQ, "unable to write X509_REQ") : std::string();
}

void gost_cert_req_t::save_pem(const lstr_t& path) const
{
    const std::string text = to_pem();
    runtime::file::write_file(path, lstr_t(text), 0);
}

std::string gost_cert_req_t::print() const { return dump_text(req_, X509_REQ_print); }

X509_REQ* gost_cert_req_t::x509_req() const
{
    if (!req_)
        return nullptr;
    unsigned char* der = nullptr;
    const int n = i2d_X509_REQ(req_, &der);
    if (n <= 0)
        raise_ssl("unable to dup X509 because of failed i2d");
    const unsigned char* p = der;
    X509_REQ* copy = d2i_X509_REQ(nullptr, &p, n);
    OPENSSL_free(der);
    if (!copy)
        raise_ssl("unable to dup X509 because of failed d2i");
    return copy;
}

// ---- subject key identifier ----------------------------------------------------------------

void util::generate_SKID(X509* cert)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (!serial)
        raise_ssl("unable to get X509 serial");
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!bn)
        raise_ssl("unable to convert serial to bignum");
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
        raise_ssl("unable to get X509 serial binary");
    }
    BN_free(bn);
    bytes.append(reinterpret_cast<const char*>(md5.raw_digest()), md5.digest_length());
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value ||
        !ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()))) {
        ASN1_OCTET_STRING_free(value);
        raise_ssl("unable to set serial number to ASN1 string");
    }
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_key_identifier, 0, value);
    ASN1_OCTET_STRING_free(value);
    if (!ext)
        raise_ssl("unable to create UUID X509 extension");
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok)
        raise_ssl("unable to add X509 extension");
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
