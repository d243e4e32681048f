// The OpenSSL steps shared by the key, certificate and request sources.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "openssl_support.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <vector>

#include "runtime/crypto/crypto_util.hpp"
#include "runtime/crypto/x509.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"

namespace runtime::security::detail {

using exceptions_namespace::raise_gost_cert_exception;
using exceptions_namespace::raise_gost_key_exception;

// Holds the OpenSSL steps that key, certificate and request code have in common. The raise helpers
// turn OpenSSL's error queue into a key or certificate exception, and the functions below report
// through them. The word helpers move 256-bit numbers between word arrays, byte strings and big
// numbers. The rest checks public keys and builds subject names, octet strings and extensions,
// which the caller then owns and must free.
void raise_key_ssl(const char* what)
{
    const std::string why = ssl::error_text();
    raise_gost_key_exception("%s because of %s", what, why.c_str());
}

void raise_cert_ssl(const char* what)
{
    // Reading the reason empties OpenSSL's error queue, so a second report of the same failure
    // would say "unknown error".
    const std::string why = ssl::error_text();
    raise_gost_cert_exception("%s because of %s", what, why.c_str());
}

void assertion(const char* what) { exceptions_namespace::raise_BUG_exception("assertion failed: %s", what); }

// ---- words ---------------------------------------------------------------------------------

using crypto::get_be32;
using crypto::put_be32;
using crypto::put_le32;

// With w[0] = 1 and the rest zero, the last round writes w[0] at out + 28, so out[31] is 1 and the
// other bytes are 0.
void words_to_be(const std::uint32_t w[8], unsigned char out[32])
{
    for (int i = 0; i < 8; ++i)
        put_be32(out + 4 * i, w[7 - i]);
}

// The exact inverse of words_to_be(): the last four bytes become w[0].
void words_from_be(const unsigned char in[32], std::uint32_t w[8])
{
    for (int i = 0; i < 8; ++i)
        w[7 - i] = get_be32(in + 4 * i);
}

// Here w[0] = 1 puts the 1 in out[0], the opposite end from words_to_be().
void words_to_le(const std::uint32_t w[8], unsigned char out[32])
{
    for (int i = 0; i < 8; ++i)
        put_le32(out + 4 * i, w[i]);
}

// The caller owns the result and must free it.
BIGNUM* words_to_bn(const std::uint32_t w[8])
{
    unsigned char bytes[32];
    words_to_be(w, bytes);
    BIGNUM* bn = BN_bin2bn(bytes, 32, nullptr);
    // The words may be a private key, so the stack copy is wiped, and before the null check so
    // that the failing path wipes it too.
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!bn)
        raise_key_ssl("unable to create bignum instance");
    return bn;
}

void bn_to_words(const BIGNUM* bn, std::uint32_t w[8])
{
    // Checked first because BN_bn2binpad fails on a longer number and would leave the buffer
    // unfilled. Shorter ones are padded with leading zeros: the value 5 gives w[0] = 5 and zeros
    // above it.
    if (BN_num_bytes(bn) > 32)
        raise_gost_key_exception("too long bignum");
    unsigned char bytes[32];
    BN_bn2binpad(bn, bytes, 32);
    words_from_be(bytes, w);
    OPENSSL_cleanse(bytes, sizeof bytes);
}

// ---- certificates and requests -------------------------------------------------------------

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into the BIO's own memory and the text has no terminating zero. It is
    // copied by length, and that must happen before the BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string read_text_file(const lstr_t& path)
{
    std::string text;
    const std::string name(path.ptr ? path.ptr : "", path.size());
    runtime::read_file_to_string(text, name.c_str());
    return text;
}

void check_pkey(EVP_PKEY* pkey, const char* missing)
{
    // A null key usually follows a failed OpenSSL call, so the report adds the reason still
    // waiting in the error queue.
    if (!pkey)
        raise_cert_ssl(missing);
    const int type = EVP_PKEY_get_base_id(pkey);
    if (type != NID_id_GostR3410_2001) {
        const char* name = OBJ_nid2sn(type);
        raise_gost_cert_exception("unable to use certificate with pkey type %s", name ? name : "UNDEF");
    }
    // The key and its group are borrowed from pkey and must not be freed here.
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
    const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
    if (!group)
        raise_cert_ssl("empty GOST3410 ex data");
    const int paramset = EC_GROUP_get_curve_name(group);
    // One parameter set is accepted. Another GOST 2001 set is refused by name, or as "UNDEF" when
    // OpenSSL knows no name for it.
    if (paramset != NID_id_GostR3410_2001_CryptoPro_A_ParamSet) {
        const char* name = OBJ_nid2sn(paramset);
        raise_gost_cert_exception("invalid GOST3410-2001 hash paramset %s", name ? name : "UNDEF");
    }
}

namespace {

// "/type=value/type=value..."; a backslash takes the next character.
X509_NAME* parse_subject(const std::string& text, int chtype, bool multi)
{
    if (text.empty() || text[0] != '/')
        raise_gost_cert_exception("Subject does not start with '/'");
    struct element {
        std::string type, value;
        // True when the value before this one ended in '+', which puts both in the same relative
        // name.
        bool joined = false;
    };
    std::vector<element> elements;
    std::size_t i = 1;
    int index = 0;
    bool joined = false;
    // "/CN=a\/b/O=c" becomes CN with "a/b" and O with "c". A lone "/" yields no elements and so an
    // empty name, and a slash at the very end is accepted.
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
        // A text that stops right after '=' is refused, so "/CN=" raises, while "/CN=/O=x" passes
        // with an empty CN that is left out below.
        if (i >= text.size())
            raise_gost_cert_exception("end of string encountered while processing type of subject name element #%d",
                                      index);
        // Cleared after this element has taken its flag. The loop below sets it again for the next
        // one when it stops at '+'.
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
        // Types OpenSSL does not know and empty values are dropped without an error.
        if (nid == NID_undef || e.value.empty())
            continue;
        // The first -1 appends at the end. The last argument is 0 to open a new relative name or
        // -1 to join the one before.
        if (!X509_NAME_add_entry_by_NID(name, nid, chtype, reinterpret_cast<const unsigned char*>(e.value.data()),
                                        static_cast<int>(e.value.size()), -1, e.joined ? -1 : 0)) {
            X509_NAME_free(name);
            // The message below carries no OpenSSL reason, so the queue is emptied to keep this
            // failure out of a later, unrelated report.
            ERR_clear_error();
            raise_gost_cert_exception("unable to set `%s=%s'", e.type.c_str(), e.value.c_str());
        }
    }
    return name;
}

} // namespace

X509_NAME* subject_name(const std::string& subject)
{
    std::string text = subject;
    if (text.empty()) {
        const std::string node = runtime::uname_text();
        if (node.empty())
            return nullptr;
        text = "/CN=" + node;
    }
    // Multi-value parsing is off, so '+' is an ordinary character: "/CN=a+b" is a single value.
    // Values are read as UTF-8.
    return parse_subject(text, MBSTRING_UTF8, false);
}

ASN1_OCTET_STRING* octet_string(const std::string& bytes, const char* failure)
{
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (!value ||
        !ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()))) {
        // Also reached when the allocation failed, as freeing null is allowed.
        ASN1_OCTET_STRING_free(value);
        raise_cert_ssl(failure);
    }
    return value;
}

X509_EXTENSION* make_uuid_extension(const std::string& id)
{
    ASN1_OCTET_STRING* value = octet_string(id, "unable to set private key uuid to ASN1 string");
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, private_key_uuid_nid(), 0, value);
    // The extension holds its own copy of the bytes, so ours is freed whether or not the creation
    // worked. The 0 above marks the extension as not critical.
    ASN1_OCTET_STRING_free(value);
    if (!ext)
        raise_cert_ssl("unable to create UUID X509 extension");
    return ext;
}

} // namespace runtime::security::detail
