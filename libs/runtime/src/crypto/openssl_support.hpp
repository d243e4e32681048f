// The OpenSSL steps that the key, certificate and request sources share:
// error reports with OpenSSL's reason, 256-bit words to and from big numbers,
// key checks, PEM texts and GOST signing.  Private to the runtime.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime::security::detail {

// "<what> because of <OpenSSL's reason>" as a key or a certificate exception.
[[noreturn]] void raise_key_ssl(const char* what);
[[noreturn]] void raise_cert_ssl(const char* what);
[[noreturn]] void assertion(const char* what);

// 256-bit numbers as eight 32-bit words, word 0 the least significant.
// Big-endian bytes: word 7 first, each word big-endian.
void words_to_be(const std::uint32_t w[8], unsigned char out[32]);
void words_from_be(const unsigned char in[32], std::uint32_t w[8]);
// Little-endian storage order: word 0 first, each word little-endian.
void words_to_le(const std::uint32_t w[8], unsigned char out[32]);
// A new big number of the words; raises a key exception when none is made.
BIGNUM* words_to_bn(const std::uint32_t w[8]);
// Raises a key exception for numbers over 32 bytes.
void bn_to_words(const BIGNUM* bn, std::uint32_t w[8]);

// A big number cleared and freed at scope end.
struct bn_holder {
    BIGNUM* bn = nullptr;
    ~bn_holder() { BN_clear_free(bn); }
};

// A key freed at scope end.
struct pkey_ptr {
    EVP_PKEY* p;
    ~pkey_ptr() { EVP_PKEY_free(p); }
};

// The whole text of a file.
std::string read_text_file(const lstr_t& path);

// Key check for certificates and requests: GOST R 34.10-2001 on the system's
// parameter set; `missing` is the report when there is no key at all.
void check_pkey(EVP_PKEY* pkey, const char* missing);

// The subject text ("/type=value/..."), or "/CN=<node name>" when it is
// empty; null without both.
X509_NAME* subject_name(const std::string& subject);

// A new octet string of the bytes; `failure` is the report when none is made.
ASN1_OCTET_STRING* octet_string(const std::string& bytes, const char* failure);

// The extension that names the private key's UUID.
X509_EXTENSION* make_uuid_extension(const std::string& id);

std::string bio_text(BIO* bio);

// PEM text of an object through its writer.
template <typename T, typename U> std::string pem_text(T* object, int (*writer)(BIO*, U*), const char* failure)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        raise_cert_ssl("unable to create mem BIO");
    if (!writer(bio, object)) {
        BIO_free(bio);
        raise_cert_ssl(failure);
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
        raise_cert_ssl("unable to init digest sign");
    }
    const int ok = sign(md);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    if (ok <= 0)
        raise_cert_ssl(failure);
}

} // namespace runtime::security::detail
