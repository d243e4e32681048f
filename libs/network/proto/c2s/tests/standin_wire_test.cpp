// The stand-in central server speaks the agent's wire form: its builder writes the same bytes as
// the agent's command builder, and each side's parser reads what the other wrote. The signing
// helper's signatures verify with the keys of the certificates that openssl made for it.
#include "standin_fixture.hpp"

#include <parser_fixture.hpp>

#include <network/proto/c2s/server_signature.hpp>
#include <network/proto/cmd/builder.hpp>
#include <network/proto/cmd/params.hpp>
#include <runtime/crypto/x509.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

using network::proto::text_proto_cmd_builder_t;

namespace {

// One command in a form that both builders can be given. body_slot is kept apart from body because
// an empty body and no body are different commands: NOOP has no slot, while the last DATA row has
// one with nothing in it.
struct row_t {
    std::string keyword;
    std::vector<std::pair<std::string, bool>> params; // text, quoted
    bool body_slot;
    std::string body;
};

const std::vector<row_t>& rows()
{
    // Only the DATA rows have a body slot, which matches the body keyword given to both parsers
    // below. The binary body states its length, 9, because a string made from the bare literal
    // would end at the zero byte after "cd".
    static const std::vector<row_t> table = {
        {"PROTOCOL", {{"3", true}, {"63", true}, {"AGENT,COMP,CRYPT", true}}, false, ""},
        {"PING", {{"a b%", true}, {"", true}, {"x\r\ny, z\t", true}, {"\xd0\x9f\x7f", true}}, false, ""},
        {"SIGNMESSAGE", {{"0123abcd", false}, {"line\nend", false}}, false, ""},
        {"NOOP", {}, false, ""},
        {"DATA", {{"name", true}}, true, std::string("ab\r\ncd\0ef", 9)},
        {"DATA", {{"empty", true}}, true, ""},
    };
    return table;
}

std::string cpp_bytes(const row_t& row)
{
    text_proto_cmd_builder_t builder(runtime::lstr_t(row.keyword), row.body_slot);
    for (const auto& [text, quoted] : row.params) {
        // Room for the parameter at its quoted size, plus one byte for the separator put before
        // it.
        builder.reserve(text_proto_cmd_builder_t::quoted_size(runtime::lstr_t(text)) + 1);
        builder.append_separator();
        builder.append_param(runtime::lstr_t(text), quoted);
    }
    // An empty body is never set, so the slot asked for in the constructor must be enough to give
    // the bytes python writes for a body of "".
    if (row.body_slot && !row.body.empty())
        builder.set_body(std::string(row.body));
    std::string bytes;
    builder.finish().copy_to(bytes);
    return bytes;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: 0xd0 must give the indexes 13 and 0, "d0", where a negative char
    // would index outside the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

TEST(StandinWire, BuildsTheAgentsBytesAndBothParsersAgree)
{
    crypto_test::scratch_dir dir;
    // Python builds every row, numbered from 0, from JSON lines.
    std::string requests, cpp_stream;
    // Texts travel as hex so that control bytes and the zero byte pass through JSON unchanged.
    // "raw" lists the positions of the unquoted parameters, [0,1] for SIGNMESSAGE and [] for PING.
    for (std::size_t i = 0; i < rows().size(); ++i) {
        const row_t& row = rows()[i];
        nlohmann::json item = {{"sequence", i}, {"keyword", row.keyword}};
        item["params"] = nlohmann::json::array();
        item["raw"] = nlohmann::json::array();
        for (std::size_t p = 0; p < row.params.size(); ++p) {
            item["params"].push_back(hex(row.params[p].first));
            if (!row.params[p].second)
                item["raw"].push_back(p);
        }
        // The key is left out when there is no slot; an empty body is sent as "".
        if (row.body_slot)
            item["body"] = hex(row.body);
        requests += item.dump() + "\n";
        // The builder is not given the sequence number, so it is put in front here: the PING row
        // starts with "1 ".
        cpp_stream += std::to_string(i) + " " + cpp_bytes(row);
    }
    crypto_test::write_all(dir.file("requests"), requests);
    crypto_test::write_all(dir.file("cpp"), cpp_stream);
    int status = 0;
    const std::string py_stream = crypto_test::run(standin::python() + " '" + standin::script("c2s_wire.py") +
                                                       "' build < '" + dir.file("requests") + "'",
                                                   &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(py_stream, cpp_stream);

    // Python reads the agent's bytes.
    const std::string parsed = crypto_test::run(standin::python() + " '" + standin::script("c2s_wire.py") +
                                                    "' parse --body DATA '" + dir.file("cpp") + "'",
                                                &status);
    ASSERT_EQ(status, 0) << parsed;
    std::istringstream lines(parsed);
    std::string line;
    std::size_t index = 0;
    for (; std::getline(lines, line); ++index) {
        // Stops before rows() is indexed past its end if python reports too many commands; the
        // check after the loop catches too few.
        ASSERT_LT(index, rows().size());
        const row_t& row = rows()[index];
        const auto command = nlohmann::json::parse(line);
        EXPECT_EQ(command["sequence"], index);
        EXPECT_EQ(command["keyword"], row.keyword);
        EXPECT_EQ(command["body"].is_null(), !row.body_slot) << row.keyword;
        if (row.body_slot) {
            EXPECT_EQ(command["body"], hex(row.body));
        }
        // Unquoted by python, compared as the agent's split_params reads the same text.
        const auto params_text = command["params_text"].get<std::string>();
        // Without the UTF-8 repair, so that the texts are compared byte for byte.
        const auto ours = network::proto::split_params(runtime::lstr_t(params_text), false);
        ASSERT_EQ(ours.size(), row.params.size()) << row.keyword;
        for (std::size_t p = 0; p < ours.size(); ++p)
            EXPECT_EQ(ours[p], row.params[p].first) << row.keyword << " " << p;
    }
    EXPECT_EQ(index, rows().size());

    // The agent's parser reads python's bytes, fed one byte at a time.
    parser_test::bench_t bench(true, {"DATA"});
    // Single bytes make every token, escape and body arrive split across calls, so the parser has
    // to keep its state between them.
    for (char c : py_stream)
        bench.feed(std::string(1, c));
    std::size_t completes = 0;
    // Counts the events that begin with "complete ": rfind from position 0 can match only at the
    // start, and each match adds 1.
    for (const auto& event : bench.recorder->without_progress())
        completes += event.rfind("complete ", 0) == 0;
    EXPECT_EQ(completes, rows().size());
    EXPECT_EQ(bench.owner.counter, rows().size());
}

// Signs a fresh challenge with central's private key and looks for the certificate key that
// verifies it.
TEST(StandinWire, SigningHelperSignaturesVerifyWithTheCertifiedKeys)
{
    runtime::security::gost_certificate_t central, stranger;
    central.load_pem_file(runtime::lstr_t(standin::pki() + "/central.crt"));
    stranger.load_pem_file(runtime::lstr_t(standin::pki() + "/stranger.crt"));
    auto central_key = std::make_shared<runtime::security::gost_signature_t>(
        runtime::security::gost_signature_t::from_certificate(central));
    auto stranger_key = std::make_shared<runtime::security::gost_signature_t>(
        runtime::security::gost_signature_t::from_certificate(stranger));

    network::proto::c2s::challenge_t message, r, s;
    const std::string words = network::proto::c2s::make_challenge(message);
    int status = 0;
    const std::string signature =
        crypto_test::run("'" + standin::sign_tool() + "' sign '" + standin::pki() + "/central.key' " + words, &status);
    ASSERT_EQ(status, 0);
    // The trim drops blank ends of the tool's output, such as a final newline, before the
    // parameters are counted.
    const auto params = network::proto::split_params(runtime::lstr_t(signature).trim(), false);
    ASSERT_EQ(params.size(), 16u) << signature;
    // Both calls share the position, so s is read from where r ended; r must be parsed first.
    std::size_t position = 0;
    network::proto::c2s::parse_challenge(params, position, r);
    network::proto::c2s::parse_challenge(params, position, s);
    // The stranger's key comes first, so the search has to pass over a key that does not fit. The
    // result is compared as a pointer: it must be the very object put in the list.
    EXPECT_EQ(network::proto::c2s::find_server_key({stranger_key, central_key}, message, r, s), central_key);
    EXPECT_EQ(network::proto::c2s::find_server_key({stranger_key}, message, r, s), nullptr);
}
