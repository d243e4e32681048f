// The keyword table of the protocol client, first part: the unknown-command handler (every keyword
// has its handler in a source of its own).
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/errors/errors.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/text/excerpt.hpp>

namespace network::proto::a2s::cmds {

bool cmd_unknown_t::on_start(runtime::lstr_t keyword)
{
    // The keyword as received, escaped and cut: it goes into log lines.
    ::network::proto::exceptions_namespace::raise_text_protocol_error("unknown command %s",
                                                                      runtime::excerpt(keyword).c_str());
}

void cmd_unknown_t::execute() {}

void link_orders_table() noexcept {}

} // namespace network::proto::a2s::cmds
