// The parameter codecs of the server's commands: the first byte chooses the codec (by its value
// modulo 8), the rest is the text. 0 the parameter splitter, 1 the quoted-token reader, 2 the
// rights list of RIGHTS, 4 the capability words of PROTOCOL, 5 the certificate list of SIGNEDCERT,
// the others the signature challenge. Holds: only the library's own errors, and where a writer
// exists a value written and read back is the same.
#include "fuzz_support.hpp"

#include <network/proto/a2s/rights.hpp>
#include <network/proto/c2s/certificates.hpp>
#include <network/proto/c2s/challenge.hpp>
#include <network/proto/c2s/server_capabilities.hpp>
#include <network/proto/cmd/params.hpp>

namespace proto = network::proto;

namespace {

void tokens(const std::string& text)
{
    proto::token_cursor_t cursor{text, 0};
    while (!cursor.at_end()) {
        const std::size_t before = cursor.position;
        std::string token;
        if (!fuzz::own_errors_only([&] { proto::read_token(cursor, token); }))
            return;
        fuzz::require(cursor.position > before, "a token read moves on");
        std::string written;
        proto::write_token(written, token);
        proto::token_cursor_t again{written, 0};
        std::string back;
        proto::read_token(again, back);
        fuzz::require(back == token && again.at_end(), "a written token reads back the same");
    }
}

void rights(const std::string& text)
{
    proto::a2s::rights_map_t first;
    if (!fuzz::own_errors_only([&] { proto::a2s::decode_rights(first, text); }))
        return;
    std::string written;
    proto::a2s::encode_rights(first, written);
    proto::a2s::rights_map_t second;
    proto::a2s::decode_rights(second, written);
    fuzz::require(first == second, "a written rights list reads back the same");
}

void challenge(const std::string& text)
{
    fuzz::own_errors_only([&] {
        const auto params = proto::split_params(text, false);
        std::size_t position = 0;
        proto::c2s::challenge_t words{};
        proto::c2s::parse_challenge(params, position, words);
        fuzz::require(position == 8, "a challenge is 8 words");
    });
}

void capabilities(const std::string& text)
{
    proto::c2s::server_capabilities_t first;
    first.assign(runtime::lstr_t(text));
    for (const auto& word : first.words())
        fuzz::require(!word.empty() && word.find(',') == std::string::npos && first.has(word),
                      "a capability word is a non-empty piece without a comma");
    proto::c2s::server_capabilities_t second;
    second.assign(runtime::lstr_t(first.text()));
    fuzz::require(second.words() == first.words(), "written capability words read back the same");
}

void certificates(const std::string& text)
{
    proto::c2s::certificate_list_t first;
    if (!fuzz::own_errors_only([&] { first = proto::c2s::certificates_from_text(runtime::lstr_t(text)); }))
        return;
    const std::string written = proto::c2s::certificates_to_text(first);
    const auto second = proto::c2s::certificates_from_text(runtime::lstr_t(written));
    fuzz::require(second.size() == first.size(), "a written certificate list keeps its certificates");
    fuzz::require(proto::c2s::certificates_to_text(second) == written, "a certificate list read back writes the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string text = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 8) {
    case 0:
        fuzz::own_errors_only([&] { proto::split_params(text, (data[0] & 0x80) != 0); });
        break;
    case 1:
        tokens(text);
        break;
    case 2:
        rights(text);
        break;
    case 4:
        capabilities(text);
        break;
    case 5:
        certificates(text);
        break;
    default:
        challenge(text);
        break;
    }
    return 0;
}
