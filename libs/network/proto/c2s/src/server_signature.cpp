/*
 * Checks a signature against a list of server keys and returns the first key that fits, or null
 * when none does; empty entries in the list are skipped.
 */
#include <network/proto/c2s/server_signature.hpp>

namespace network::proto::c2s {

bool signature_valid(const runtime::security::gost_signature_t& key, const challenge_t& message, const challenge_t& r,
                     const challenge_t& s)
{
    // A result of zero from verify() means a match.
    return key.verify(message.data(), r.data(), s.data()) == 0;
}

std::shared_ptr<runtime::security::gost_signature_t>
find_server_key(const server_keys_t& keys, const challenge_t& message, const challenge_t& r, const challenge_t& s)
{
    for (const auto& key : keys)
        if (key && signature_valid(*key, message, r, s))
            return key;
    return nullptr;
}

} // namespace network::proto::c2s
