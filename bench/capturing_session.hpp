// A ready 3.62 session of the protocol client that keeps the last line written: the protocol
// client's commands go nowhere but into `last`, for benchmarks of what comes before the socket.
#pragma once

#include <network/proto/a2s/client.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace bench_session {

class capturing_session_t final : public network::proto::a2s::session_layer_iface {
public:
    void add_subscriber(std::weak_ptr<events_t>) override {}
    void on_violation(const std::string&) override {}
    void connect(const std::string&, const network::proto::c2s::connection_settings_t&) override {}
    std::uint64_t send_app_data(network::request_queue& data) override
    {
        data.copy_to(last);
        return last.size();
    }
    void low_level_disconnect() override {}
    bool is_ready() const override { return true; }
    network::proto::c2s::connection_settings_t connection_settings() const override { return {}; }
    std::uint32_t negotiated_major() const override { return 3; }
    std::uint32_t negotiated_minor() const override { return 62; }
    std::uint32_t server_flavour() const override { return 2; }
    const network::proto::c2s::server_capabilities_t& server_capabilities() const override { return capabilities; }
    std::string connection_name() const override { return "bench"; }
    void inject(const std::string&) override {}
    void set_body_writer(std::shared_ptr<network::proto::body_writer_iface>) override {}
    void restart_idle_timer() override {}

    network::proto::c2s::server_capabilities_t capabilities;
    std::string last;
};

} // namespace bench_session
