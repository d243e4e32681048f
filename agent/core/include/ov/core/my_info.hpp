#pragma once
// The agent's status towards the central server as the configuration daemon shows it: the
// connection state, the last connection events, published as MY_INFO_NOTIFICATION.

#include <ovagent_appinfo.pb.h>

#include <cstdint>
#include <memory>
#include <string>

class ov_inventory_t;
class ov_my_info_publisher_t;

class ov_my_info_t {
public:
    explicit ov_my_info_t(ov_inventory_t& agent);
    ~ov_my_info_t();

    void set_connecting(const std::string& server);
    void set_pending(const std::string& server);
    void set_accepted(const std::string& server);
    void log_connecting(const std::string& endpoint);
    void log_connected(const std::string& endpoint);
    void log_error(const std::string& endpoint, zl::OVError code);
    void log_paused(const std::string& endpoint, std::uint32_t milliseconds);
    void add_log(const zl::OVLog& event);
    // Publishes soon, unless a publication is already pending.
    void schedule_publish();

private:
    ov_inventory_t* agent_;
    // Destroying it cancels a pending publication.
    std::unique_ptr<ov_my_info_publisher_t> publisher_;
};
