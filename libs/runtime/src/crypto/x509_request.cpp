// GOST X.509 certificate requests: loading, checking, creating and signing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/crypto/x509.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "openssl_support.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"

namespace runtime::security {

using namespace detail;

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
        exceptions_namespace::raise_gost_cert_exception("invalid signature of sertificate sign request");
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
        raise_cert_ssl("unable to duplicate X509_REQ");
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
        raise_cert_ssl("unable to create membuf BIO");
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!req)
        raise_cert_ssl("unable to load X509_REQ structure");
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
        raise_cert_ssl("unable to create X509_REQ");
    if (!X509_REQ_set_version(req_, 0))
        raise_cert_ssl("unable to set X509_REQ version");
    {
        pkey_ptr pkey{key.to_pkey()};
        if (!X509_REQ_set_pubkey(req_, pkey.p))
            raise_cert_ssl("unable to set X509_REQ public key");
    }
    if (X509_NAME* name = subject_name(subject)) {
        const int ok = X509_REQ_set_subject_name(req_, name);
        X509_NAME_free(name);
        if (!ok)
            raise_cert_ssl("unable to set X509_REQ subject name");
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
        raise_cert_ssl("unable to add X509 extension");
    }
    if (!X509_REQ_add_extensions(req_, extensions))
        raise_cert_ssl("unable to add X509 extension");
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
        raise_cert_ssl("unable to dup X509 because of failed i2d");
    const unsigned char* p = der;
    X509_REQ* copy = d2i_X509_REQ(nullptr, &p, n);
    OPENSSL_free(der);
    if (!copy)
        raise_cert_ssl("unable to dup X509 because of failed d2i");
    return copy;
}

} // namespace runtime::security
