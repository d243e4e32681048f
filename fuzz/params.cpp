// The parameter codecs of the server's commands: the first byte chooses the codec, the rest is the
// text. 0 the parameter splitter, 1 the quoted-token reader, 2 the rights list of RIGHTS, 3 the
// signature challenge. Holds: only the library's own errors, and where a writer exists a value
// written and read back is the same.
#include "fuzz_support.hpp"

#include <network/proto/a2s/rights.hpp>
#include <network/proto/c2s/challenge.hpp>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string text = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        fuzz::own_errors_only([&] { proto::split_params(text, (data[0] & 0x80) != 0); });
        break;
    case 1:
        tokens(text);
        break;
    case 2:
        rights(text);
        break;
    default:
        challenge(text);
        break;
    }
    return 0;
}
