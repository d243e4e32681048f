// OpenSSL glue of the runtime: random numbers and their seeding, error-queue
// texts, deleters, X.509v3 extensions and the cryptography's start-up.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/crypto/big.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/time/clock.hpp"

namespace runtime::gost {
// Feeds and reads OpenSSL's random generator, turns its error queue into text, adds certificate
// extensions, supplies deleters and runs the start-up steps. Drawing and seeding first pass
// through a per-thread step that mixes in process, thread and clock values and system randomness.
// A probe around each operation charges its CPU time to the seeding or drawing counters. The
// functions declared here are start-up steps that crypto_startup() runs once, in a fixed order,
// while the program loads.
void engine_instance();
}
namespace runtime::security {
void gost_curve_setup();
void register_private_key_uuid_object();
namespace base64 {
void strbuf_bio();
}
} // namespace runtime::security

namespace runtime::ssl {

namespace {

// Profiling counters of seeding and drawing (time in ticks, calls).
std::uint64_t seed_time = 0, seed_calls = 0;
std::uint64_t draw_time = 0, draw_calls = 0;

// Each thread has its own flag, so testing and setting it needs no lock.
thread_local bool thread_seeded = false;

// Mixes a stamp of this process and thread, then up to 256 bytes of
// /dev/urandom, into the generator; once per thread.
void seed_thread() noexcept
{
    if (thread_seeded)
        return;
    cpu_time_probe_t probe(&seed_time);
    if (probe.armed)
        atomic_inc(seed_calls);
    const std::uint32_t stamp[4] = {static_cast<std::uint32_t>(mix64(utilities::sysids::pid())),
                                    static_cast<std::uint32_t>(mix64(utilities::sysids::tid())),
                                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(runtime::now())),
                                    static_cast<std::uint32_t>(seed_calls)};
    // RAND_seed adds to the generator's state and does not replace it, so the order and number of
    // these calls do not undo earlier seeding.
    RAND_seed(stamp, sizeof stamp);
    // O_CLOEXEC keeps the descriptor out of a program that another thread may start at this
    // moment. If the open fails, the step is skipped, since OpenSSL also seeds itself from the
    // system.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        unsigned char bytes[256];
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        ::close(fd);
        // A read may return fewer bytes than asked, and just those are passed on. The rest of the
        // buffer is uninitialised.
        if (n > 0)
            RAND_seed(bytes, static_cast<int>(n));
    }
    // Set even if /dev/urandom gave nothing, so a thread goes through this once and does not retry
    // on every draw.
    thread_seeded = true;
    cpu_time_scope_end(probe);
}

void mix_in(const void* data, std::size_t length) noexcept
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        // RAND_seed takes an int count, so long input goes in pieces of at most 2^30 bytes: 2.5
        // GiB takes two full pieces and one of 2^29.
        const int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        RAND_seed(p, chunk);
        p += chunk;
        length -= static_cast<std::size_t>(chunk);
    }
}

} // namespace

stamp::stamp() noexcept
{
    values[0] = static_cast<std::uint64_t>(runtime::clock_ns());
    values[1] = static_cast<std::uint64_t>(runtime::now());
    values[2] = mix64(static_cast<std::uint64_t>(runtime::thread_cpu_time()));
    values[3] = mix64(static_cast<std::uint64_t>(runtime::process_cpu_time()));
}

// On false the buffer may be filled in part or not at all, so its content must not be used. A
// count of zero succeeds without drawing.
bool random_bytes(void* buffer, std::size_t count) noexcept
{
    seed_thread();
    cpu_time_probe_t probe(&draw_time);
    if (probe.armed)
        atomic_inc(draw_calls);
    bool ok = true;
    auto* p = static_cast<unsigned char*>(buffer);
    // RAND_bytes takes an int count.
    while (count > 0) {
        const int chunk = count > (1u << 30) ? (1 << 30) : static_cast<int>(count);
        if (RAND_bytes(p, chunk) != 1) {
            ok = false;
            // Leaves the loop and does not return, so that the probe below is still ended.
            break;
        }
        p += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
    cpu_time_scope_end(probe);
    return ok;
}

std::uint32_t random_u32() noexcept
{
    std::uint32_t value = 0;
    random_bytes(&value, sizeof value);
    return value;
}

unsigned char random_byte() noexcept
{
    unsigned char value = 0;
    if (!random_bytes(&value, 1))
        return 0;
    return value;
}

void seed(const void* data, std::size_t length) noexcept
{
    // Comes before the probe starts. The thread's first seeding has a probe on the same counter,
    // and nesting the two would charge its time twice.
    seed_thread();
    cpu_time_probe_t probe(&seed_time);
    if (probe.armed)
        atomic_inc(seed_calls);
    mix_in(data, length);
    cpu_time_scope_end(probe);
}

void seed_stamp() noexcept
{
    const stamp s;
    seed(s.values, sizeof s.values);
}

// Mixes the stamp and the caller's data under one probe, so profiling sees one call where
// seed_stamp() followed by seed() would make two.
void seed_with_stamp(const void* data, std::size_t length) noexcept
{
    seed_thread();
    cpu_time_probe_t probe(&seed_time);
    if (probe.armed)
        atomic_inc(seed_calls);
    const stamp s;
    mix_in(s.values, sizeof s.values);
    mix_in(data, length);
    cpu_time_scope_end(probe);
}

// Seeds this thread first, so the answer describes the generator as a following draw would find
// it.
bool rand_ready() noexcept
{
    seed_thread();
    return RAND_status() == 1;
}

// Adds nothing to the generator. It records one seeding call and the small cost of the probe
// itself.
void seed_probe() noexcept
{
    cpu_time_probe_t probe(&seed_time);
    if (probe.armed)
        atomic_inc(seed_calls);
    cpu_time_scope_end(probe);
}

// Gives texts such as "bad decrypt (error 0x1c800064 (Provider routines))".
std::string error_code_text(unsigned long code)
{
    std::string out;
    const char* reason = ERR_reason_error_string(code);
    out.append(reason && *reason ? reason : "unknown error");
    // The longest result is 10 characters, 16 hex digits of a 64-bit code, 2 more characters and
    // the zero: 29 bytes.
    char number[32];
    std::snprintf(number, sizeof number, " (error 0x%08lx (", code);
    out.append(number);
    const char* library = ERR_lib_error_string(code);
    out.append(library && *library ? library : "unknown-lib");
    out.append("))");
    return out;
}

std::string& error_text(std::string& out)
{
    out.clear();
    bool first = true;
    // ERR_get_error removes the oldest entry on each call, so the text runs from the first failure
    // to the last: "A because of B" when A was queued before B. The queue is thread-local, so call
    // this on the thread where the failure happened.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        if (!first)
            out.append(" because of ");
        first = false;
        out.append(error_code_text(code));
    }
    ERR_clear_error();
    // Callers put this text after "because of", so it must not be empty even when OpenSSL queued
    // nothing.
    if (out.empty())
        out.assign("unknown error");
    return out;
}

std::string error_text()
{
    std::string out;
    error_text(out);
    return out;
}

// A null issuer means a self-signed certificate, which then serves as its own issuer for
// extensions that refer to one.
bool add_ext(X509* certificate, int nid, const char* value, X509* issuer) noexcept
{
    if (!certificate || !value)
        return false;
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool ok = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so ours is freed whether or not it was added. On failure the
    // reason stays queued for error_text().
    X509_EXTENSION_free(extension);
    return ok;
}

// OPENSSL_free is a macro with no address to pass as a deleter, hence a real function.
void crypto_free(void* p) noexcept { OPENSSL_free(p); }
void asn1_object_free(ASN1_OBJECT* p) noexcept { ASN1_OBJECT_free(p); }
void asn1_string_free(ASN1_STRING* p) noexcept { ASN1_STRING_free(p); }
void asn1_integer_free(ASN1_INTEGER* p) noexcept { ASN1_INTEGER_free(p); }
void asn1_enumerated_free(ASN1_ENUMERATED* p) noexcept { ASN1_ENUMERATED_free(p); }
// Frees without wiping. Secret numbers belong in a holder that uses BN_clear_free.
void bn_free(BIGNUM* p) noexcept { BN_free(p); }
// Frees a whole chain of BIOs, where BIO_free would release just the first.
void bio_free(BIO* p) noexcept { BIO_free_all(p); }
void ec_key_free(EC_KEY* p) noexcept { EC_KEY_free(p); }
void md_ctx_free(EVP_MD_CTX* p) noexcept { EVP_MD_CTX_free(p); }
void pkey_free(EVP_PKEY* p) noexcept { EVP_PKEY_free(p); }
void pkey_ctx_free(EVP_PKEY_CTX* p) noexcept { EVP_PKEY_CTX_free(p); }
void x509_free(X509* p) noexcept { X509_free(p); }
void x509_extension_free(X509_EXTENSION* p) noexcept { X509_EXTENSION_free(p); }
void x509_name_free(X509_NAME* p) noexcept { X509_NAME_free(p); }
void x509_req_free(X509_REQ* p) noexcept { X509_REQ_free(p); }
void evp_cipher_ctx_free(EVP_CIPHER_CTX* p) noexcept { EVP_CIPHER_CTX_free(p); }
void evp_md_free(EVP_MD* p) noexcept { EVP_MD_free(p); }
void evp_cipher_free(EVP_CIPHER* p) noexcept { EVP_CIPHER_free(p); }
void evp_mac_free(EVP_MAC* p) noexcept { EVP_MAC_free(p); }
void evp_mac_ctx_free(EVP_MAC_CTX* p) noexcept { EVP_MAC_CTX_free(p); }
void decoder_ctx_free(OSSL_DECODER_CTX* p) noexcept { OSSL_DECODER_CTX_free(p); }

void crypto_startup()
{
    static std::once_flag once;
    // Later calls do nothing, and threads arriving during the first wait until it ends. If a step
    // throws, the flag stays unset and the next call runs the steps again from the top, so a step
    // must bear being repeated.
    std::call_once(once, [] {
        runtime::big::setup_modulus();
        runtime::gost::engine_instance();
        runtime::security::base64::strbuf_bio();
        runtime::security::gost_curve_setup();
        runtime::security::register_private_key_uuid_object();
    });
}

namespace {
// The cryptography is ready before main runs.
__attribute__((constructor)) void crypto_startup_at_load() { crypto_startup(); }
} // namespace

} // namespace runtime::ssl
