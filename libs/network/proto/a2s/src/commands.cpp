#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/commands.hpp>

namespace network::proto::a2s::commands {

command_ptr offline_done(const std::string& parameter)
{
    return std::make_shared<simple_async_cmd>("OFFLINEDONE", parameter);
}

command_ptr netaddress()
{
    class netaddress final : public async_cmd {
    public:
        request_queue build_cmd() override { return command_line_t("NETADDRESS", false, 0).finish(); }
        bool want_reply() const override { return false; }
        bool applies(client& owner) override { return owner.version_at_least(2, 19); }
    };
    return std::make_shared<netaddress>();
}

} // namespace network::proto::a2s::commands
