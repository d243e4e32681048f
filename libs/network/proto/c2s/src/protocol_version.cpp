/*
 * Compares the client's protocol version with the server's and derives what the rest of the
 * handshake relies on. The decision gathers the version to use, the server's flavour and the kind
 * of machine name, and leaves logging and refusal to the caller. A separate check limits which
 * version the client itself may be configured with.
 */
#include <network/proto/c2s/protocol_version.hpp>

#include <runtime/log/exceptions.hpp>

namespace network::proto::c2s {

const char* flavour_name(std::int32_t flavour) noexcept
{
    switch (flavour) {
    case fl_vennix:
        return "Vennix";
    case fl_ovsuite:
        return "OVSuite";
    case fl_marlock:
        return "Marlock";
    default:
        return "Unknown";
    }
}

version_decision_t decide_version(protocol_version_t own, protocol_version_t server,
                                  const server_capabilities_t& capabilities)
{
    version_decision_t decision;
    // The first match wins, so a server that lists several CNAME words gets NBT before DNS and DNS
    // before FQDN.
    if (capabilities.has("CNAME:NBT"))
        decision.machine_name_kind = mn_netbios;
    else if (capabilities.has("CNAME:DNS"))
        decision.machine_name_kind = mn_host;
    else if (capabilities.has("CNAME:FQDN"))
        decision.machine_name_kind = mn_fqdn;

    // A flavour named by the server beats any guess. Otherwise the version decides: 2.18 gives
    // OVSuite, 2.30 gives Vennix, and 3.0 or later gives OVSuite with a warning.
    if (capabilities.has("FL:VENNIX"))
        decision.flavour = fl_vennix;
    else if (capabilities.has("FL:OVSUITE"))
        decision.flavour = fl_ovsuite;
    else if (capabilities.has("FL:MARLOCK"))
        decision.flavour = fl_marlock;
    else if (server.major < 2)
        decision.flavour = fl_ovsuite;
    else if (server.major == 2)
        decision.flavour = server.minor >= 30 ? fl_vennix : fl_ovsuite;
    else {
        decision.flavour = fl_ovsuite;
        decision.flavour_warning = true;
    }

    decision.too_ancient = !server.at_least(2, 18);
    // The relation describes the server: for own 2.30 and server 3.1 it is "newest" and 2.30 is
    // used.
    if (!own.at_least(server.major, server.minor)) {
        decision.negotiated = own;
        decision.relation = "newest";
    } else if (!(own == server)) {
        decision.negotiated = server;
        decision.relation = "older";
    } else {
        decision.negotiated = server;
        decision.relation = "the same";
    }
    return decision;
}

// Accepts 2.18 up to, but not including, 3.64.
void check_own_version(protocol_version_t own)
{
    if (!own.at_least(2, 18))
        ::exceptions_namespace::raise_BUG_exception("requested the older version of the protocol supported (%u.%u)",
                                                    own.major, own.minor);
    if (own.at_least(3, 64))
        ::exceptions_namespace::raise_BUG_exception("requested the newer version of the protocol supported (%u.%u)",
                                                    own.major, own.minor);
}

} // namespace network::proto::c2s
