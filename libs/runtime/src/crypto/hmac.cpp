// HMAC over OpenSSL's EVP_MAC; the MAC implementation is fetched once per
// thread.
#include "runtime/crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"

namespace runtime {

namespace {

// Computes HMAC-MD5 and HMAC-SHA256 with a key fixed at construction. The constructor keys a
// context, update() feeds it, final() stores the MAC, and compute() does both steps for a whole
// message. The first update() after a final() starts a new message under the same key, so one
// object can serve many messages. Calls, bytes and CPU time go to these per-algorithm counters
// while profiling is on.
hash::counters_t md5_counters, sha256_counters;

struct mac_deleter {
    void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};

EVP_MAC* thread_mac()
{
    // The reference is released at thread exit. A failed fetch leaves the pointer null, so the
    // next call on this thread tries again.
    thread_local std::unique_ptr<EVP_MAC, mac_deleter> mac;
    if (!mac) {
        mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac)
            exceptions_namespace::raise_hash_exception("unable to fetch HMAC");
    }
    return mac.get();
}

// A length of -1 marks zero-terminated text: "abc" with -1 gives 3. Other lengths are taken as
// they are, so binary data with zero bytes must come with its real size.
std::size_t text_length(const void* p, std::size_t n)
{
    return n == static_cast<std::size_t>(-1) ? safe_strlen(static_cast<const char*>(p)) : n;
}

// Ends the probe on the way out of a scope, exceptions included. It holds a reference, so declare
// it after its probe.
struct probe_end {
    cpu_time_probe_t& probe;
    ~probe_end() { cpu_time_scope_end(probe); }
};

} // namespace

if_hmac_t::if_hmac_t(const char* digest_name, const void* key, std::size_t key_length, hash::counters_t* counters)
    : name_(digest_name), counters_(counters)
{
    cpu_time_probe_t probe(&counters_->time);
    probe_end ender{probe};
    EVP_MAC* mac = thread_mac();
    context_ = EVP_MAC_CTX_new(mac);
    if (!context_)
        exceptions_namespace::raise_hash_exception("unable to allocate HMAC context");
    length_ = 0;
    hex_[0] = 0;
    OSSL_PARAM params[2];
    // Length 0 makes OpenSSL measure the name itself. The cast is needed because the builder takes
    // a non-const pointer, though the name is just read.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name_), 0);
    params[1] = OSSL_PARAM_construct_end();
    key_length = text_length(key, key_length);
    // EVP_MAC_init takes a null key to mean that no key is given in this call. An empty key
    // therefore passes a real address with length 0.
    static const unsigned char empty = 0;
    if (EVP_MAC_init(context_, key_length ? static_cast<const unsigned char*>(key) : &empty, key_length, params) != 1) {
        const std::string why = ssl::error_text();
        // Freed by hand because the destructor does not run when the constructor throws.
        EVP_MAC_CTX_free(context_);
        context_ = nullptr;
        exceptions_namespace::raise_hash_exception("unable to initialize HMAC context because of %s", why.c_str());
    }
}

if_hmac_t::~if_hmac_t()
{
    if (context_)
        EVP_MAC_CTX_free(context_);
    // OPENSSL_cleanse is used since a plain memset of a dying object may be optimised away.
    OPENSSL_cleanse(mac_, sizeof mac_);
}

void if_hmac_t::reinit()
{
    // A null key tells OpenSSL to start over with the key it already has, so the object keeps no
    // copy of the key. A context that has taken no message since its last start is left alone.
    if (started_ && EVP_MAC_init(context_, nullptr, 0, nullptr) != 1)
        exceptions_namespace::raise_hash_exception("unable to (re)initialize HMAC context");
    started_ = false;
}

void if_hmac_t::update(const void* message, std::size_t length)
{
    length = text_length(message, length);
    cpu_time_probe_t probe(&counters_->time);
    probe_end ender{probe};
    if (probe.armed) {
        atomic_inc(counters_->calls);
        __atomic_add_fetch(&counters_->bytes, static_cast<std::uint64_t>(length), __ATOMIC_SEQ_CST);
    }
    // A nonzero length_ means the previous message was finished. The context must be restarted
    // before new data goes in.
    if (length_ != 0) {
        reinit();
        length_ = 0;
    }
    // An empty message skips the OpenSSL call but still marks the context as started.
    if (length && EVP_MAC_update(context_, static_cast<const unsigned char*>(message), length) != 1)
        exceptions_namespace::raise_hash_exception("unable to update HMAC context");
    started_ = true;
}

void if_hmac_t::final()
{
    std::size_t out = 0;
    if (EVP_MAC_final(context_, mac_, &out, sizeof mac_) != 1)
        exceptions_namespace::raise_hash_exception("unable to finalize HMAC context");
    length_ = out;
    // Drops the hex text of the previous message so that hex_digest() builds a new one.
    hex_[0] = 0;
}

if_hmac_t& if_hmac_t::compute(const void* message, std::size_t length)
{
    update(message, length);
    final();
    return *this;
}

const char* if_hmac_t::hex_digest() const
{
    // Before final() this returns an empty string, where the plain digests raise. An MD5 MAC of 16
    // bytes gives 32 characters, built once and kept until the next final().
    if (!hex_[0] && length_) {
        static const char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < length_; ++i) {
            hex_[2 * i] = digits[mac_[i] >> 4];
            hex_[2 * i + 1] = digits[mac_[i] & 15];
        }
        hex_[2 * length_] = 0;
    }
    return hex_;
}

// Gives an empty vector while no MAC has been computed.
std::vector<unsigned char> if_hmac_t::copy_raw_digest() const { return {mac_, mac_ + length_}; }

void if_hmac_t::copy_raw_digest(unsigned char* buffer, size_t size) const
{
    if (size != length_)
        exceptions_namespace::raise_hash_exception("unable to retrieve HMAC with length %zu to buffer of %zu bytes",
                                                   length_, size);
    std::memcpy(buffer, mac_, size);
}

// Asks the context and not length_, so the size is known before final(): 32 for SHA-256.
std::size_t if_hmac_t::mac_size() const noexcept { return context_ ? EVP_MAC_CTX_get_mac_size(context_) : 0; }

hmac_md5_t::hmac_md5_t(const void* key, std::size_t key_length) : if_hmac_t("MD5", key, key_length, &md5_counters) {}

hmac_sha256_t::hmac_sha256_t(const void* key, std::size_t key_length)
    : if_hmac_t("SHA256", key, key_length, &sha256_counters)
{
}

std::string hmac_sha256_hex(const std::string& text, const std::string& key)
{
    if (key.empty())
        return text;
    hmac_sha256_t mac(key.data(), key.size());
    // The text lives inside mac, which dies on return. Converting it to std::string copies it in
    // time.
    return mac.compute(text.data(), text.size()).hex_digest();
}

} // namespace runtime
