// GOST X.509 certificates and certificate signing requests: holders that
// accept only keys of the system's parameter set, PEM text, the private-key
// UUID extension, making, issuing and re-keying, and the checks of the TLS
// layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/text/lstr.hpp"

typedef struct x509_st X509;
typedef struct X509_req_st X509_REQ;

namespace runtime::security {

class gost_signature_t;
class gost_cert_req_t;

// Registers the private-key UUID extension object (start-up).
void register_private_key_uuid_object();
// Its numeric identifier.
int private_key_uuid_nid() noexcept;

class gost_certificate_t {
public:
    gost_certificate_t() = default;
    // Checks and duplicates the certificate (not owned); empty for null.
    explicit gost_certificate_t(const X509* certificate);
    gost_certificate_t(const gost_certificate_t& other);
    gost_certificate_t(gost_certificate_t&& other) noexcept;
    gost_certificate_t& operator=(const gost_certificate_t& other);
    gost_certificate_t& operator=(gost_certificate_t&& other) noexcept;
    ~gost_certificate_t();

    void from_pem(const lstr_t& text);
    void load_pem_file(const lstr_t& path);
    std::string to_pem() const;
    void save_pem(const lstr_t& path) const;
    std::string print() const;

    std::string serial_text() const;
    std::string subject_text() const;
    std::string issuer_text() const;
    // 10-ns ticks since 0001-01-01; an absent time reads as INT64_MAX.
    std::int64_t not_before() const;
    std::int64_t not_after() const;
    // The private-key UUID; empty for an empty holder.
    std::string uuid() const;

    bool matches(const gost_signature_t& key) const;
    bool verify_ext_key_usage(int nid) const;
    bool verify_ext_key_usage(const char* short_name) const;
    bool verify_signed_by(const gost_certificate_t& ca) const;

    // Making: an unsigned certificate of the key and subject; signing by an
    // issuer (possibly itself); re-keying a self-signed one; issuing from a
    // request.  Validity in 10-ns ticks; eku may be null.
    void create(const gost_signature_t& key, const std::string& subject);
    void sign(const gost_certificate_t& issuer, const gost_signature_t& issuer_key, const char* eku,
              std::int64_t validity);
    void rekey(const gost_signature_t& key);
    void issue(const gost_cert_req_t& request, const gost_certificate_t& ca, const gost_signature_t& ca_key,
               const char* eku, std::int64_t validity);

    X509* x509() const noexcept { return x509_; }
    bool empty() const noexcept { return x509_ == nullptr; }
    void reset() noexcept;

    friend bool operator<(const gost_certificate_t& a, const gost_certificate_t& b) noexcept;
    friend bool operator==(const gost_certificate_t& a, const gost_certificate_t& b) noexcept;

private:
    X509* x509_ = nullptr;
};

// A duplicate of the held certificate (owned by the caller; null if empty).
X509* x509_dup(const gost_certificate_t& holder);

// An owned X509, released with X509_free.
struct x509_deleter {
    void operator()(X509* certificate) const noexcept;
};
using x509_ptr = std::unique_ptr<X509, x509_deleter>;

// The order of certificate sets: the same object is not less, an empty pointer
// (or a holder without a certificate) comes first, otherwise X509_cmp decides.
struct x509_ptr_cmp {
    bool operator()(const std::shared_ptr<gost_certificate_t>& a,
                    const std::shared_ptr<gost_certificate_t>& b) const noexcept;
};

class gost_cert_req_t {
public:
    gost_cert_req_t() = default;
    explicit gost_cert_req_t(const X509_REQ* request);
    gost_cert_req_t(gost_cert_req_t&& other) noexcept;
    gost_cert_req_t& operator=(gost_cert_req_t&& other) noexcept;
    gost_cert_req_t(const gost_cert_req_t&) = delete;
    gost_cert_req_t& operator=(const gost_cert_req_t&) = delete;
    ~gost_cert_req_t();

    void from_pem(const lstr_t& text);
    void load_pem_file(const lstr_t& path);
    void create(const gost_signature_t& key, const std::string& subject);
    std::string to_pem() const;
    void save_pem(const lstr_t& path) const;
    std::string print() const;
    // A new request (DER round trip), owned by the caller; null if empty.
    X509_REQ* x509_req() const;
    X509_REQ* get() const noexcept { return req_; }
    bool empty() const noexcept { return req_ == nullptr; }

private:
    X509_REQ* req_ = nullptr;
};

using sh_gost_cert_req_t = std::shared_ptr<gost_cert_req_t>;

namespace util {
// Adds the subject key identifier: serial bytes followed by the MD5 of the
// public-key bit string.
void generate_SKID(X509* certificate);
} // namespace util

} // namespace runtime::security
