// The process-wide GOST engine: loaded from its shared library, bound and
// registered with OpenSSL once at start-up; it provides the GOST R 34.11-94
// digest, the GOST 28147-89 stream cipher and the GOST R 34.10-2001 keys.
#pragma once

#include <string>

typedef struct engine_st ENGINE;
typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;

namespace runtime::gost {

class engine_t {
public:
    virtual ~engine_t();
    // The GOST R 34.11-94 digest and the GOST 28147-89 stream cipher (null
    // when the set-up failed).
    virtual const EVP_MD* digest() const noexcept = 0;
    virtual const EVP_CIPHER* cipher() const noexcept = 0;
    // The one-block cipher under the same parameters (raw block operations).
    virtual const EVP_CIPHER* block_cipher() const noexcept = 0;
    virtual ENGINE* engine() const noexcept = 0;
    // Empty when the set-up succeeded.
    virtual const std::string& error() const noexcept = 0;
    // An export of the engine's library (null when absent).
    virtual void* symbol(const char* name) const noexcept = 0;
};

namespace engine {

class impl_t : public engine_t {
public:
    // Sets the engine up from the shared library at `path`; never raises, a
    // failure is recorded in error().
    explicit impl_t(const std::string& path);
    ~impl_t() override;
    impl_t(const impl_t&) = delete;
    impl_t& operator=(const impl_t&) = delete;

    const EVP_MD* digest() const noexcept override { return digest_; }
    const EVP_CIPHER* cipher() const noexcept override { return cipher_; }
    const EVP_CIPHER* block_cipher() const noexcept override { return block_cipher_; }
    ENGINE* engine() const noexcept override { return engine_; }
    const std::string& error() const noexcept override { return error_; }
    void* symbol(const char* name) const noexcept override;

private:
    void setup(const std::string& path);
    ENGINE* engine_ = nullptr;
    void* library_ = nullptr;
    bool initialised_ = false;
    const EVP_MD* digest_ = nullptr;
    const EVP_CIPHER* cipher_ = nullptr;
    const EVP_CIPHER* block_cipher_ = nullptr;
    std::string error_;
};

} // namespace engine

// The engine library's path: the setting in effect when the engine object
// is made (OpenSSL's engines directory + "/gost.so" unless changed first).
std::string engine_path();
void set_engine_path(const std::string& path);

// Creates the engine object once (at start-up) and destroys it at exit.
void engine_instance();
// The engine object; BUG "assertion failed: engine::impl" when there is none.
engine_t& engine_impl();

// Short names of the digest (object 1253) and the stream cipher (object 1254).
extern const char* const digest_name;
extern const char* const cipher_name;

// Numeric identifiers of the two private extended-key-usage objects
// ("zelvorServerAuth", "zelvorLattorAuth"), 0 before the set-up registers them.
int server_auth_nid() noexcept;
int mesh_auth_nid() noexcept;
// The private enterprise arc of the system's own object identifiers.
extern const char* const private_arc;

} // namespace runtime::gost
