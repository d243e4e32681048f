// A program that registers a second handler for a keyword the protocol client already has: its
// start-up must stop before main.
#include <network/proto/a2s/client_handlers.hpp>

#include <cstdio>

namespace {

class second_scan : public network::proto::a2s::cmds::checked_cmd_t<second_scan> {
public:
    static constexpr std::string_view name = "SCAN";
    static constexpr network::proto::a2s::cmds::param_rule_t rule = network::proto::a2s::cmds::no_check;
    static constexpr network::proto::a2s::cmds::body_rule_t body = network::proto::a2s::cmds::no_body;
    using checked_cmd_t::checked_cmd_t;
};

} // namespace

int main()
{
    // Links the client, and with it its keyword table.
    auto make = &network::proto::a2s::client::make;
    std::printf("main ran %d\n", make != nullptr);
    return 0;
}
