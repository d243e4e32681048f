/*
 * Registers two log subsystems under client_log_subsystem() during static initialisation, so they
 * do not depend on a first log call.
 */
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/session_log.hpp>

namespace network::proto::a2s {

namespace logging = runtime::logging;

logging::subsystem_id_t session_log()
{
    // A function-local static registers once, even when another file's initialiser calls first.
    static const logging::subsystem_id_t id =
        logging::register_subsystem(client_log_subsystem(), "TextProto/Client/A2S/Session");
    return id;
}

namespace {
const logging::subsystem_id_t registered_at_start = session_log();
const logging::subsystem_id_t periodical_at_start =
    logging::register_subsystem(client_log_subsystem(), "TextProto/Client/A2S/Periodical");
} // namespace

} // namespace network::proto::a2s
