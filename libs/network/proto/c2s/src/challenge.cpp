/*
 * Makes a challenge of random 32-bit words together with its hexadecimal text, and reads such
 * words back from command parameters.
 */
#include <network/proto/c2s/challenge.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/crypto/ssl.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/text/numbers.hpp>

namespace network::proto::c2s {

std::string make_challenge(challenge_t& words)
{
    std::string text;
    text.reserve(words.size() * 9);
    for (auto& word : words) {
        word = runtime::ssl::random_u32();
        if (!text.empty())
            text += ' ';
        text += runtime::hex32_string(word, true);
    }
    return text;
}

void parse_challenge(const params_t& params, std::size_t& position, challenge_t& words)
{
    // The position is tested first because the unsigned subtraction would wrap if it lay past the
    // end.
    if (position > params.size() || params.size() - position < words.size())
        network::proto::exceptions_namespace::raise_text_protocol_error(
            "challenge wants %zu words instead of %zu received", words.size(),
            position > params.size() ? std::size_t{0} : params.size() - position);
    for (auto& word : words)
        word = runtime::parse_hex(params[position++]);
}

} // namespace network::proto::c2s
