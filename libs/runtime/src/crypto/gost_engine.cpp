// The process-wide GOST engine: dynamic loading, binding, registration with
// OpenSSL, the private object identifiers and the clean-up at exit.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/crypto/gost_engine.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/thread.hpp"

namespace runtime::gost {

// Loads the GOST engine library once per process, binds it to an OpenSSL ENGINE, registers its
// methods, and looks up the digest and two ciphers that the other sources use. engine_instance()
// builds the single object and arranges its deletion at exit; engine_impl() hands it out, running
// the crypto startup first if there is none. A failed setup does not throw: the object keeps an
// error text and null method pointers, so callers must test those before use. The library path has
// to be set before the object is built.
const char* const digest_name = SN_id_GostR3411_94; // "md_gost94"
const char* const cipher_name = SN_id_Gost28147_89; // "gost89": CFB with CryptoPro key meshing
// Prefix of the two identifiers made in setup(); the first becomes 1.3.6.1.4.1.99999.3.3.1.
const char* const private_arc = "1.3.6.1.4.1.99999";

namespace {

const char* const block_cipher_name = SN_gost89_cbc; // one block with a zero IV is the raw block function

std::mutex path_lock;
// The string is never deleted, so it stays usable while static objects are being destroyed.
std::string& path_setting()
{
    static std::string* path = new std::string;
    return *path;
}

engine::impl_t* instance = nullptr;
// Zero equals NID_undef, which is what callers see until setup() has registered the objects.
int server_nid = 0, mesh_nid = 0;

struct setup_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void exit_cleanup()
{
    // The pointer is cleared before the delete, so nothing reached from the destructor can pick up
    // a half-destroyed engine.
    engine::impl_t* gone = instance;
    instance = nullptr;
    delete gone;
    ssl::seed_probe();
    ERR_clear_error();
}

// Looks up the short name first because OBJ_create fails on a name that is already taken; an
// existing object's number is returned as it is.
int register_object(const std::string& oid, const char* short_name, const char* long_name)
{
    int nid = OBJ_sn2nid(short_name);
    if (nid != NID_undef)
        return nid;
    nid = OBJ_create(oid.c_str(), short_name, long_name);
    if (nid == NID_undef)
        throw setup_failure(std::string("unable to register OpenSSL object \"") + short_name + "\"");
    return nid;
}

} // namespace

engine_t::~engine_t() = default;

namespace engine {

impl_t::impl_t(const std::string& path)
{
    try {
        setup(path);
    } catch (const std::exception& failure) {
        const char* text = failure.what();
        error_ = "unable to initialize GOST engine because of ";
        error_ += text && *text ? text : "general error";
        // Setup may stop after some lookups have worked, for example with the digest found but no
        // cipher, so all three pointers are cleared together.
        digest_ = nullptr;
        cipher_ = nullptr;
        block_cipher_ = nullptr;
    } catch (...) {
        error_ = "unable to initialize GOST engine because of general error";
        digest_ = nullptr;
        cipher_ = nullptr;
        block_cipher_ = nullptr;
    }
    ERR_clear_error();
}

// The order is fixed: the library fills the engine structure, which is then added, initialised and
// registered before its methods are looked up. Failing steps throw setup_failure, which the
// constructor turns into error_.
void impl_t::setup(const std::string& path)
{
    // An ending runtime thread leaves no OpenSSL error state behind.
    set_thread_exit_hook([] {
        ssl::seed_probe();
        ERR_clear_error();
    });

    ENGINE* e = ENGINE_new();
    if (!e)
        throw setup_failure("unable to create new engine");
    // Stored at once so that the destructor releases the engine even if a later step throws; the
    // constructor catches the exception, so the object is still complete.
    engine_ = e;
    // An empty path or a failed load leaves library_ null, which makes bind null too and ends in
    // the bind failure below.
    library_ = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto bind = library_ ? reinterpret_cast<dynamic_bind_engine>(::dlsym(library_, "bind_engine")) : nullptr;
    dynamic_fns fns{};
    // The library compares this with its own static state to tell whether it shares our copy of
    // libcrypto, and adopts the memory functions below if it does not.
    fns.static_state = ENGINE_get_static_state();
    CRYPTO_get_mem_functions(&fns.mem_fns.malloc_fn, &fns.mem_fns.realloc_fn, &fns.mem_fns.free_fn);
    if (!bind || !bind(e, "gost", &fns))
        throw setup_failure("unable to bind GOST engine");
    if (!ENGINE_add(e))
        throw setup_failure("unable to add GOST engine");
    if (!ENGINE_init(e))
        throw setup_failure("unable to initialize GOST engine");
    // Tells the destructor that ENGINE_finish is owed for the successful ENGINE_init.
    initialised_ = true;
    if (!ENGINE_register_ciphers(e))
        throw setup_failure("unable to register ciphers in GOST engine");
    if (!ENGINE_register_digests(e))
        throw setup_failure("unable to register digests in GOST engine");
    if (!ENGINE_register_pkey_meths(e))
        throw setup_failure("unable to register pkey methods in GOST engine");
    if (!ENGINE_register_pkey_asn1_meths(e))
        throw setup_failure("unable to register pkey asn1 methods in GOST engine");

    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    server_nid =
        register_object(std::string(private_arc) + ".3.3.1", "zelvorServerAuth", "TLS Zelvor Server Authentication");
    mesh_nid = register_object(std::string(private_arc) + ".3.3.2", "zelvorLattorAuth",
                               "TLS Zelvor Mesh Daemon Authentication");

    // The name tables are tried first; if they have no entry, the engine is asked directly by
    // number.
    digest_ = EVP_get_digestbyname(digest_name);
    if (!digest_)
        digest_ = ENGINE_get_digest(e, NID_id_GostR3411_94);
    if (!digest_)
        throw setup_failure("unable to locate GOST digest methods");
    cipher_ = EVP_get_cipherbyname(cipher_name);
    if (!cipher_)
        cipher_ = ENGINE_get_cipher(e, NID_id_Gost28147_89);
    block_cipher_ = EVP_get_cipherbyname(block_cipher_name);
    if (!block_cipher_)
        block_cipher_ = ENGINE_get_cipher(e, NID_gost89_cbc);
    if (!cipher_ || !block_cipher_)
        throw setup_failure("unable to locate GOST cipher methods");
}

impl_t::~impl_t()
{
    // Only our own engine is released; OpenSSL's exit handling does the rest.
    if (engine_) {
        // If setup failed before ENGINE_add, this call fails as well, and the error it queues is
        // cleared at the end.
        ENGINE_remove(engine_);
        if (initialised_)
            ENGINE_finish(engine_);
        ENGINE_free(engine_);
    }
    ERR_clear_error();
}

// digest_ is null after a failed setup, so a library that loaded but was not fully set up yields
// no symbols.
void* impl_t::symbol(const char* name) const noexcept
{
    return library_ && engine_ && digest_ ? ::dlsym(library_, name) : nullptr;
}

} // namespace engine

// A path set earlier wins, then the OPENSSL_ENGINES directory, then the one built into OpenSSL.
// The result is kept for later calls.
std::string engine_path()
{
    std::lock_guard<std::mutex> guard(path_lock);
    std::string& path = path_setting();
    if (path.empty()) {
        const char* dir = std::getenv("OPENSSL_ENGINES");
        std::string directory;
        if (dir && *dir) {
            directory = dir;
        } else {
            // "ENGINESDIR: \"/usr/lib/.../engines-3\""
            const std::string text = OpenSSL_version(OPENSSL_ENGINES_DIR);
            // With the text ENGINESDIR: "/x" the quotes are at 12 and 15, so substr(13, 2) gives
            // /x. Without two quotes the directory stays empty.
            const auto open = text.find('"');
            const auto close = text.rfind('"');
            if (open != std::string::npos && close > open)
                directory = text.substr(open + 1, close - open - 1);
        }
        path = directory + "/gost.so";
    }
    return path;
}

// An empty path brings the default back at the next engine_path() call.
void set_engine_path(const std::string& path)
{
    std::lock_guard<std::mutex> guard(path_lock);
    path_setting() = path;
}

void engine_instance()
{
    static std::once_flag once;
    std::call_once(once, [] {
        instance = new engine::impl_t(engine_path());
        // Exit handlers run in reverse order, so registering after the engine is built makes this
        // clean-up run before handlers added during loading.
        std::atexit(exit_cleanup);
    });
}

// Once exit_cleanup() has run the pointer is null again, and engine_instance() will not build a
// second object.
engine_t& engine_impl()
{
    if (!instance)
        ssl::crypto_startup();
    if (!instance)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "engine::impl");
    return *instance;
}

int server_auth_nid() noexcept { return server_nid; }
int mesh_auth_nid() noexcept { return mesh_nid; }

} // namespace runtime::gost
