#pragma once
// The agent's server-managed settings: the enterprise agent, enterprise network and unix-agent
// sections; the getters give the more specific section's value first.

#include <cstdint>
#include <memory>
#include <string>

class ov_inventory_t;

class ov_enterprise_config_t : public std::enable_shared_from_this<ov_enterprise_config_t> {
public:
    static std::shared_ptr<ov_enterprise_config_t> create(ov_inventory_t& agent);
    ~ov_enterprise_config_t();

    void connect_signals();
    void configure(bool first_time);

    void set_enterprise_network(const std::string& section);
    void set_unix_agent(const std::string& section);
    void set_enterprise_agent(const std::string& section);

    bool environment_enable() const;
    std::uint32_t environment_period() const;
    std::string find_retry() const;
    std::string find_timeout() const;
    std::string discovery() const;
    bool show_srv_messages() const;
    std::string stat_interval() const;

protected:
    explicit ov_enterprise_config_t(ov_inventory_t& agent);

private:
    ov_inventory_t* agent_;
};
