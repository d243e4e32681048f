#pragma once
// The log subsystem of the session layer and its commands: "TextProto/Client/A2S/Session", under
// the protocol client's "TextProto/Client/A2S". Both it and "TextProto/Client/A2S/Periodical" are
// registered before main, so that a level specification can name them from the start.

#include <runtime/log/logging.hpp>

namespace network::proto::a2s {

runtime::logging::subsystem_id_t session_log();

} // namespace network::proto::a2s
