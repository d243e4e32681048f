#pragma once
// The agent's server-managed settings: the enterprise agent, enterprise network and unix-agent
// sections, kept in the state cache so that they survive restarts; the getters give the more
// specific section's value first. The connector reads them as its enterprise settings.

#include <ov/connector/enterprise_settings.hpp>

#include <cstdint>
#include <memory>
#include <string>

class ov_inventory_t;
namespace network::proto::cfg {
struct config_t;
}

class ov_enterprise_config_t : public ov::connector::enterprise_settings_iface,
                               public std::enable_shared_from_this<ov_enterprise_config_t> {
public:
    static std::shared_ptr<ov_enterprise_config_t> create(ov_inventory_t& agent);
    ~ov_enterprise_config_t() override;

    // Re-checks the station certificate on the next established connection after the server
    // certificate changed.
    void connect_signals();
    // The first time, converts the older per-section files when a section is missing.
    void configure(bool first_time);
    void load_deprecated();

    // A new section from the server replaces the stored one whole. A changed network section,
    // or a new agent server address while the network section names none, reconnects.
    void set_enterprise_network(const network::proto::cfg::config_t& config);
    void set_enterprise_agent(const network::proto::cfg::config_t& config);
    void set_unix_agent(const network::proto::cfg::config_t& config);

    std::string compression() const override;
    std::string discovery() const;
    std::string encryption() const override;
    std::string server() const override;
    std::string server_pub_key() const override;
    std::string server_cert() const override;
    std::string find_retry() const override;
    std::string find_timeout() const override;
    std::string stat_interval() const;
    bool show_srv_messages() const;
    std::uint64_t environment_period() const override;
    bool environment_enable() const override;

    // Set by each network section whose server certificate text changed; cleared by the next
    // established connection.
    bool server_cert_changed() const noexcept { return server_cert_changed_; }

protected:
    explicit ov_enterprise_config_t(ov_inventory_t& agent);

private:
    void on_connected();

    ov_inventory_t* agent_;
    bool server_cert_changed_ = false;
};
