// SIGNEDCERT against the openssl command line: a certificate chain made by `openssl req` and
// `openssl x509`, authenticated by the digest of `openssl dgst -md5 -hmac`, reaches the hook in
// body order; a body changed by one byte is refused and leaves the SIGNCERT waiting.
#include "test_commands.hpp"
#include <test_support/a2s_fake_session.hpp>

#include <network/proto/a2s/client.hpp>

#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

using a2s_test::client_fixture_t;

namespace {

// The blank in it makes quoting matter: the shell in digest() and the session in deliver() must
// both use exactly this text, or the digests differ.
const char* const password = "s3cret pass";

struct pki_t {
    pki_t()
    {
        int status = -1;
        // The commands are chained with &&, so the first one that fails sets the status. Their
        // output is discarded, which leaves the status as the only sign of failure.
        test_support::run_shell(
            "cd '" + dir.path() +
                "' && openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout ca.key "
                "-out ca.pem -subj /CN=central -days 2 >/dev/null 2>&1 && openssl req -engine gost -newkey gost2001 "
                "-pkeyopt paramset:A -nodes -keyout st.key -out st.csr -subj /CN=station >/dev/null 2>&1 && openssl "
                "x509 -req -engine gost -in st.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out st.pem -days 2 "
                ">/dev/null 2>&1",
            &status);
        EXPECT_EQ(status, 0);
        // A PEM file ends with a line break, so one more makes the empty line between the
        // certificates. The station's comes first because the test expects the subjects in body
        // order.
        body =
            test_support::read_file(dir.file("st.pem")) + "\n" + test_support::read_file(dir.file("ca.pem")) + "\n\n";
    }

    test_support::temp_dir_t dir{"signedcert"};
    // The station's certificate, then the one that signed it, separated by an empty line.
    std::string body;
    // Writes the text to a file so that openssl hashes its exact bytes. sed drops everything up to
    // "= ", and the loop below trims the final line break, leaving bare hex digits.
    std::string digest(const std::string& text) const
    {
        test_support::write_file(dir.file("digest.in"), text);
        std::string out = test_support::run_shell("cd '" + dir.path() + "' && PW='" + password +
                                                  "'; openssl dgst -md5 -hmac \"$PW\" digest.in | sed 's/.*= //'");
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back())))
            out.pop_back();
        return out;
    }
};

// Made once for the test program.
const pki_t& pki()
{
    // Built on the first call, so the keys are generated once and later callers share the same
    // certificates.
    static const pki_t made;
    return made;
}

struct outcome_t {
    std::string violation;
    std::vector<std::string> subjects;
    bool still_waiting = false;
};

// Each call uses a fresh client with one waiting SIGNCERT, so an earlier delivery can't affect the
// result.
outcome_t deliver(const std::string& digest, const std::string& body)
{
    client_fixture_t f;
    f.session->settings.password = password;
    outcome_t out;
    f.hooks->on_signed_certificate = [&](network::proto::a2s::certificate_chain_t&& chain) {
        for (const auto& certificate : chain)
            out.subjects.push_back(certificate->subject_text());
    };
    // Sampled while the violation is being raised; without a violation still_waiting stays false.
    f.client->violation.connect([&](const char*) { out.still_waiting = f.client->current_command(0) != nullptr; });
    f.session->raise_connected();
    a2s_test::endings_t endings;
    f.client->send(a2s_test::make_cmd("SIGNCERT", endings, {.reply = true, .awaited_reply = "SIGNEDCERT"}));
    // The number after T is the body's length in bytes, needed because the body has line breaks of
    // its own.
    out.violation =
        f.session->receive("SIGNEDCERT T" + std::to_string(body.size()) + " " + digest + "\r\n" + body + "\r\n");
    if (out.violation.empty()) {
        EXPECT_TRUE(endings.accepted["SIGNCERT"]);
    }
    return out;
}

TEST(SignedCert, ChainFromOpenssl)
{
    const pki_t& p = pki();
    ASSERT_FALSE(p.body.empty());
    const std::string lower = p.digest(p.body);
    // An MD5 digest is 16 bytes, hence 32 hex digits; an openssl error or empty output stops the
    // test here.
    ASSERT_EQ(lower.size(), 32u) << lower;
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    // The digest must be accepted in either letter case.
    for (const auto& digest : {lower, upper}) {
        SCOPED_TRACE(digest);
        const auto taken = deliver(digest, p.body);
        EXPECT_EQ(taken.violation, "");
        EXPECT_EQ(taken.subjects, (std::vector<std::string>{"/CN=station", "/CN=central"}));
    }

    std::string changed = p.body;
    // Flipping the lowest bit turns 'A' (0x41) into '@' (0x40), for example. The length stays the
    // same, so only the digest of the unchanged body stops matching.
    changed[changed.size() / 3] ^= 0x01;
    const auto refused = deliver(lower, changed);
    EXPECT_EQ(refused.violation, "signed certificate is not authentic");
    EXPECT_TRUE(refused.subjects.empty());
    EXPECT_TRUE(refused.still_waiting);
}

} // namespace
