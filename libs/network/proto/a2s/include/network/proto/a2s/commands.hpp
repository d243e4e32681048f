#pragma once
// Factories of the outgoing commands. Each makes its command in one allocation with its inputs
// copied, not accepted and with the version unstamped, and sends nothing: the caller hands it to
// client::send and keeps a reference only when the completion is of interest.

#include <network/proto/a2s/async_cmd.hpp>

#include <memory>
#include <string>

namespace network::proto::a2s::commands {

using command_ptr = std::shared_ptr<async_cmd>;

// OFFLINEDONE with the parameter raw (the client passes "%Z" at the start of a session).
command_ptr offline_done(const std::string& parameter);
// NETADDRESS, from protocol 2.19: per interface that is up and not a loopback its name, address,
// netmask and hardware address quoted (from 3.1 two more texts), from the session's snapshot of the
// host's interfaces taken at write time. No usable interface: the keyword alone.
command_ptr netaddress();

} // namespace network::proto::a2s::commands

#include <network/proto/a2s/commands_requests.hpp>
#include <network/proto/a2s/commands_sysinfo.hpp>
