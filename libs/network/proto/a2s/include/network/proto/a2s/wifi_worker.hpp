#pragma once
// The geolocation sender ("GEOLOCATION") of the protocol client: runs only once a storage is set.
// Its sending is not in place yet: every operation keeps only what it is given and sends nothing.

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/inventory_storage.hpp>

#include <boost/asio/executor.hpp>

#include <cstdint>
#include <memory>

namespace network::proto::a2s {

class client::wifi_worker : public std::enable_shared_from_this<client::wifi_worker> {
public:
    explicit wifi_worker(const boost::asio::executor& executor);
    ~wifi_worker();
    wifi_worker(const wifi_worker&) = delete;
    wifi_worker& operator=(const wifi_worker&) = delete;

    void attach(const std::shared_ptr<client>& owner);
    void start();
    void stop();
    // True when the storage or the interval changed.
    bool configure(sh_wifi_storage storage, std::int64_t interval);

private:
    boost::asio::executor executor_;
    std::weak_ptr<client> client_;
    sh_wifi_storage storage_;
    std::int64_t interval_;
};

} // namespace network::proto::a2s
