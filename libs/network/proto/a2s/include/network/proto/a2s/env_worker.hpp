#pragma once
// The environment inventory sender ("FLATENV") of the protocol client. Started at each ready
// session of a server at 3.1 or later without "NOENV", once a storage and an interval are set: its
// one-shot timer marks a full pass due (3 seconds after the start, then once per interval), and a
// one-minute periodic timer runs the passes that are due. Between sessions the inventory forgets
// what it sent; the confirmed hashes live in the storage.

#include <network/proto/a2s/async_cmd.hpp>
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/env_inventory.hpp>
#include <network/proto/a2s/if_worker.hpp>
#include <network/proto/a2s/inventory_storage.hpp>
#include <network/timers/periodic.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace network::proto::a2s {

class client::env_worker : public if_worker<client::env_worker> {
public:
    class flatenv_cmd;

    static constexpr const char* worker_name = "flat environment";
    static constexpr const char* timer_line = nullptr;

    // `sources` point the collectors elsewhere than this host (tests).
    explicit env_worker(const boost::asio::any_io_executor& executor, const env_sources_t& sources = {});
    ~env_worker();

    // Storage and send interval (10-ns ticks); an empty storage or a zero interval switch the
    // sender off. True when either changed (the client then stops and starts the worker).
    bool configure(sh_env_storage storage, std::int64_t interval);
    // The parameters of one FLATENVRC.
    void on_flatenvrc(const std::vector<std::string>& parameters);
    // Marks a category (0, 1, 2) or all (-1) as due.
    void request(std::int32_t category);
    // The periodic timer's call: runs the passes that are due.
    void on_tick();
    // Collects, compares and sends one category or all (-1); the categories whose body went.
    std::set<std::int32_t> pass(std::int32_t category);

    // if_worker's steps.
    bool supported(client& owner) const;
    bool configured() const { return storage_ && interval_ != 0; }
    void on_start();
    void on_stop();
    void on_expiry(client& owner);

private:
    env_links_t links(client& owner);

    boost::asio::any_io_executor executor_;
    sh_env_storage storage_;
    env_inventory_t inventory_;
    std::mutex request_lock_;
    bool request_all_ = false;
    std::set<std::int32_t> requested_;
    std::shared_ptr<timers::periodic> ticks_;
    timers::periodic::client* subscription_ = nullptr;
};

// One FLATENV: a category's body, or (empty category) the announcement of unchanged hashes.
class client::env_worker::flatenv_cmd : public async_cmd {
public:
    flatenv_cmd(std::string category, std::string payload)
        : category_(std::move(category)), payload_(std::move(payload))
    {
    }
    request_queue build_cmd() override { return flatenv_line(category_, payload_); }
    bool want_reply() const override { return false; }
    std::size_t held_bytes() const override { return line_allowance + category_.size() + payload_.size(); }
    bool restarts_idle_timer() const override { return true; }

private:
    std::string category_;
    std::string payload_;
};

} // namespace network::proto::a2s
