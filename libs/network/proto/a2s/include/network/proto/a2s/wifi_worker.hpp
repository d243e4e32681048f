#pragma once
// The geolocation sender ("GEOLOCATION") of the protocol client: once a storage is set and unless
// the server says "NOGEO", it sends the host's global IPv4 addresses about 3 seconds after each
// ready session and then once per interval, whenever they differ from the text last stored.

#include <network/proto/a2s/async_cmd.hpp>
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/geo_filter.hpp>
#include <network/proto/a2s/if_worker.hpp>
#include <network/proto/a2s/inventory_storage.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace network::proto::a2s {

class client::wifi_worker : public if_worker<client::wifi_worker> {
public:
    class geo_cmd;

    static constexpr const char* worker_name = "WiFi geo location";
    static constexpr const char* timer_line = "WiFi timer expired";
    // The storage key of the address list.
    static constexpr std::int32_t storage_key = 3;

    explicit wifi_worker(const boost::asio::any_io_executor& executor);
    ~wifi_worker();

    // True when the storage or the interval changed (the client then stops and starts the worker).
    bool configure(sh_wifi_storage storage, std::int64_t interval);

    bool supported(client& owner) const;
    bool configured() const { return storage_ && interval_ != 0; }
    void on_start();
    void on_stop();
    void on_expiry(client& owner);

    // The host's interfaces; tests put others in.
    std::function<utils::interface_list()> list_interfaces = [] { return utils::interfaces(AF_INET); };

private:
    sh_wifi_storage storage_;
};

class client::wifi_worker::geo_cmd : public async_cmd {
public:
    geo_cmd(std::string request_id, std::string payload, std::int32_t type)
        : request_id_(std::move(request_id)), payload_(std::move(payload)), type_(type)
    {
    }
    request_queue build_cmd() override { return geolocation_line(request_id_, payload_, type_); }
    bool want_reply() const override { return false; }
    std::size_t held_bytes() const override { return line_allowance + request_id_.size() + payload_.size(); }
    bool restarts_idle_timer() const override { return true; }

private:
    std::string request_id_;
    std::string payload_;
    std::int32_t type_;
};

} // namespace network::proto::a2s
