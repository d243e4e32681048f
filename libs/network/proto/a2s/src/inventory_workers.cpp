// The inventory senders' places in the protocol client. Their collecting and sending come with
// their own sources; until then they keep their settings and send nothing.
#include <network/proto/a2s/env_worker.hpp>
#include <network/proto/a2s/filesystem_worker.hpp>
#include <network/proto/a2s/inventory_storage.hpp>
#include <network/proto/a2s/wifi_worker.hpp>

namespace network::proto::a2s {

namespace {
// One hour in 10-ns ticks: the send interval until one is configured.
constexpr std::int64_t default_interval = 3600LL * 10'000'000LL;
} // namespace

if_env_storage::~if_env_storage() = default;
if_wifi_storage::~if_wifi_storage() = default;

client::env_worker::env_worker(const boost::asio::executor& executor) : executor_(executor), interval_(default_interval)
{
}
client::env_worker::~env_worker() = default;
void client::env_worker::attach(const std::shared_ptr<client>& owner)
{
    client_ = owner;
    std::weak_ptr<env_worker> weak = shared_from_this();
    owner->connected.connect(10, [weak](connection_errors code, const char*) {
        if (auto self = weak.lock(); self && code == ce_ready)
            self->start();
    });
    owner->disconnected.connect(5, [weak] {
        if (auto self = weak.lock())
            self->stop();
    });
}
void client::env_worker::start() {}
void client::env_worker::stop() {}
bool client::env_worker::configure(sh_env_storage storage, std::int64_t interval)
{
    if (storage == storage_ && interval == interval_)
        return false;
    storage_ = std::move(storage);
    interval_ = interval;
    return true;
}
void client::env_worker::on_flatenvrc(const std::vector<std::string>&) {}

client::wifi_worker::wifi_worker(const boost::asio::executor& executor)
    : executor_(executor), interval_(default_interval)
{
}
client::wifi_worker::~wifi_worker() = default;
void client::wifi_worker::attach(const std::shared_ptr<client>& owner)
{
    client_ = owner;
    std::weak_ptr<wifi_worker> weak = shared_from_this();
    owner->connected.connect(10, [weak](connection_errors code, const char*) {
        if (auto self = weak.lock(); self && code == ce_ready)
            self->start();
    });
    owner->disconnected.connect(5, [weak] {
        if (auto self = weak.lock())
            self->stop();
    });
}
void client::wifi_worker::start() {}
void client::wifi_worker::stop() {}
bool client::wifi_worker::configure(sh_wifi_storage storage, std::int64_t interval)
{
    if (storage == storage_ && interval == interval_)
        return false;
    storage_ = std::move(storage);
    interval_ = interval;
    return true;
}

client::filesystem_worker::filesystem_worker(const boost::asio::executor& executor)
    : executor_(executor), interval_(default_interval)
{
}
client::filesystem_worker::~filesystem_worker() = default;
void client::filesystem_worker::attach(const std::shared_ptr<client>& owner)
{
    client_ = owner;
    std::weak_ptr<filesystem_worker> weak = shared_from_this();
    owner->connected.connect(10, [weak](connection_errors code, const char*) {
        if (auto self = weak.lock(); self && code == ce_ready)
            self->start();
    });
    owner->disconnected.connect(5, [weak] {
        if (auto self = weak.lock())
            self->stop();
    });
}
void client::filesystem_worker::start() {}
void client::filesystem_worker::stop() {}
bool client::filesystem_worker::set_interval(std::int64_t interval)
{
    if (interval == interval_)
        return false;
    interval_ = interval;
    return true;
}

} // namespace network::proto::a2s
