// The keyword table of the protocol client, second part: empty now that every keyword has its
// handler in a source of its own; kept for the programs that name it.
#include <network/proto/a2s/client_handlers.hpp>
namespace network::proto::a2s::cmds {

void link_services_table() noexcept {}

} // namespace network::proto::a2s::cmds
