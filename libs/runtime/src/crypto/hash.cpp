// Message digests over OpenSSL's EVP interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/time/clock.hpp"

namespace runtime {
namespace hash {

namespace {

// Computes message digests through OpenSSL and hands them out as bytes, hex text or words. A
// subclass constructor picks an algorithm and a counter set, and the shared base does the rest.
// Data goes in through update(), update_from_file() or from_file(), finalize() closes the digest,
// and then the accessors may be used. A nonzero length_ is the mark of a finalized object: feeding
// it raises until reset() clears the mark, and reading without it raises. Profiling figures gather
// in the object and reach the shared counters when it is destroyed.
counters_t md4_counters, md5_counters, sha1_counters, sha224_counters, sha256_counters, sha384_counters,
    sha512_counters, gost_counters;

// The caller's buffer needs 2 * length + 1 bytes. Byte 0xa7 gives digits[10] and digits[7], the
// text "a7".
void make_hex(const unsigned char* bytes, unsigned int length, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * length] = 0;
}

// This is the thread's CPU time and not wall time, so waiting for a disk does not count as hashing
// time.
std::uint64_t cpu_now() { return static_cast<std::uint64_t>(runtime::thread_cpu_time()); }

// MD4 lives in OpenSSL's legacy provider; the default one is loaded beside it
// so that the other algorithms stay available.
const EVP_MD* md4_method()
{
    static std::once_flag once;
    static OSSL_PROVIDER* providers[2] = {};
    // The load runs once however many threads ask for MD4 at the same time. A provider that fails
    // to load leaves a null entry here, and EVP_md4() still returns its table entry, so a missing
    // legacy provider shows up later, when init_context() raises.
    std::call_once(once, [] {
        providers[0] = OSSL_PROVIDER_load(nullptr, "default");
        providers[1] = OSSL_PROVIDER_load(nullptr, "legacy");
        // Our references are given back at exit, before OpenSSL's own clean-up.
        std::atexit([] {
            for (OSSL_PROVIDER*& provider : providers) {
                if (provider)
                    OSSL_PROVIDER_unload(provider);
                provider = nullptr;
            }
        });
    });
    return EVP_md4();
}

// An algorithm fetched from its provider once, so that initialising a context
// does not look it up again; the built-in table's entry when the fetch fails.
const EVP_MD* fetched(const char* name, const EVP_MD* built_in)
{
    // The fetched reference is kept in the caller's static for the life of the process, which is
    // why nothing here frees it.
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : built_in;
}

const EVP_MD* md5_method()
{
    // The static is initialised on the first call, and threads arriving meanwhile wait for it. The
    // SHA getters below work the same way.
    static const EVP_MD* md = fetched("MD5", EVP_md5());
    return md;
}
const EVP_MD* sha1_method()
{
    static const EVP_MD* md = fetched("SHA1", EVP_sha1());
    return md;
}
const EVP_MD* sha224_method()
{
    static const EVP_MD* md = fetched("SHA224", EVP_sha224());
    return md;
}
const EVP_MD* sha256_method()
{
    static const EVP_MD* md = fetched("SHA256", EVP_sha256());
    return md;
}
const EVP_MD* sha384_method()
{
    static const EVP_MD* md = fetched("SHA384", EVP_sha384());
    return md;
}
const EVP_MD* sha512_method()
{
    static const EVP_MD* md = fetched("SHA512", EVP_sha512());
    return md;
}

// One spare context per thread: a digest object takes it instead of
// allocating one and leaves its own (emptied) there when it goes.
struct spare_context_t {
    EVP_MD_CTX* context = nullptr;
    // Runs at thread exit. The slot may be empty then, and EVP_MD_CTX_free accepts null.
    ~spare_context_t() { EVP_MD_CTX_free(context); }
};
thread_local spare_context_t t_spare;

EVP_MD_CTX* take_context()
{
    EVP_MD_CTX* context = t_spare.context;
    if (context) {
        // The slot is emptied so that a second digest on this thread cannot take the same context
        // while the first still uses it.
        t_spare.context = nullptr;
        return context;
    }
    return EVP_MD_CTX_new();
}

void give_back(EVP_MD_CTX* context)
{
    // With two digests alive on one thread, the second had to allocate. The first to be destroyed
    // parks its context here, and the other finds the slot taken and frees its own. The reset
    // drops the old algorithm and state before the context is parked.
    if (!t_spare.context && EVP_MD_CTX_reset(context) == 1) {
        t_spare.context = context;
        return;
    }
    EVP_MD_CTX_free(context);
}

} // namespace

if_digest_t::~if_digest_t() = default;

// The base versions have bodies that report their own signature, so a call that reaches the base
// instead of an override is named in the error. They have no return statement and rely on
// raise_pure_virtual not returning.
const char* if_digest_t::hex_digest() const
{
    raise_pure_virtual("virtual const char* runtime::hash::if_digest_t::hex_digest() const");
}
const unsigned char* if_digest_t::raw_digest() const
{
    raise_pure_virtual("virtual const unsigned char* runtime::hash::if_digest_t::raw_digest() const");
}
unsigned int if_digest_t::digest_length() const
{
    raise_pure_virtual("virtual unsigned int runtime::hash::if_digest_t::digest_length() const");
}
const char* if_digest_t::name() const
{
    raise_pure_virtual("virtual const char* runtime::hash::if_digest_t::name() const");
}
std::vector<unsigned char> if_digest_t::copy_raw_digest() const
{
    raise_pure_virtual("virtual std::vector<unsigned char> runtime::hash::if_digest_t::copy_raw_digest() const");
}
void if_digest_t::copy_raw_digest(unsigned char*, size_t) const
{
    raise_pure_virtual("virtual void runtime::hash::if_digest_t::copy_raw_digest(unsigned char*, size_t) const");
}

// With a null md the context is taken but left uninitialised, and name() then answers "unknown".
iface_t::iface_t(const EVP_MD* md, ENGINE* engine, counters_t* counters) : counters_(counters), md_(md), engine_(engine)
{
    context_ = take_context();
    if (!context_)
        exceptions_namespace::raise_hash_exception("unable to cleanup hash context");
    if (md_)
        init_context();
}

// Shared by the constructor and reset(). Initialising a used context again discards what was fed
// to it and starts a new message with the same algorithm and engine.
void iface_t::init_context()
{
    if (EVP_DigestInit_ex(context_, md_, engine_) != 1) {
        const std::string why = ssl::error_text();
        exceptions_namespace::raise_hash_exception("unable to initialize hash context because of %s", why.c_str());
    }
}

// Copies the running state as well, so a digest can be duplicated halfway and both objects can go
// on with different data. tally_ is left out of the copy: the bytes hashed so far are charged
// once, by the original.
iface_t::iface_t(const iface_t& other)
    : if_digest_t(other), counters_(other.counters_), md_(other.md_), engine_(other.engine_), length_(other.length_)
{
    context_ = EVP_MD_CTX_new();
    if (!context_)
        exceptions_namespace::raise_hash_exception("unable to cleanup hash context");
    if (EVP_MD_CTX_copy_ex(context_, other.context_) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed by hand here.
        EVP_MD_CTX_free(context_);
        const std::string why = ssl::error_text();
        exceptions_namespace::raise_hash_exception("unable to initialize hash context because of %s", why.c_str());
    }
    std::memcpy(digest_, other.digest_, sizeof digest_);
    std::memcpy(hex_, other.hex_, sizeof hex_);
}

iface_t& iface_t::operator=(const iface_t& other)
{
    if (this == &other)
        return *this;
    // The context is copied before the other members, so a failure raises while length_, digest_
    // and hex_ still hold their old values.
    if (EVP_MD_CTX_copy_ex(context_, other.context_) != 1) {
        const std::string why = ssl::error_text();
        exceptions_namespace::raise_hash_exception("unable to initialize hash context because of %s", why.c_str());
    }
    counters_ = other.counters_;
    md_ = other.md_;
    engine_ = other.engine_;
    length_ = other.length_;
    std::memcpy(digest_, other.digest_, sizeof digest_);
    std::memcpy(hex_, other.hex_, sizeof hex_);
    return *this;
}

iface_t::~iface_t()
{
    // The figures are added here in one go instead of at every update, which keeps threads from
    // contending for the shared counters. Zero figures, as when profiling was off, cost no atomic
    // operation.
    if (counters_) {
        if (tally_.calls)
            __atomic_add_fetch(&counters_->calls, tally_.calls, __ATOMIC_SEQ_CST);
        if (tally_.bytes)
            __atomic_add_fetch(&counters_->bytes, tally_.bytes, __ATOMIC_SEQ_CST);
        if (tally_.time)
            __atomic_add_fetch(&counters_->time, tally_.time, __ATOMIC_SEQ_CST);
    }
    if (context_)
        give_back(context_);
}

// Makes a finalized object usable again. Pointers handed out earlier by hex_digest() point into
// this object and read as an empty string from now on.
void iface_t::reset()
{
    // The context is initialised again in place.
    length_ = 0;
    hex_[0] = 0;
    init_context();
}

iface_t& iface_t::update(const lstr_t& bytes)
{
    if (length_)
        exceptions_namespace::raise_hash_exception("unable to update of finalized hash");
    // The flag is read once, so the start and end readings stay paired even if profiling is
    // switched during the call.
    const bool timed = runtime::profiling != 0;
    std::uint64_t start = 0;
    if (timed) {
        start = cpu_now();
        ++tally_.calls;
        tally_.bytes += bytes.len;
    }
    // Empty input counts as success without calling OpenSSL, so a null pointer with zero length is
    // accepted.
    const int rc = bytes.len ? EVP_DigestUpdate(context_, bytes.ptr, bytes.len) : 1;
    if (timed) {
        const std::uint64_t end = cpu_now();
        // The values are unsigned: a start of 10 and an end of 8 would otherwise add a number
        // close to 2^64.
        if (end > start)
            tally_.time += end - start;
    }
    if (rc != 1)
        exceptions_namespace::raise_hash_exception("unable to update hash data");
    return *this;
}

// Receives the blocks of a file from read_block. It counts bytes and leaves calls and time to
// update_from_file(), which would otherwise record one file as many calls.
void iface_t::feed_block(const char* data, std::size_t count)
{
    if (runtime::profiling)
        tally_.bytes += count;
    if (EVP_DigestUpdate(context_, data, count) != 1)
        exceptions_namespace::raise_hash_exception("unable to update hash data of block %zu byte%s length", count,
                                                   count == 1 ? "" : "s");
}

// Blocks hashed before a read failure stay in the context. After an exception the object holds
// part of the file, so call reset() before using it for something else.
iface_t& iface_t::update_from_file(const lstr_t& path)
{
    if (length_)
        exceptions_namespace::raise_hash_exception("unable to update of finalized hash");
    const bool timed = runtime::profiling != 0;
    std::uint64_t start = 0;
    if (timed) {
        ++tally_.calls;
        start = cpu_now();
    }
    // Called on the success path and in both handlers, so the time of a failed read is recorded
    // too.
    auto charge = [&] {
        if (!timed)
            return;
        const std::uint64_t end = cpu_now();
        if (end > start)
            tally_.time += end - start;
    };
    // The path is a pointer with a length, while the %s in the messages below needs a terminating
    // zero, hence the copy.
    const std::string name(path.ptr ? path.ptr : "", path.size());
    try {
        file_t file{file::path_t{path}};
        file.read_block([this](const char* data, std::size_t count) { feed_block(data, count); });
    } catch (const ::exceptions::impl::exception::shell& failure) {
        // This handler passes the caught exception on as the cause, while the general one below
        // keeps just its text.
        charge();
        exceptions_namespace::raise_hash_exception_because(
            failure, "unable to compute hash of file \"%s\" because of %s", name.c_str(), failure.what());
    } catch (const std::exception& failure) {
        charge();
        exceptions_namespace::raise_hash_exception("unable to compute hash of file \"%s\" because of %s", name.c_str(),
                                                   failure.what());
    }
    charge();
    return *this;
}

// Unlike update_from_file(), this takes a file object the caller already has, records no call or
// time, and lets read errors through unchanged.
void iface_t::from_file(const file_t& file)
{
    if (length_)
        exceptions_namespace::raise_hash_exception("unable to update of finalized hash");
    file.read_block([this](const char* data, std::size_t count) { feed_block(data, count); });
}

iface_t& iface_t::finalize()
{
    if (length_)
        exceptions_namespace::raise_hash_exception("unable to finalize of finalized hash");
    // The length goes to a local first, so length_ stays zero if the call fails. A zero length is
    // refused because it would read as "not finalized".
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest_, &length) != 1 || length == 0)
        exceptions_namespace::raise_hash_exception("unable to finalize hash context");
    length_ = length;
    hex_[0] = 0;
    return *this;
}

const char* iface_t::hex_digest() const
{
    if (!length_)
        exceptions_namespace::raise_hash_exception("unable to retieve digest from non-finalized hash");
    // The text is built on first use and kept. This writes to hex_ inside a const method, so
    // threads sharing one object need a lock of their own. A SHA-256 digest of 32 bytes fills 64
    // characters and puts the zero at hex_[64].
    if (!hex_[0])
        make_hex(digest_, length_, hex_);
    return hex_;
}

// The pointer leads into the object: it dies with it, and a later finalize() overwrites the bytes.
const unsigned char* iface_t::raw_digest() const
{
    if (!length_)
        exceptions_namespace::raise_hash_exception("unable to retieve digest from non-finalized hash");
    return digest_;
}

unsigned int iface_t::digest_length() const
{
    if (!length_)
        exceptions_namespace::raise_hash_exception("unable to retieve digest length from non-finalized hash");
    return length_;
}

const char* iface_t::name() const
{
    // The short object name ("SHA256"), whether the algorithm was fetched from
    // a provider or is an engine's.
    const char* n = md_ ? OBJ_nid2sn(EVP_MD_get_type(md_)) : nullptr;
    return n ? n : "unknown";
}

std::vector<unsigned char> iface_t::copy_raw_digest() const
{
    if (!length_)
        exceptions_namespace::raise_hash_exception("unable to retrieve digest from non-finalized hash");
    return std::vector<unsigned char>(digest_, digest_ + length_);
}

void iface_t::copy_raw_digest(unsigned char* buffer, size_t size) const
{
    if (!length_)
        exceptions_namespace::raise_hash_exception("unable to retrieve digest from non-finalized hash");
    // The size must match exactly. A 64-byte buffer for a 32-byte SHA-256 digest raises just as a
    // short one does.
    if (size != length_)
        exceptions_namespace::raise_hash_exception("unable to retrieve digest with length %u to buffer of %zu bytes",
                                                   length_, size);
    std::memcpy(buffer, digest_, size);
}

md4_t::md4_t() : iface_t(md4_method(), nullptr, &md4_counters) {}
md5_t::md5_t() : iface_t(md5_method(), nullptr, &md5_counters) {}
sha1_t::sha1_t() : iface_t(sha1_method(), nullptr, &sha1_counters) {}
sha224_t::sha224_t() : iface_t(sha224_method(), nullptr, &sha224_counters) {}
sha256_t::sha256_t() : iface_t(sha256_method(), nullptr, &sha256_counters) {}
sha384_t::sha384_t() : iface_t(sha384_method(), nullptr, &sha384_counters) {}
sha512_t::sha512_t() : iface_t(sha512_method(), nullptr, &sha512_counters) {}

namespace {
const EVP_MD* gost_method()
{
    gost::engine_t& engine = gost::engine_impl();
    // Checked before the base constructor runs, since a null md there would quietly leave the
    // context uninitialised.
    if (!engine.digest())
        exceptions_namespace::raise_hash_exception("GOST R34.11-94 unavailable because of %s", engine.error().c_str());
    return engine.digest();
}
} // namespace

// Hashes the whole message at once, so the object is already finalized when the constructor
// returns.
gost_t::gost_t(const void* bytes, std::size_t length)
    : iface_t(gost_method(), gost::engine_impl().engine(), &gost_counters)
{
    update(bytes, length);
    finalize();
}

void gost_t::words(std::uint32_t out[8]) const
{
    // Words are read little-endian: bytes 01 02 03 04 give 0x04030201. The casts come before the
    // shifts because a byte of 0x80 or more, promoted to int, would run into the sign bit when
    // shifted by 24.
    if (!have_words_) {
        const unsigned char* d = raw_digest();
        for (int i = 0; i < 8; ++i)
            words_[i] = static_cast<std::uint32_t>(d[4 * i]) | static_cast<std::uint32_t>(d[4 * i + 1]) << 8 |
                static_cast<std::uint32_t>(d[4 * i + 2]) << 16 | static_cast<std::uint32_t>(d[4 * i + 3]) << 24;
        have_words_ = true;
    }
    std::memcpy(out, words_, sizeof words_);
}

void gost_digest_words(const void* bytes, std::size_t length, std::uint32_t out[8])
{
    gost_t digest(bytes, length);
    digest.words(out);
}

} // namespace hash
} // namespace runtime
