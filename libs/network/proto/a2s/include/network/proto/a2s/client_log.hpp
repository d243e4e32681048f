#pragma once
// The log subsystem of the protocol client, its command machine, its commands and handlers:
// "TextProto/Client/A2S", under "TextProto/Client" under "TextProtocol" (registered on first use;
// registering a name that exists finds it, so the session layer's registration is the same one).

#include <runtime/log/logging.hpp>

namespace network::proto::a2s {

runtime::logging::subsystem_id_t client_log_subsystem();

} // namespace network::proto::a2s
