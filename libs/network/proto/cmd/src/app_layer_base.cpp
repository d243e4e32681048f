/*
 * Defines the out-of-line destructors of the two event interfaces, and empty default handlers for
 * disconnection and violation events.
 */
#include <network/proto/cmd/app_layer_base.hpp>

namespace network::proto {

app_layer_events_t::~app_layer_events_t() = default;

void app_layer_events_t::on_disconnected(const std::string&) {}

void app_layer_events_t::on_violation(const std::string&) {}

text_proto_cmd_parser_events_t::~text_proto_cmd_parser_events_t() = default;

} // namespace network::proto
