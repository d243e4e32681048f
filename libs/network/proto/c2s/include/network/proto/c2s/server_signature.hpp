#pragma once
// The check of the server's SIGNATURE: a GOST R 34.10 signature (R, S) over the message M, each
// eight 32-bit words. M is the 32 bytes of its words, each little-endian, word 0 first; R and S
// are the numbers whose least significant 32-bit word is word 0.

#include <network/proto/c2s/challenge.hpp>
#include <network/proto/c2s/protocol_version.hpp>

#include <runtime/crypto/gost_key.hpp>

#include <memory>
#include <vector>

namespace network::proto::c2s {

using server_keys_t = std::vector<std::shared_ptr<runtime::security::gost_signature_t>>;

// Whether the key verifies the signature. The runtime's verify answers 0 for a valid signature;
// this is the one place that reads that answer.
bool signature_valid(const runtime::security::gost_signature_t& key, const challenge_t& message, const challenge_t& r,
                     const challenge_t& s);

// The first key, in order, that verifies the signature, or none.
std::shared_ptr<runtime::security::gost_signature_t>
find_server_key(const server_keys_t& keys, const challenge_t& message, const challenge_t& r, const challenge_t& s);

// The 24-word SIGNATURE carries a message that the server chose, which proves nothing about the
// server of this connection (anyone who recorded an exchange can replay it). It is taken only from
// an agent that announces a version below 2.30, where no challenge exists.
constexpr bool server_chosen_message_allowed(protocol_version_t own) noexcept { return !own.at_least(2, 30); }

} // namespace network::proto::c2s
