// The inventory senders of the protocol client: the environment, file-system and geolocation
// workers over their common start, stop and timer steps (if_worker.hpp).
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/env_worker.hpp>
#include <network/proto/a2s/filesystem_worker.hpp>
#include <network/proto/a2s/inventory_storage.hpp>
#include <network/proto/a2s/wifi_worker.hpp>

#include <runtime/log/error_report.hpp>
#include <runtime/sys/sysinfo.hpp>
#include <runtime/time/clock.hpp>

#include <exception>

namespace network::proto::a2s {

namespace lg = runtime::logging;

if_env_storage::~if_env_storage() = default;
if_wifi_storage::~if_wifi_storage() = default;

// Takes a printf-style format and writes to the periodical subsystem. The argument list is opened
// only when the level is enabled, so a disabled level formats nothing; the arguments must match
// the format, as with printf.
void periodical_log(lg::level_t level, const char* format, ...)
{
    if (auto key = lg::is_enabled(periodical_log_subsystem(), level)) {
        va_list args;
        va_start(args, format);
        lg::vprint(key, format, args);
        va_end(args);
    }
}

namespace {

// Tick of the environment worker. It bounds how long a requested category waits before it is
// looked at.
constexpr std::int64_t one_minute = 60 * runtime::ticks_per_second;

// Runs a step of a timer; a failure is logged on the client's subsystem with the format.
template <class Step> void guarded(const char* format, Step&& step)
{
    // No exception leaves this function, so the on_expiry methods that use it still reach their
    // schedule call after a failure. The second handler passes a null pointer because an exception
    // of unknown type has no text to give.
    try {
        step();
    } catch (const std::exception& e) {
        exceptions::impl::log_exception(0, client_log_subsystem(), format, &e);
    } catch (...) {
        exceptions::impl::log_exception(0, client_log_subsystem(), format, nullptr);
    }
}

} // namespace

// ---------------------------------------------------------------- environment

client::env_worker::env_worker(const boost::asio::any_io_executor& executor, const env_sources_t& sources)
    : if_worker(executor), executor_(executor), inventory_(sources)
{
}

client::env_worker::~env_worker()
{
    // The exchange takes the timer out of the field in one step, so whichever of on_stop and the
    // destructor comes first stops it and the other finds null.
    if (auto ticks = std::atomic_exchange(&ticks_, std::shared_ptr<timers::periodic>())) {
        ticks->unsubscribe(subscription_);
        ticks->stop();
    }
}

// Returns true only if the storage or the interval differs from the current one, and false when
// nothing was changed. Both are compared and replaced under one lock, so a pass never sees one new
// and one old value.
bool client::env_worker::configure(sh_env_storage storage, std::int64_t interval)
{
    std::lock_guard<runtime::mutex_t> guard(lock_);
    if (storage == storage_ && interval == interval_)
        return false;
    storage_ = std::move(storage);
    interval_ = interval;
    return true;
}

// Needs protocol 3.1 or later, and the server can turn the inventory off with the NOENV
// capability.
bool client::env_worker::supported(client& owner) const
{
    return owner.version_at_least(3, 1) && !owner.server_capabilities().has("NOENV");
}

// Starts the minute timer that does the actual sending; the configured interval only marks when a
// full pass is due. The worker must be owned by a shared_ptr, as shared_from_this throws
// otherwise.
void client::env_worker::on_start()
{
    periodical_log(debug3, "Environment information started");
    auto ticks = timers::create_periodic(executor_, one_minute);
    // A weak pointer, so that the timer and the worker do not keep each other alive; a tick for a
    // worker that is gone, or a cancelled one, does nothing.
    std::weak_ptr<env_worker> weak = shared_from_this();
    subscription_ = ticks->subscribe(
        [weak](bool cancelled) {
            if (auto self = weak.lock(); self && !cancelled)
                self->on_tick();
        },
        false);
    // The timer is subscribed and stored before it is started, so the first tick has its handler
    // and a stop can already find the timer.
    std::atomic_store(&ticks_, ticks);
    ticks->start();
}

void client::env_worker::on_stop()
{
    {
        // The lock covers the reset alone and is released before the timer is touched, because a
        // tick that is under way takes the same lock in pass.
        std::lock_guard<runtime::mutex_t> guard(lock_);
        inventory_.reset();
    }
    if (auto ticks = std::atomic_exchange(&ticks_, std::shared_ptr<timers::periodic>())) {
        ticks->unsubscribe(subscription_);
        ticks->stop();
    }
    periodical_log(debug3, "Environment information stopped");
}

void client::env_worker::on_expiry(client&)
{
    // Only leaves a mark. The gathering happens at the next minute tick, so a full pass runs up to
    // a minute after the interval has expired.
    request(env_all);
    std::int64_t interval;
    {
        std::lock_guard<runtime::mutex_t> guard(lock_);
        interval = interval_;
    }
    schedule(interval);
}

void client::env_worker::request(std::int32_t category)
{
    // Has its own mutex because the inventory can call this through links while pass or
    // on_flatenvrc holds lock_. Repeated requests for a category collapse in the set.
    std::lock_guard<std::mutex> guard(request_lock_);
    if (category == env_all)
        request_all_ = true;
    else
        requested_.insert(category);
}

void client::env_worker::on_tick()
{
    // Leaves before the requests are taken out, so they stay pending when the client is gone.
    if (!client_.lock())
        return;
    bool all = false;
    std::set<std::int32_t> some;
    {
        std::lock_guard<std::mutex> guard(request_lock_);
        // The marks are swapped out under the lock and worked off without it; whatever is
        // requested during the passes waits for the next tick.
        std::swap(all, request_all_);
        some.swap(requested_);
    }
    // A category the server asked for again goes also when a full pass is due at the same tick
    // (at a one-minute period one always is), unless that pass sent its body already.
    std::set<std::int32_t> sent;
    // For example, with a full pass due and categories 3 and 5 requested, a full pass that reports
    // 3 as sent leaves one more pass, for 5.
    if (all)
        sent = pass(env_all);
    for (const std::int32_t category : some)
        if (!sent.count(category))
            pass(category);
    if (!all && some.empty())
        periodical_log(runtime::logging::levels::debug2, "Environment periodic timer has nothing to do");
}

// Builds the callbacks through which the inventory reaches storage, connection and request marks.
// It reads storage_, so the caller must hold lock_, as pass and on_flatenvrc do.
env_links_t client::env_worker::links(client& owner)
{
    env_links_t l;
    l.connection_name = owner.connection_name();
    const sh_env_storage storage = storage_;
    const std::string name = l.connection_name;
    // Holds copies of the storage and the connection name, so a later configure does not change
    // the storage in the middle of a pass. Without a storage the loaded text is empty and storing
    // does nothing.
    l.load = [storage, name](std::int32_t category) {
        std::string text;
        if (storage)
            storage->load(category, name, text);
        return text;
    };
    l.store = [storage, name](std::int32_t category, const std::string& hash) {
        if (storage)
            storage->store(category, name, hash);
    };
    std::weak_ptr<client> weak_owner = client_;
    l.send = [weak_owner](const std::string& category, std::string payload) {
        if (auto c = weak_owner.lock())
            c->send(std::make_shared<flatenv_cmd>(category, std::move(payload)));
    };
    // Captures the bare worker pointer, so the links must not be used after the worker is gone.
    l.request = [this](std::int32_t category) { request(category); };
    return l;
}

// Returns the categories whose bodies were sent, which on_tick uses to avoid sending one twice;
// the set is empty if the client is gone. lock_ is held for the whole pass, so an answer handled
// by on_flatenvrc waits for its end.
std::set<std::int32_t> client::env_worker::pass(std::int32_t category)
{
    const auto owner = client_.lock();
    if (!owner)
        return {};
    std::lock_guard<runtime::mutex_t> guard(lock_);
    return inventory_.pass(category, links(*owner));
}

void client::env_worker::on_flatenvrc(const std::vector<std::string>& parameters)
{
    const auto owner = client_.lock();
    if (!owner)
        return;
    std::lock_guard<runtime::mutex_t> guard(lock_);
    inventory_.on_flatenvrc(parameters, links(*owner));
}

// ---------------------------------------------------------------- file systems

client::filesystem_worker::filesystem_worker(const boost::asio::any_io_executor& executor) : if_worker(executor) {}
client::filesystem_worker::~filesystem_worker() = default;

// Reports whether the interval really changed, in the same way as the configure methods.
bool client::filesystem_worker::set_interval(std::int64_t interval)
{
    std::lock_guard<runtime::mutex_t> guard(lock_);
    if (interval == interval_)
        return false;
    interval_ = interval;
    return true;
}

bool client::filesystem_worker::supported(client& owner) const
{
    return owner.version_at_least(3, 60) && !owner.server_capabilities().has("NOFSLIST");
}

void client::filesystem_worker::on_start()
{
    periodical_log(debug3, "Filesystem information started");
    // A hash left from an earlier run would otherwise hold back the list after a restart even
    // though it has to be sent anew.
    last_hash_.clear();
}

void client::filesystem_worker::on_stop() { periodical_log(debug3, "Filesystem information stopped"); }

// Sends the volume list only when its hash differs from the last one sent. The return inside the
// lambda leaves only the guarded step, so the next run is scheduled in any case.
void client::filesystem_worker::on_expiry(client& owner)
{
    guarded("Unable to gather filesystems information because of %s", [&] {
        volume_list_t volumes = list_volumes();
        // The hash has to be computed before the volumes are moved into the command.
        std::string hash = volumes_hash(volumes);
        if (hash == last_hash_)
            return;
        last_hash_ = std::move(hash);
        owner.send(std::make_shared<filesystem_cmd>(std::move(volumes)));
    });
    schedule(interval_);
}

// ---------------------------------------------------------------- geolocation

client::wifi_worker::wifi_worker(const boost::asio::any_io_executor& executor) : if_worker(executor) {}
client::wifi_worker::~wifi_worker() = default;

bool client::wifi_worker::configure(sh_wifi_storage storage, std::int64_t interval)
{
    std::lock_guard<runtime::mutex_t> guard(lock_);
    if (storage == storage_ && interval == interval_)
        return false;
    storage_ = std::move(storage);
    interval_ = interval;
    return true;
}

// Asks for no minimum protocol version, unlike the other two workers; only the NOGEO capability
// turns it off.
bool client::wifi_worker::supported(client& owner) const { return !owner.server_capabilities().has("NOGEO"); }

void client::wifi_worker::on_start() { periodical_log(debug3, "WiFi information started"); }

void client::wifi_worker::on_stop() { periodical_log(debug3, "WiFi information stopped"); }

void client::wifi_worker::on_expiry(client& owner)
{
    const std::string request_id = runtime::make_uuid();
    guarded("Unable to check IP interfaces because of %s", [&] {
        const std::string payload = global_ipv4_payload(list_interfaces());
        // With nothing to report, neither the storage nor the server is touched, so the payload
        // stored earlier remains the one to compare with.
        if (payload.empty())
            return;
        sh_wifi_storage storage;
        {
            // The handle is copied under the lock and used outside it, so loading and storing do
            // not hold up configure. Without a storage nothing is sent, since there is nothing to
            // compare with.
            std::lock_guard<runtime::mutex_t> guard(lock_);
            storage = storage_;
        }
        if (!storage)
            return;
        std::string stored;
        storage->load(storage_key, stored);
        // Compares with the stored payload and not with a field of the worker, so an unchanged
        // address list stays unsent for as long as the storage keeps it.
        if (stored == payload)
            return;
        // Storing precedes sending: if the store throws, guarded logs it, nothing is sent, and the
        // next run tries again.
        storage->store(storage_key, payload);
        owner.send(std::make_shared<geo_cmd>(request_id, payload, geo_report_addresses));
    });
    schedule(interval_);
}

} // namespace network::proto::a2s
