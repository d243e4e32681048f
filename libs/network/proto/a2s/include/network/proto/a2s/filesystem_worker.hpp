#pragma once
// The file-system list sender ("FILESYSTEMS") of the protocol client. Its collecting and sending
// are not in place yet: every operation keeps only what it is given and sends nothing.

#include <network/proto/a2s/client.hpp>

#include <boost/asio/executor.hpp>

#include <cstdint>
#include <memory>

namespace network::proto::a2s {

class client::filesystem_worker : public std::enable_shared_from_this<client::filesystem_worker> {
public:
    explicit filesystem_worker(const boost::asio::executor& executor);
    ~filesystem_worker();
    filesystem_worker(const filesystem_worker&) = delete;
    filesystem_worker& operator=(const filesystem_worker&) = delete;

    void attach(const std::shared_ptr<client>& owner);
    void start();
    void stop();
    // True when the interval changed.
    bool set_interval(std::int64_t interval);

private:
    boost::asio::executor executor_;
    std::weak_ptr<client> client_;
    std::int64_t interval_;
};

} // namespace network::proto::a2s
