// OpenSSL glue: error texts, random draws and X.509v3 extensions.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include "runtime/crypto/ssl.hpp"

namespace {

TEST(Ssl, ErrorCodeTextWithoutStrings)
{
    // A code of an unknown library and reason.
    const unsigned long code = ERR_PACK(120, 0, 77);
    const std::string text = runtime::ssl::error_code_text(code);
    char expected[64];
    // The code is printed as at least eight hex digits with leading zeros, so the expected text is
    // built from the same value.
    std::snprintf(expected, sizeof expected, "unknown error (error 0x%08lx (unknown-lib))", code);
    EXPECT_EQ(text, expected);
    ERR_put_error(120, 0, 77, __FILE__, __LINE__);
    // Reading the text takes the error off OpenSSL's queue, which is why the second call finds
    // nothing and gives the bare text.
    EXPECT_EQ(runtime::ssl::error_text(), expected);
    EXPECT_EQ(runtime::ssl::error_text(), "unknown error");
}

TEST(Ssl, RandomDraws)
{
    unsigned char seen = 0;
    for (int i = 0; i < 64; ++i)
        seen |= runtime::ssl::random_byte();
    // OR-ing 64 draws leaves zero only if every byte was zero, which a working generator
    // practically never produces.
    EXPECT_NE(seen, 0);
    runtime::ssl::seed("caller data", 11);
    runtime::ssl::seed_stamp();
    runtime::ssl::seed_with_stamp("more", 4);
    EXPECT_TRUE(runtime::ssl::rand_ready());
    bool other_thread = false;
    std::thread t([&] {
        unsigned char b[32];
        other_thread = runtime::ssl::random_bytes(b, sizeof b);
    });
    // The join must come before the flag is read, since the other thread writes it without a lock.
    t.join();
    EXPECT_TRUE(other_thread);
    runtime::ssl::seed_probe();
}

TEST(Ssl, AddExtension)
{
    X509* cert = X509_new();
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(runtime::ssl::add_ext(cert, NID_basic_constraints, "critical,CA:FALSE"));
    EXPECT_TRUE(runtime::ssl::add_ext(cert, NID_key_usage, "critical,digitalSignature"));
    // A value that OpenSSL cannot parse gives false and adds nothing, so the count below stays at
    // 2.
    EXPECT_FALSE(runtime::ssl::add_ext(cert, NID_key_usage, "no-such-usage"));
    EXPECT_EQ(X509_get_ext_count(cert), 2);
    // Extensions keep the order in which they were added, so basic constraints sits at index 0.
    EXPECT_EQ(X509_get_ext_by_NID(cert, NID_basic_constraints, -1), 0);
    runtime::ssl::error_text();
    runtime::ssl::x509_free(cert);
}

} // namespace
