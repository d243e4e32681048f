#pragma once
// The signature challenge of SIGNMESSAGE and SIGNATURE: 8 unsigned 32-bit words, sent as 8
// parameters of exactly 8 lower-case hexadecimal digits each.

#include <network/proto/cmd/params.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace network::proto::c2s {

using challenge_t = std::array<std::uint32_t, 8>;

// Fills the words with random values and returns their text: the 8 words separated by one blank
// (71 characters).
std::string make_challenge(challenge_t& words);
// Reads 8 consecutive parameters from `position` as hexadecimal words and moves `position` past
// them. A bad word raises number_format_exception; fewer than 8 parameters raise
// text_protocol_error "challenge wants 8 words instead of %zu received".
void parse_challenge(const params_t& params, std::size_t& position, challenge_t& words);

} // namespace network::proto::c2s
