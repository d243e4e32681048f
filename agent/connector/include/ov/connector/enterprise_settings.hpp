#pragma once
// What the connector reads of the server-managed enterprise settings: the server, its keys and
// certificates and the channel options for the connection parameters, the search settings for
// finding the server, and the environment reports' switch and period. The agent's enterprise
// configuration gives them.

#include <cstdint>
#include <string>

namespace ov::connector {

class enterprise_settings_iface {
public:
    virtual ~enterprise_settings_iface() = default;

    virtual std::string compression() const = 0;
    virtual std::string encryption() const = 0;
    virtual std::string server() const = 0;
    virtual std::string server_pub_key() const = 0;
    virtual std::string server_cert() const = 0;
    virtual std::string find_retry() const = 0;
    virtual std::string find_timeout() const = 0;
    // The period of environment reports in minutes.
    virtual std::uint64_t environment_period() const = 0;
    virtual bool environment_enable() const = 0;
};

} // namespace ov::connector
