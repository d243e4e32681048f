// The TLS share of the runtime start-up: the OpenSSL version text, the
// SSL_CTX ex-data index and the memory BIO methods (made in bio.cpp), each a
// hook registered here at its place of the start-up.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>

#include "network/tls/context.hpp"
#include "network/tls/utils.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/sys/startup_hooks.hpp"

namespace network::tls {

namespace {

// The string is deliberately never destroyed, so references to it stay good even while static
// objects are being torn down at exit.
std::string& version_text()
{
    static std::string* text = new std::string; // lives for the process
    return *text;
}
std::once_flag g_version_once;

// Stays -1 until registration succeeds, which find_ssl_ctx_exdata takes as "no slot".
int g_exdata_index = -1;
std::once_flag g_exdata_once;

// OpenSSL calls this for each SSL_CTX created after the index was registered and gives it a zeroed
// int. It cannot throw through OpenSSL's C frames, so a failed allocation leaves the slot unset
// and ssl_ctx_exdata raises later.
void exdata_new(void* parent, void* current, CRYPTO_EX_DATA* data, int index, long, void*)
{
    auto* slot = static_cast<int*>(current);
    if (!slot) {
        slot = static_cast<int*>(OPENSSL_zalloc(sizeof(int)));
        if (!slot)
            return;
        // Nobody else knows the slot if it could not be stored, so it is freed here.
        if (!CRYPTO_set_ex_data(data, index, slot)) {
            OPENSSL_free(slot);
            return;
        }
        if (debug())
            runtime::logging::print(runtime::logging::make_key(runtime::logging::subsystems::ssl, 2),
                                    "SSL_CTX exdata: allocated 0x%p", static_cast<void*>(slot));
    } else {
        *slot = 0;
        if (debug())
            runtime::logging::print(runtime::logging::make_key(runtime::logging::subsystems::ssl, 2),
                                    "SSL_CTX exdata: initialized 0x%p", static_cast<void*>(slot));
    }
    (void)parent;
}

// Runs when the SSL_CTX is freed; null means that no int was ever stored for it.
void exdata_free(void*, void* current, CRYPTO_EX_DATA*, int, long, void*)
{
    if (!current)
        return;
    if (debug())
        runtime::logging::print(runtime::logging::make_key(runtime::logging::subsystems::ssl, 2),
                                "SSL_CTX exdata: freed 0x%p", current);
    OPENSSL_free(current);
}

// Safe to call from several threads at once. If registration throws, call_once does not count it
// as done, and the next call tries again.
int exdata_index()
{
    std::call_once(g_exdata_once, [] {
        const int index =
            CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, exdata_new, nullptr, exdata_free);
        if (index == -1) {
            const std::string why = runtime::ssl::error_text();
            exceptions_namespace::raise_SSL_exception("unable to get new SSL_CTX exdata index because of %s",
                                                      why.c_str());
        }
        g_exdata_index = index;
    });
    return g_exdata_index;
}

} // namespace

bool debug() noexcept { return runtime::switches().network_tls_debug; }

// Turns a text of the form "name version rest" into "name/version": the first space becomes a
// slash and the text is cut at the second. With only one space nothing is cut, and with none the
// text stays as it is.
const std::string& openssl_version_text()
{
    std::call_once(g_version_once, [] {
        std::string text = OpenSSL_version(OPENSSL_VERSION);
        const auto first = text.find(' ');
        if (first != std::string::npos) {
            text[first] = '/';
            const auto second = text.find(' ', first + 1);
            if (second != std::string::npos)
                text.resize(second);
        }
        version_text() = std::move(text);
    });
    return version_text();
}

// Only looks, never registers, which is what lets it be noexcept; a null context or an
// unregistered index gives null.
int* find_ssl_ctx_exdata(const SSL_CTX* ctx) noexcept
{
    if (!ctx || g_exdata_index < 0)
        return nullptr;
    return static_cast<int*>(SSL_CTX_get_ex_data(ctx, g_exdata_index));
}

int& ssl_ctx_exdata(SSL_CTX* ctx)
{
    // Registering here helps contexts created from now on; one made before the index existed never
    // got a slot and fails the check below.
    exdata_index();
    int* slot = find_ssl_ctx_exdata(ctx);
    if (!slot)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "ptr && \"SSL_CTX ex data must be set\"");
    // The reference points into memory owned by the SSL_CTX and dies with it.
    return *slot;
}

void openssl_version(std::string& out) { out = openssl_version_text(); }

void ssl_ctx_exdata_index(int& out) { out = exdata_index(); }

namespace {

// The copy is thrown away: the hook exists to fill the cached text during start-up.
void version_hook()
{
    std::string text;
    openssl_version(text);
}

void exdata_index_hook()
{
    // As above, only the side effect counts: the index is registered early, so that SSL_CTX
    // objects created later get their int.
    int index = -1;
    ssl_ctx_exdata_index(index);
}

} // namespace

} // namespace network::tls

// After the stream switches: the version text, then the ex-data index; after the timer
// switches: the BIO methods.
RUNTIME_STARTUP_HOOK(network_tls_version_startup_hook, runtime::startup::place_t::after_stream_switches, 0,
                     &network::tls::version_hook)
RUNTIME_STARTUP_HOOK(network_tls_exdata_startup_hook, runtime::startup::place_t::after_stream_switches, 1,
                     &network::tls::exdata_index_hook)
RUNTIME_STARTUP_HOOK(network_tls_bio_startup_hook, runtime::startup::place_t::after_timer_switches, 0,
                     &network::tls::utils::init_bio_methods)
