#pragma once
// The my-info publisher: keeps the station's connection state (in the state cache) and the last
// connection events, and publishes them to the configuration daemon at most once per 250 ms.
// The agent object's ov_my_info_t forwards its operations here and supplies the links.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <error.pb.h>
#include <ovagent_appinfo.pb.h>

namespace ov::cache {
class store_t;
}

// What the publisher needs of the agent object.
struct ov_my_info_links_t {
    std::function<ov::cache::store_t&()> store; // the cache manager's store
    std::function<bool()> is_fallback;          // the agent settings hold a fallback
    std::function<std::string()> station_id;    // the server connection's station ID
    std::function<std::vector<std::string>()> user_cert_ids;
    std::function<std::vector<std::string>()> server_cert_ids;
    std::function<void(const zl::OVAgentAppInfo&)> send_my_info; // MY_INFO_NOTIFICATION
    std::function<void(zl::ErrorCode)> shutdown;                 // the agent's shutdown
};

class ov_my_info_publisher_t {
public:
    static constexpr std::chrono::milliseconds publish_delay{250};
    static constexpr std::size_t ring_capacity = 16;

    ov_my_info_publisher_t(boost::asio::io_context& io, ov_my_info_links_t links);
    ov_my_info_publisher_t(const ov_my_info_publisher_t&) = delete;
    ov_my_info_publisher_t& operator=(const ov_my_info_publisher_t&) = delete;

    void set_connecting(const std::string& server);
    void set_pending(const std::string& server);
    void set_accepted(const std::string& server);

    void log_connecting(const std::string& endpoint);
    void log_connected(const std::string& endpoint);
    void log_error(const std::string& endpoint, zl::OVError code);
    void log_paused(const std::string& endpoint, std::uint32_t milliseconds);
    void add_log(const zl::OVLog& event);

    // Arms the publication timer unless it is armed.
    void schedule_publish();

    const boost::circular_buffer<zl::OVLog>& events() const noexcept { return ring_; }

private:
    void set_state(int state, const std::string& server);
    void on_timer(const boost::system::error_code& ec);
    static zl::OVLog event(const std::string& endpoint);

    ov_my_info_links_t links_;
    boost::asio::steady_timer timer_;
    boost::circular_buffer<zl::OVLog> ring_;
};
