#pragma once
// The file-system list sender ("FILESYSTEMS") of the protocol client: for servers at 3.60 or later
// without "NOFSLIST", it sends the mounted block-device file systems about 3 seconds after each
// ready session and then, once per interval, whenever the list or its sizes changed.

#include <network/proto/a2s/async_cmd.hpp>
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/filesystems.hpp>
#include <network/proto/a2s/if_worker.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace network::proto::a2s {

class client::filesystem_worker : public if_worker<client::filesystem_worker> {
public:
    class filesystem_cmd;

    static constexpr const char* worker_name = "filesystem information";
    static constexpr const char* timer_line = "Filesystem information timer expired";

    explicit filesystem_worker(const boost::asio::any_io_executor& executor);
    ~filesystem_worker();

    // True when the interval changed (the client then stops and starts the worker).
    bool set_interval(std::int64_t interval);

    bool supported(client& owner) const;
    bool configured() const { return interval_ != 0; }
    void on_start();
    void on_stop();
    void on_expiry(client& owner);

    // The host's mounted file systems; tests put others in.
    std::function<volume_list_t()> list_volumes = read_volumes;

private:
    // The hash of the list sent last; empty after each start.
    std::string last_hash_;
};

class client::filesystem_worker::filesystem_cmd : public async_cmd {
public:
    explicit filesystem_cmd(volume_list_t volumes) : volumes_(std::move(volumes)) {}
    request_queue build_cmd() override { return filesystems_line(volumes_); }
    bool want_reply() const override { return false; }
    std::size_t held_bytes() const override
    {
        std::size_t bytes = line_allowance;
        for (const auto& volume : volumes_)
            bytes += line_allowance + volume.mount_point.size() + volume.device.size();
        return bytes;
    }
    bool restarts_idle_timer() const override { return true; }

private:
    volume_list_t volumes_;
};

} // namespace network::proto::a2s
