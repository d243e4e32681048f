#pragma once
// The environment inventory sender ("FLATENV") of the protocol client: started at each ready
// session, stopped at each end. Its collectors and its sending are not in place yet: every
// operation keeps only what it is given and sends nothing.

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/inventory_storage.hpp>

#include <boost/asio/executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network::proto::a2s {

class client::env_worker : public std::enable_shared_from_this<client::env_worker> {
public:
    explicit env_worker(const boost::asio::executor& executor);
    ~env_worker();
    env_worker(const env_worker&) = delete;
    env_worker& operator=(const env_worker&) = delete;

    // Ties the worker to the client's connected (start) and disconnected (stop) signals.
    void attach(const std::shared_ptr<client>& owner);
    void start();
    void stop();
    // Storage and send interval (10-ns ticks); an empty storage or a zero interval switch the
    // sender off. True when either changed.
    bool configure(sh_env_storage storage, std::int64_t interval);
    // The parameters of one FLATENVRC.
    void on_flatenvrc(const std::vector<std::string>& parameters);

private:
    boost::asio::executor executor_;
    std::weak_ptr<client> client_;
    sh_env_storage storage_;
    std::int64_t interval_;
};

} // namespace network::proto::a2s
