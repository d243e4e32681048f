/*
 * Makes the OFFLINEDONE command, a simple_async_cmd that carries the caller's parameter.
 */
#include <network/proto/a2s/commands.hpp>

namespace network::proto::a2s::commands {

command_ptr offline_done(const std::string& parameter)
{
    return std::make_shared<simple_async_cmd>("OFFLINEDONE", parameter);
}

} // namespace network::proto::a2s::commands
