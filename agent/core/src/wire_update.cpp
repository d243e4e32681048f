// The updater's links: the agent settings, the state cache, downloads and state reports on the
// server connection, installations through the configuration daemon, the mesh manager told of
// installed updates.
#include <ov/core/wiring.hpp>

#include <ov/cache/manager.hpp>
#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/hostwatch/mesh_manager.hpp>
#include <ov/update/updater.hpp>

#include <network/proto/a2s/async_cmd.hpp>
#include <network/proto/a2s/client.hpp>
#include <network/proto/cmd/body_writer.hpp>

namespace ov::core {

// Builds the updater and subscribes it to session and daemon events. The updater's downloads and
// state reports go out on the server connection, and its installation requests through the
// configuration daemon's link; connect_updater brings in the start and end of a session and the
// update information. The links look their targets up through the agent at each call, so the agent
// must outlive the updater's use of them.
std::shared_ptr<ov::update::updater_t> make_updater(ov_inventory_t& agent)
{
    ov::update::updater_links_t links;
    links.config = [&agent]() -> const ov_config_t& { return agent.config(); };
    links.store = [&agent]() -> ov::cache::store_t& { return agent.cache_manager().store(); };
    links.old_files = [&agent]() -> ov::cache::deprecated_t& { return agent.cache_manager().cache_directory(); };
    // The receiver does more than take the data: give_up_download below uses the same pointer to
    // recognise the download.
    links.send_update_download =
        [&agent](const std::string& product, std::uint64_t revision, std::int32_t tag, const std::string& flags,
                 std::shared_ptr<network::proto::body_writer_iface> receiver, std::function<void(bool)> completion) {
            agent.server_connection().send_update_download(product, revision, tag, flags, std::move(receiver),
                                                           std::move(completion));
        };
    links.send_product_state = [&agent](const std::vector<ov::update::product_status_t>& products, bool anf_state) {
        agent.server_connection().send_product_state(products, anf_state);
    };
    links.send_install_request = [&agent](const zl::InstallRequest& request,
                                          std::function<void(const boost::system::error_code&)> completion) {
        agent.setrond_tie().send_install_request(request, std::move(completion));
    };
    links.give_up_download = [&agent](const std::shared_ptr<network::proto::body_writer_iface>& receiver) {
        // The request has the command machine's channel 1 to itself; the next one is written
        // behind it there, and the answers stay in order.
        constexpr unsigned transfer_channel = 1;
        // There may be no protocol client, and then there is no reply to give up.
        network::proto::a2s::client* client = agent.server_connection().protocol_client();
        if (!client)
            return;
        const std::shared_ptr<network::proto::a2s::async_cmd> command = client->current_command(transfer_channel);
        // The identity of the receiver decides. If the updater gives up receiver A while channel 1
        // already runs a command that writes to receiver B, the pointers differ and B's transfer
        // goes on; without the test the wrong reply would be given up.
        if (command && command->download_target() == receiver)
            client->give_up_reply(transfer_channel, command);
    };
    links.updates_received = [&agent] { agent.mesh_manager().on_updates_received(); };
    links.end_session = [&agent] { agent.server_connection().end_session(); };
    // The written return type makes the result a string of its own, not a reference into the
    // client; without a client it is empty.
    links.session_end_reason = [&agent]() -> std::string {
        const auto& client = agent.server_connection().client();
        return client ? client->end_reason() : std::string();
    };
    return std::make_shared<ov::update::updater_t>(agent.io_context(), std::move(links));
}

// Captures a plain reference, not a shared_ptr, so the subscriptions do not keep the updater
// alive: its owner must hold it while these signals can fire.
void connect_updater(ov_inventory_t& agent, ov::update::updater_t& updater)
{
    agent.server_connection().connected.connect([&updater] { updater.report_state(); });
    agent.server_connection().disconnected.connect([&updater] { updater.on_session_ended(); });
    agent.setrond_tie().update_signal.connect([&updater](const zl::UpdateInfo& info) { updater.on_update_info(info); });
}

} // namespace ov::core
