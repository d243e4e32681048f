// The base client's parameter forms: server capabilities, signature challenges and certificate
// lists (against certificates made by the openssl command line).
#include <crypto/crypto_test_support.hpp>

#include <network/proto/c2s/certificates.hpp>
#include <network/proto/c2s/challenge.hpp>
#include <network/proto/c2s/server_capabilities.hpp>
#include <network/proto/cmd/params.hpp>
#include <runtime/log/exceptions.hpp>

#include <gtest/gtest.h>

using crypto_test::reason_of;
using crypto_test::run;

// Covers the exact matching of words, the dropping of empty pieces and duplicates, and the return
// values of insert() and erase(), which tell whether the set changed.
TEST(ServerCapabilities, AssignHasInsertErase)
{
    network::proto::c2s::server_capabilities_t caps;
    caps.assign("NORUN,,CNAME:DNS");
    EXPECT_EQ(caps.words(), (std::set<std::string>{"CNAME:DNS", "NORUN"}));
    EXPECT_TRUE(caps.has("NORUN"));
    EXPECT_FALSE(caps.has("norun"));
    EXPECT_FALSE(caps.has(" NORUN"));
    // The space before B is kept as part of the word, and since a space sorts before letters, " B"
    // comes first in the joined text.
    caps.assign(",A,A, B,");
    EXPECT_EQ(caps.words(), (std::set<std::string>{" B", "A"}));
    EXPECT_EQ(caps.text(), " B,A");
    EXPECT_TRUE(caps.insert("C"));
    EXPECT_FALSE(caps.insert("C"));
    EXPECT_TRUE(caps.erase("A"));
    EXPECT_FALSE(caps.erase("A"));
    caps.assign("");
    EXPECT_TRUE(caps.words().empty());
}

TEST(Challenge, MakeAndParse)
{
    network::proto::c2s::challenge_t made{}, parsed{};
    const std::string text = network::proto::c2s::make_challenge(made);
    // Eight words of eight hexadecimal digits and seven spaces between them make 71 characters.
    ASSERT_EQ(text.size(), 71u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef "), std::string::npos);
    // The words around the challenge show that parsing starts at the given position and stops
    // after eight: of ten parameters it begins at 1 and leaves position at 9.
    const std::string line = "x " + text + " y";
    auto params = network::proto::split_params(line, false);
    ASSERT_EQ(params.size(), 10u);
    std::size_t position = 1;
    network::proto::c2s::parse_challenge(params, position, parsed);
    EXPECT_EQ(position, 9u);
    EXPECT_EQ(parsed, made);

    // Short words and upper-case digits are accepted. The bad line has eight words, so its failure
    // comes from xyz; the short one also holds xyz, but its count of seven must be reported first.
    const std::string upper = "0 1 2 3 4 5 6 DEADBEEF", bad = "0 1 2 xyz 4 5 6 DEADBEEF",
                      short_of_one = "0 1 2 xyz 4 5 6";
    params = network::proto::split_params(upper, false);
    position = 0;
    network::proto::c2s::parse_challenge(params, position, parsed);
    EXPECT_EQ(parsed[7], 0xdeadbeefu);
    params = network::proto::split_params(bad, false);
    position = 0;
    EXPECT_THROW(network::proto::c2s::parse_challenge(params, position, parsed),
                 exceptions_namespace::number_format_exception::shell);
    params = network::proto::split_params(short_of_one, false);
    position = 0;
    EXPECT_EQ(reason_of([&] { network::proto::c2s::parse_challenge(params, position, parsed); }),
              "challenge wants 8 words instead of 7 received");
}

// Needs an openssl command with the GOST engine, because the certificates are generated on the
// spot.
TEST(CertificateList, ReadsWhatOpensslMakes)
{
    crypto_test::scratch_dir dir;
    std::string text;
    for (const char* name : {"first", "second"}) {
        int status = 0;
        run("openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout '" +
                dir.file(std::string(name) + ".key") + "' -out '" + dir.file(name) + "' -subj /CN=" + name +
                " -days 2 2>/dev/null",
            &status);
        ASSERT_EQ(status, 0);
        // The added newline leaves an empty line after each certificate, which is what separates
        // the pieces of a list.
        text += crypto_test::read_all(dir.file(name)) + "\n";
    }
    // Leading empty lines are skipped, but an empty piece after a certificate ends the list, so
    // the trailing words are never parsed as one.
    auto list = network::proto::c2s::certificates_from_text("\n" + text + "\n\n\nignored after an empty piece");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->subject_text(), "/CN=first");
    EXPECT_EQ(list[1]->subject_text(), "/CN=second");

    // Writing the list and reading it back must give the same certificates, so the second one is
    // compared as PEM text.
    const std::string written = network::proto::c2s::certificates_to_text(list);
    auto again = network::proto::c2s::certificates_from_text(written);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]->to_pem(), list[1]->to_pem());
    // The output ends with the last dash of the PEM footer, its newline and the empty line that
    // closes the piece.
    EXPECT_EQ(written.substr(written.size() - 3), "-\n\n");

    // Empty text is a valid empty list, while text that is no certificate must throw and not be
    // skipped.
    EXPECT_TRUE(network::proto::c2s::certificates_from_text("").empty());
    EXPECT_THROW(network::proto::c2s::certificates_from_text("not a certificate"), std::exception);
}
