/*
 * Gives the client's log lines their own subsystem, nested under the text protocol's.
 */
#include <network/proto/a2s/client_log.hpp>

namespace network::proto::a2s {

runtime::logging::subsystem_id_t client_log_subsystem()
{
    namespace logging = runtime::logging;
    // Registered once, on the first call, even when several threads arrive together.
    static const logging::subsystem_id_t id = [] {
        const auto parent = logging::register_subsystem(logging::subsystems::text_protocol, "TextProto/Client");
        return logging::register_subsystem(parent, "TextProto/Client/A2S");
    }();
    return id;
}

} // namespace network::proto::a2s
