#pragma once
// Protocol versions and the decisions the server's PROTOCOL command fixes: the negotiated version
// (the lower of the agent's and the server's), the server's flavour and the kind of machine name
// it wants reported.

#include <network/proto/c2s/server_capabilities.hpp>

#include <cstdint>

namespace network::proto::c2s {

struct protocol_version_t {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;

    // Major first, then minor.
    constexpr bool at_least(std::uint32_t want_major, std::uint32_t want_minor) const noexcept
    {
        return major > want_major || (major == want_major && minor >= want_minor);
    }
    constexpr bool operator==(const protocol_version_t&) const noexcept = default;
};

// The server's flavour, from its FL: capability word or guessed from its version.
enum flavour_t : std::int32_t { fl_unknown = 0, fl_vennix = 1, fl_ovsuite = 2, fl_marlock = 5 };
// "Vennix", "OVSuite", "Marlock"; "Unknown" for any other value.
const char* flavour_name(std::int32_t flavour) noexcept;

// Which machine name the server wants: CNAME:NBT (also without a word), CNAME:DNS, CNAME:FQDN.
enum machine_name_kind_t : std::uint32_t { mn_netbios = 0, mn_host = 1, mn_fqdn = 2 };

// What one PROTOCOL command decides.
struct version_decision_t {
    protocol_version_t negotiated;
    std::int32_t flavour = fl_unknown;
    std::uint32_t machine_name_kind = mn_netbios;
    // The server's protocol compared with the agent's: "newest", "older" or "the same".
    const char* relation = "the same";
    // The server is below 2.18: the connection ends as a violation.
    bool too_ancient = false;
    // A server from 3.0 on without a flavour word: OVSuite guessed, worth a WARNING.
    bool flavour_warning = false;
};

// The decisions for the agent's own version and the server's version and capability words.
version_decision_t decide_version(protocol_version_t own, protocol_version_t server,
                                  const server_capabilities_t& capabilities);

// The agent announces 2.18 up to 3.63. Others raise BUG_exception "requested the older version of
// the protocol supported (%u.%u)" or "requested the newer version of the protocol supported (%u.%u)".
void check_own_version(protocol_version_t own);

} // namespace network::proto::c2s
