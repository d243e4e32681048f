// Message digests over OpenSSL's EVP interface: MD4, MD5, the SHA family and
// GOST R 34.11-94 (through the GOST engine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;
typedef struct engine_st ENGINE;

namespace runtime {
class file_t;

namespace hash {

// The finished digest of a digest or MAC object.
class if_digest_t {
public:
    virtual ~if_digest_t();
    // Lower-case hex text of the digest, NUL-terminated.
    virtual const char* hex_digest() const;
    virtual const unsigned char* raw_digest() const;
    virtual unsigned int digest_length() const;
    virtual const char* name() const;
    virtual std::vector<unsigned char> copy_raw_digest() const;
    // The buffer size must equal the digest length.
    virtual void copy_raw_digest(unsigned char* buffer, size_t size) const;
};

// Process-wide counters of one algorithm (calls, bytes, CPU time in ticks).
struct counters_t {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
    std::uint64_t time = 0;
};

// A digest object over one EVP digest: open after construction or reset,
// finished after finalize.
class iface_t : public if_digest_t {
public:
    iface_t(const iface_t& other);
    iface_t& operator=(const iface_t& other);
    ~iface_t() override;

    // Fresh context; the finished state, digest and hex text are cleared.
    void reset();
    iface_t& update(const lstr_t& bytes);
    iface_t& update(const void* bytes, std::size_t length)
    {
        return update(lstr_t(static_cast<const char*>(bytes), length));
    }
    // Adds the whole content of a file, read in blocks of 32768 bytes.
    iface_t& update_from_file(const lstr_t& path);
    void from_file(const file_t& file);
    iface_t& finalize();

    const char* hex_digest() const override;
    const unsigned char* raw_digest() const override;
    unsigned int digest_length() const override;
    const char* name() const override;
    std::vector<unsigned char> copy_raw_digest() const override;
    void copy_raw_digest(unsigned char* buffer, size_t size) const override;

protected:
    iface_t(const EVP_MD* md, ENGINE* engine, counters_t* counters);
    // The context and algorithm, for derived classes that must pick them late.
    void init_context();
    void feed_block(const char* data, std::size_t count);

    counters_t* counters_;
    counters_t tally_;
    EVP_MD_CTX* context_ = nullptr;
    const EVP_MD* md_ = nullptr;
    ENGINE* engine_ = nullptr;
    unsigned int length_ = 0;
    unsigned char digest_[64] = {};
    mutable char hex_[129] = {};
};

class md4_t : public iface_t {
public:
    md4_t();
};
class md5_t : public iface_t {
public:
    md5_t();
};
class sha1_t : public iface_t {
public:
    sha1_t();
};
class sha224_t : public iface_t {
public:
    sha224_t();
};
class sha256_t : public iface_t {
public:
    sha256_t();
};
class sha384_t : public iface_t {
public:
    sha384_t();
};
class sha512_t : public iface_t {
public:
    sha512_t();
};

// GOST R 34.11-94 (CryptoPro parameters) of a byte range; finished at once.
class gost_t : public iface_t {
public:
    gost_t(const void* bytes, std::size_t length);
    const char* name() const override { return "GOST-R-34.11-94"; }
    // The 32 digest bytes as eight words, word i from bytes 4i..4i+3 read
    // little-endian.
    void words(std::uint32_t out[8]) const;

private:
    mutable std::uint32_t words_[8] = {};
    mutable bool have_words_ = false;
};

// Fills eight words with the GOST R 34.11-94 digest of the bytes.
void gost_digest_words(const void* bytes, std::size_t length, std::uint32_t out[8]);

} // namespace hash
} // namespace runtime
