#include <network/proto/c2s/client_log.hpp>

namespace network::proto::c2s {

namespace logging = runtime::logging;

logging::subsystem_id_t client_log_parent() noexcept
{
    static const logging::subsystem_t parent(logging::subsystems::text_protocol, "TextProto/Client");
    return parent.id();
}

logging::subsystem_id_t client_log() noexcept
{
    static const logging::subsystem_t own(client_log_parent(), "TextProto/Client/C2S");
    return own.id();
}

namespace {
// Registered before main, so that a level specification can name them from the start.
const logging::subsystem_id_t registered_at_start = client_log();
} // namespace

} // namespace network::proto::c2s
