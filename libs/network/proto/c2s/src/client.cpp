/*
 * Runs the base client layer on top of the text protocol layer: it keeps the connection settings,
 * starts connects, passes events to subscribers and decides what follows a disconnect. A
 * successful connect starts a deadline for the opening exchange. When the connection ends, the
 * layer either informs its subscribers or goes on to the next server, depending on readiness and
 * the failover setting. A live connection is left by sending STOP, with a timer as the fallback.
 * One lock guards the settings, name, keys and stored reason, another the timers.
 */
#include <network/proto/c2s/client.hpp>

#include <network/proto/c2s/client_log.hpp>
#include <network/proto/c2s/protocol_version.hpp>
#include <network/proto/cmd/builder.hpp>

#include <network/ip/interfaces.hpp>
#include <network/timers/steady.hpp>

#include <runtime/crypto/hmac.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/time/time.hpp>

namespace network::proto::c2s {

namespace logging = runtime::logging;

namespace {

constexpr std::int64_t second = runtime::ticks_per_second;

// The settings of the layers below: numbered commands both ways, the usual time-outs.
layer_common_t lower_settings(std::uint64_t block_size)
{
    layer_common_t settings;
    settings.idle_timeout = 60 * second;
    settings.flag = false;
    settings.number = 1024;
    settings.discovery = discovery::explorer::settings{3 * second, 3, {}, 16, false};
    settings.block_size = block_size;
    settings.sequence_numbers = true;
    return settings;
}

} // namespace

// ---- events_t: nothing by default

void client_t::events_t::on_connected(bool, const std::string&) {}
void client_t::events_t::on_invalid_signature() {}
void client_t::events_t::on_handshake_step(std::int32_t) {}
void client_t::events_t::on_server_violation(const std::string&) {}
void client_t::events_t::on_emplaced(const std::string&, const std::string&, const std::string&) {}
void client_t::events_t::on_emplace_refused(const std::string&) {}
void client_t::events_t::collect_protocol_flags(const server_capabilities_t&, server_capabilities_t&) {}
void client_t::events_t::on_try_next_server() {}
void client_t::events_t::on_output_drained() {}

// ---- construction

std::shared_ptr<client_t> client_t::make(const boost::asio::any_io_executor& executor, const std::string& protocol_name,
                                         is_ready_t is_ready, std::uint64_t block_size)
{
    link_commands();
    auto layer = std::make_shared<client_t>(private_tag{}, executor, protocol_name, std::move(is_ready), block_size);
    layer->subscribe();
    // A weak pointer to the layer can be formed only once the shared one exists, so this step
    // cannot move into the constructor.
    layer->lower()->add_subscriber(std::weak_ptr<text_protocol_layer::events_t>(layer));
    std::weak_ptr<client_t> weak = layer;
    // The lower layer keeps this handler and the layer owns the lower one, so a strong pointer
    // here would form a cycle and neither would be freed.
    layer->lower()->set_handshake_failure_handler([weak] {
        if (auto alive = weak.lock())
            alive->reject_server_signature();
    });
    return layer;
}

client_t::client_t(private_tag, const boost::asio::any_io_executor& executor, const std::string& protocol_name,
                   is_ready_t is_ready, std::uint64_t block_size)
    : app_layer_base(text_protocol_layer::make(executor, lower_settings(block_size))),
      protocol_name_(protocol_name),
      is_ready_(std::move(is_ready))
{
    // No other thread knows the object yet, so the name is set without its lock, which is
    // initialised only afterwards.
    name_ = lower()->connection_name();
    settings_lock_.init();
    timer_lock_.init();
    const auto& strand = lower()->strand();
    // On the strand, the timer handlers run in turn with the connection's own handlers; without a
    // strand the plain executor is used.
    disconnect_timer_ = timers::create_steady(strand ? boost::asio::any_io_executor(*strand) : executor);
    ready_timer_ = timers::create_steady(strand ? boost::asio::any_io_executor(*strand) : executor);
    if (auto key = logging::is_enabled(client_log(), logging::levels::trace))
        utils::dump_interfaces(utils::interfaces(), key);
}

client_t::~client_t()
{
    if (auto key = logging::is_enabled(client_log(), logging::levels::debug3)) {
        std::uint64_t received_wire = 0, sent_wire = 0, received_plain = 0, sent_plain = 0;
        lower()->counters(received_wire, sent_wire, received_plain, sent_plain);
        const std::int64_t since = lower()->connected_since();
        const std::string age = since ? " (alive for " + runtime::age_to_string(since) + ")" : std::string();
        const auto text = [](std::uint64_t n) { return std::to_string(n); };
        // The plain byte count is the divisor, so a connection that carried nothing takes the
        // branch without a ratio. For example, 300 bytes on the wire for 1200 plain bytes print
        // 25%.
        if (received_plain + sent_plain != 0) {
            const auto ratio =
                static_cast<std::uint32_t>((received_wire + sent_wire) * 100 / (received_plain + sent_plain));
            logging::print(key, "%s: dead %s/%s (%u%% %s/%s)%s", name_.c_str(), text(received_wire).c_str(),
                           text(sent_wire).c_str(), ratio, text(received_plain).c_str(), text(sent_plain).c_str(),
                           age.c_str());
        } else {
            logging::print(key, "%s: dead %s/%s (%s/%s)%s", name_.c_str(), text(received_wire).c_str(),
                           text(sent_wire).c_str(), text(received_plain).c_str(), text(sent_plain).c_str(),
                           age.c_str());
        }
    }
    // The wait handlers hold weak pointers, so one that still runs after this cancel finds no
    // layer and does nothing.
    if (disconnect_timer_) {
        boost::system::error_code ignored;
        disconnect_timer_->cancel(ignored);
    }
    if (ready_timer_) {
        boost::system::error_code ignored;
        ready_timer_->cancel(ignored);
    }
    timer_lock_.destroy();
    settings_lock_.destroy();
}

void client_t::add_subscriber(std::weak_ptr<events_t> subscriber) { subscribers_.add(std::move(subscriber)); }

std::string client_t::name() const
{
    // The copy is made under the lock because on_connected may replace the name meanwhile.
    runtime::spinlock_guard_t guard(settings_lock_);
    return name_;
}

// ---- settings

void client_t::connect(const std::string& server, const connection_settings_t& settings)
{
    // An unsupported version raises here, before anything is stored, so the previous settings stay
    // in force.
    check_own_version({settings.version_major, settings.version_minor});
    // The certificates' keys are added to a copy, so the caller's settings stay unchanged and
    // repeated connects do not pile up keys. The copy is finished before the lock is taken, which
    // keeps the certificate work out of the spinlock.
    connection_settings_t copy = settings;
    for (const auto& certificate : copy.certificates)
        copy.public_keys.push_back(std::make_shared<runtime::security::gost_signature_t>(
            runtime::security::gost_signature_t::from_certificate(*certificate)));
    {
        runtime::spinlock_guard_t guard(settings_lock_);
        settings_ = std::move(copy);
    }
    std::weak_ptr<text_protocol_layer> weak = lower();
    // The connect is queued on the strand, so this call returns before the attempt has a result,
    // which arrives through on_connected.
    boost::asio::post(*lower()->strand(), [weak, server] {
        if (auto text = weak.lock())
            text->connect(server);
    });
}

connection_settings_t client_t::connection_settings() const
{
    runtime::spinlock_guard_t guard(settings_lock_);
    return settings_;
}

void client_t::set_credentials(const std::string& login, const std::string& password)
{
    // Both fields change under one lock, so a copy of the settings taken meanwhile cannot pair the
    // new login with the old password.
    runtime::spinlock_guard_t guard(settings_lock_);
    settings_.login = login;
    settings_.password = password;
}

void client_t::set_newbie_id(const std::string& newbie_id)
{
    runtime::spinlock_guard_t guard(settings_lock_);
    settings_.newbie_id = newbie_id;
}

bool client_t::version_at_least(std::uint32_t major, std::uint32_t minor) const noexcept
{
    return protocol_version_t{major_.load(), minor_.load()}.at_least(major, minor);
}

// ---- forwarding

void client_t::send(request_queue&& command) { lower()->send(std::move(command)); }

void client_t::inject(const std::string& line) { lower()->inject_cmd(line); }

void client_t::store_body_to_file(const std::string& path, bool append) { lower()->store_body_to_file(path, append); }

void client_t::set_body_writer(std::shared_ptr<body_writer_iface> writer)
{
    lower()->set_body_writer(std::move(writer));
}

void client_t::reconnect_next(bool wrap) { lower()->connect_next(wrap); }

void client_t::reconnect_same(bool wrap) { lower()->reconnect(wrap); }

void client_t::set_idle_timeout(std::int64_t timeout) { lower()->set_idle_timeout(timeout); }

void client_t::restart_idle_timer() { lower()->restart_idle_timer(); }

void client_t::set_discovery_options(const discovery::explorer::settings& settings)
{
    lower()->update_settings(settings);
}

void client_t::send_command(const char* keyword, const std::vector<std::string>& params, queue::callback_t callback)
{
    text_proto_cmd_builder_t builder(runtime::lstr_t(keyword), false, std::move(callback));
    for (const auto& param : params)
        builder.add_reserved_param(runtime::lstr_t(param));
    send(builder.finish());
}

// ---- connection events

void client_t::on_connected(bool ok, const std::string& reason)
{
    {
        // The lower layer is asked before the lock is taken, so the spinlock covers only the
        // assignment.
        const std::string fresh = lower()->connection_name();
        runtime::spinlock_guard_t guard(settings_lock_);
        name_ = fresh;
    }
    connected_.store(ok);
    if (ok) {
        {
            runtime::spinlock_guard_t guard(settings_lock_);
            // A reason left from an earlier connection is cleared before the new deadline starts,
            // so it cannot be reported for this one.
            abandon_reason_.clear();
        }
        arm_ready_timer();
    }
    // Failed attempts are reported too, with ok false; only a successful one starts the deadline.
    notify([&](events_t& subscriber) { subscriber.on_connected(ok, reason); });
}

void client_t::on_output_drained()
{
    notify([](events_t& subscriber) { subscriber.on_output_drained(); });
}

void client_t::on_disconnected(const std::string& reason)
{
    bool try_next = false;
    {
        runtime::spinlock_guard_t guard(settings_lock_);
        // The key belongs to the connection that ended. Once it is dropped, make_exchange raises
        // until another key has been stored.
        verified_key_.reset();
        try_next = settings_.try_next_server;
    }
    connected_.store(false);
    std::string why = reason;
    {
        // A STOP fallback or a deadline armed for this connection must not close the next one.
        runtime::spinlock_guard_t guard(timer_lock_);
        boost::system::error_code ignored;
        disconnect_timer_->cancel(ignored);
        ready_timer_->cancel(ignored);
    }
    {
        runtime::spinlock_guard_t guard(settings_lock_);
        // The stored reason only fills in for an empty one from below. It is cleared in both
        // cases, so it serves one disconnect at most.
        if (why.empty())
            why = std::move(abandon_reason_);
        abandon_reason_.clear();
    }
    const std::string connection = lower()->connection_name();
    // Without a readiness callback the session counts as not ready. A ready session that ends is
    // reported with the reason as received; one that is not ready moves on to the next server if
    // the setting allows it, and otherwise is reported with the completed reason.
    if (is_ready_ && is_ready_()) {
        if (auto key = logging::is_enabled(client_log(), logging::levels::info))
            logging::print(key, "\"%s\" disconnected", connection.c_str());
        notify([&](events_t& subscriber) { subscriber.on_disconnected(reason); });
    } else if (try_next) {
        if (auto key = logging::is_enabled(client_log(), logging::levels::info))
            logging::print(key, "%s: There is an error in previous connection, automatically try next server if it is",
                           connection.c_str());
        // Subscribers hear of the move in place of a disconnect, and before the next connect
        // starts.
        notify([](events_t& subscriber) { subscriber.on_try_next_server(); });
        // The reason of this endpoint goes into the failure the walk reports when none is left.
        lower()->connect_next(false, why.empty() ? std::string("connection closed before the session was ready") : why);
    } else {
        if (auto key = logging::is_enabled(client_log(), logging::levels::info))
            logging::print(key, "\"%s\" unable to handshake", connection.c_str());
        notify([&](events_t& subscriber) { subscriber.on_disconnected(why); });
    }
}

// ---- the deadline of the opening exchange

void client_t::arm_ready_timer()
{
    std::weak_ptr<client_t> weak = shared_from_this();
    runtime::spinlock_guard_t guard(timer_lock_);
    ready_timer_->expires_after(ready_deadline_.load());
    ready_timer_->async_wait([weak](const boost::system::error_code& error) {
        // A cancelled wait also ends here, with an error code, and must not count as a missed
        // deadline.
        if (error)
            return;
        if (auto alive = weak.lock())
            alive->on_ready_deadline();
    });
}

// Stops the deadline without setting a new one; the next successful connect arms it again.
void client_t::hold_ready_deadline()
{
    runtime::spinlock_guard_t guard(timer_lock_);
    boost::system::error_code ignored;
    ready_timer_->cancel(ignored);
}

void client_t::on_ready_deadline()
{
    // The connection may have ended, or the session become ready, just before the timer fired;
    // then there is nothing to close.
    if (!connected_.load() || (is_ready_ && is_ready_()))
        return;
    // The integer division drops fractions, so a deadline of 2.5 seconds is reported as 2 s.
    const std::string reason = "no ready session " +
        std::to_string(ready_deadline_.load() / runtime::ticks_per_second) + " s after connecting";
    if (auto key = logging::is_enabled(client_log(), logging::levels::error))
        logging::print(key, "%s: %s: closing the connection", name().c_str(), reason.c_str());
    {
        runtime::spinlock_guard_t guard(settings_lock_);
        // Stored before the close, so that on_disconnected finds it when the lower layer gives no
        // reason of its own.
        abandon_reason_ = reason;
    }
    lower()->close();
}

// ---- leaving a connection

void client_t::arm_disconnect_timer(std::function<void(client_t&)> action)
{
    // One timer serves both the wait after STOP and the wait after VIOLATION, and the action says
    // what its end does. The action receives the layer as an argument, so it need not capture a
    // pointer that would keep the layer alive.
    std::weak_ptr<client_t> weak = shared_from_this();
    runtime::spinlock_guard_t guard(timer_lock_);
    disconnect_timer_->expires_after(disconnect_wait_.load());
    disconnect_timer_->async_wait([weak, action = std::move(action)](const boost::system::error_code& error) {
        if (error)
            return;
        if (auto alive = weak.lock())
            action(*alive);
    });
}

void client_t::disconnect(bool no_failover)
{
    // This must precede any close, because on_disconnected reads the setting to choose between the
    // next server and giving up. A later connect replaces it with the caller's value.
    if (no_failover) {
        runtime::spinlock_guard_t guard(settings_lock_);
        settings_.try_next_server = false;
    }
    // Without a connection there is no one to receive STOP, so the lower layer is closed at once.
    if (!connected_.load()) {
        lower()->close();
        return;
    }
    if (auto key = logging::is_enabled(client_log(), logging::levels::trace))
        logging::print(key, "Smart disconnect: process STOP command");
    // The timer is armed before STOP goes out, so a server that does not react can hold the
    // connection open only for the length of the wait.
    arm_disconnect_timer([](client_t& layer) {
        if (auto key = logging::is_enabled(client_log(), logging::levels::trace3))
            logging::print(key, "Smart disconnect: Timeout occured, run disconnect function");
        layer.lower()->close();
    });
    send_command("STOP", {});
}

bool client_t::failover_wanted() const
{
    // This is the rule of on_disconnected: failover applies only before the session is ready. The
    // callback runs outside the lock, so outside code is not executed under the spinlock.
    if (is_ready_ && is_ready_())
        return false;
    runtime::spinlock_guard_t guard(settings_lock_);
    return settings_.try_next_server;
}

void client_t::on_violation(const std::string& reason)
{
    // Read once at the start, so that the log line and the later choice about the subscribers
    // agree even if the state changes in between.
    const bool try_next = failover_wanted();
    const std::string connection = name();
    if (auto key = logging::is_enabled(client_log(), logging::levels::error))
        logging::print(key, "%s: Will disconnect due to violation %s", connection.c_str(), reason.c_str());
    if (try_next)
        if (auto key = logging::is_enabled(client_log(), logging::levels::info))
            logging::print(key, "%s: Ignore violation and try connect to other server, if exist", connection.c_str());
    // Covers the case where the callback of the VIOLATION command does not come in time. The smart
    // disconnect then starts from here and arms the same timer again for its STOP.
    arm_disconnect_timer([](client_t& layer) { layer.disconnect(false); });
    std::weak_ptr<client_t> weak = shared_from_this();
    // The callback ignores its result: whether or not the command went out, the next step is the
    // smart disconnect.
    send_command("VIOLATION", {reason}, [weak](bool) {
        if (auto alive = weak.lock())
            alive->disconnect(false);
    });
    // When another server will be tried, the violation is kept from the subscribers;
    // on_disconnected tells them about the move.
    if (!try_next)
        notify([&](events_t& subscriber) { subscriber.on_violation(reason); });
}

// ---- keys

std::shared_ptr<runtime::security::exchange::client> client_t::make_exchange(const std::string& hmac_key)
{
    // Stays null below 3.62, so the exchange is then built without a MAC: 3.61 passes none, 3.62
    // passes HMAC-MD5 with the given key.
    std::shared_ptr<runtime::if_hmac_t> mac;
    if (version_at_least(3, 62))
        mac = std::make_shared<runtime::hmac_md5_t>(hmac_key.data(), hmac_key.size());
    std::shared_ptr<runtime::security::gost_signature_t> key;
    {
        runtime::spinlock_guard_t guard(settings_lock_);
        // The local pointer keeps the key alive if a disconnect resets the member while the
        // exchange is being built.
        key = verified_key_;
    }
    if (!key)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "verified server key");
    auto exchange = std::make_shared<runtime::security::exchange::client>(*key, std::move(mac));
    runtime::spinlock_guard_t guard(settings_lock_);
    // The layer keeps a reference for take_exchange; an earlier exchange that was not taken is
    // replaced.
    exchange_ = exchange;
    return exchange;
}

std::shared_ptr<runtime::security::exchange::client> client_t::take_exchange()
{
    runtime::spinlock_guard_t guard(settings_lock_);
    // Moving empties the member, so a second call returns null until make_exchange has run again.
    return std::move(exchange_);
}

std::shared_ptr<runtime::security::gost_signature_t> client_t::verified_key() const
{
    runtime::spinlock_guard_t guard(settings_lock_);
    // Null when no key is stored, for example after a disconnect. A caller that got a key may go
    // on using it after the member is reset.
    return verified_key_;
}

void client_t::reject_server_signature()
{
    if (auto key = logging::is_enabled(client_log(), logging::levels::trace3))
        logging::print(key, "Invalid server signature, rejecting it");
    // The layer only passes the event on; what follows is decided by the subscribers.
    notify([](events_t& subscriber) { subscriber.on_invalid_signature(); });
}

} // namespace network::proto::c2s
