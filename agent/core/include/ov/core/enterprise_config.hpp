#pragma once
// The agent's server-managed settings: the enterprise agent, enterprise network and unix-agent
// sections, kept in the state cache so that they survive restarts; the getters give the more
// specific section's value first.

#include <cstdint>
#include <memory>
#include <string>

class ov_inventory_t;
namespace network::proto::cfg {
struct config_t;
}

class ov_enterprise_config_t : public std::enable_shared_from_this<ov_enterprise_config_t> {
public:
    static std::shared_ptr<ov_enterprise_config_t> create(ov_inventory_t& agent);
    ~ov_enterprise_config_t();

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

    std::string compression() const;
    std::string discovery() const;
    std::string encryption() const;
    std::string server() const;
    std::string server_pub_key() const;
    std::string server_cert() const;
    std::string find_retry() const;
    std::string find_timeout() const;
    std::string stat_interval() const;
    bool show_srv_messages() const;
    std::uint64_t environment_period() const;
    bool environment_enable() const;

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
