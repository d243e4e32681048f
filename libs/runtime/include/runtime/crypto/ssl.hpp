// The runtime's OpenSSL glue: error texts, deleters of owned OpenSSL objects,
// random numbers and the seeding of the generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct asn1_object_st ASN1_OBJECT;
typedef struct asn1_string_st ASN1_STRING;
typedef struct asn1_string_st ASN1_INTEGER;
typedef struct asn1_string_st ASN1_ENUMERATED;
typedef struct bignum_st BIGNUM;
typedef struct bio_st BIO;
typedef struct ec_key_st EC_KEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
typedef struct x509_st X509;
typedef struct X509_extension_st X509_EXTENSION;
typedef struct X509_name_st X509_NAME;
typedef struct X509_req_st X509_REQ;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_mac_st EVP_MAC;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;
typedef struct ossl_decoder_ctx_st OSSL_DECODER_CTX;

namespace runtime::ssl {

// Fills the buffer from OpenSSL's generator (each thread seeds it once with a
// stamp and bytes of /dev/urandom); true only when OpenSSL reports success.
bool random_bytes(void* buffer, std::size_t count) noexcept;

// Four random bytes as an unsigned 32-bit value; a failed draw is not reported.
std::uint32_t random_u32() noexcept;

// One random byte; 0 when the draw fails.
unsigned char random_byte() noexcept;

// Mix caller data, the long stamp, or the long stamp followed by caller data
// into the generator.
void seed(const void* data, std::size_t length) noexcept;
void seed_stamp() noexcept;
void seed_with_stamp(const void* data, std::size_t length) noexcept;
// Whether OpenSSL reports its generator seeded.
bool rand_ready() noexcept;
// Charges one seeding call to the seeding counters.
void seed_probe() noexcept;

// The 32-byte long stamp: clock_ns, now, mix64(thread CPU), mix64(process CPU).
struct stamp {
    std::uint64_t values[4];
    stamp() noexcept;
};

// x ^ x<<7 ^ x<<17 ^ x<<21 ^ x<<27.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept { return x ^ (x << 7) ^ (x << 17) ^ (x << 21) ^ (x << 27); }

// Replaces `out` with the texts of the calling thread's OpenSSL error queue,
// one per queued error, joined by " because of ", and empties the queue;
// "unknown error" when the queue is empty.  Returns `out`.
std::string& error_text(std::string& out);
std::string error_text();
// The text of one packed OpenSSL error code.
std::string error_code_text(unsigned long code);

// Adds a configuration-style X.509v3 extension to a certificate, with the
// issuer (or the certificate itself) as context; false on any failure.
bool add_ext(X509* certificate, int nid, const char* value, X509* issuer = nullptr) noexcept;

// Deleters of owned OpenSSL objects.
void crypto_free(void* p) noexcept;
void asn1_object_free(ASN1_OBJECT* p) noexcept;
void asn1_string_free(ASN1_STRING* p) noexcept;
void asn1_integer_free(ASN1_INTEGER* p) noexcept;
void asn1_enumerated_free(ASN1_ENUMERATED* p) noexcept;
void bn_free(BIGNUM* p) noexcept;
void bio_free(BIO* p) noexcept;
void ec_key_free(EC_KEY* p) noexcept;
void md_ctx_free(EVP_MD_CTX* p) noexcept;
void pkey_free(EVP_PKEY* p) noexcept;
void pkey_ctx_free(EVP_PKEY_CTX* p) noexcept;
void x509_free(X509* p) noexcept;
void x509_extension_free(X509_EXTENSION* p) noexcept;
void x509_name_free(X509_NAME* p) noexcept;
void x509_req_free(X509_REQ* p) noexcept;
void evp_cipher_ctx_free(EVP_CIPHER_CTX* p) noexcept;
void evp_md_free(EVP_MD* p) noexcept;
void evp_cipher_free(EVP_CIPHER* p) noexcept;
void evp_mac_free(EVP_MAC* p) noexcept;
void evp_mac_ctx_free(EVP_MAC_CTX* p) noexcept;
void decoder_ctx_free(OSSL_DECODER_CTX* p) noexcept;

// Runs the cryptography's share of the runtime start-up once: big-number
// modulus, GOST engine, strbuf BIO method, curve constants and the private
// key UUID extension object, in that order.  Called at load time; safe to
// call again.
void crypto_startup();

} // namespace runtime::ssl
