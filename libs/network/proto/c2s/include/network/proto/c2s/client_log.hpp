#pragma once
// The log subsystems of the base client layer: "TextProto/Client" under "TextProtocol", and the
// layer's own "TextProto/Client/C2S" under it. Both are registered at start-up.

#include <runtime/log/logging.hpp>

namespace network::proto::c2s {

runtime::logging::subsystem_id_t client_log_parent() noexcept;
// "TextProto/Client/C2S": every line of the base client layer but the channel decisions.
runtime::logging::subsystem_id_t client_log() noexcept;

} // namespace network::proto::c2s
