/*
 * Runs the agent's side of a session on top of the base client layer: it takes a state machine
 * from the connection through the signature check to login, emplacement or registration, and
 * builds the commands for these steps. Objects come from make, which ties the layer and the base
 * client together. Events from below arrive through lower_events_t, and the command handlers work
 * on the same machine and call the send methods here. The machine's error code and reason are
 * shared state: the place that notices a failure stores them, and on_lower_disconnected later
 * turns them into the report to subscribers.
 */
#include <network/proto/a2s/session_layer.hpp>

#include <network/proto/a2s/session_log.hpp>
#include <network/proto/cmd/builder.hpp>

#include <runtime/crypto/hmac.hpp>
#include <runtime/log/error_report.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/sys/base.hpp>
#include <runtime/sys/sysinfo.hpp>
#include <runtime/sys/sysinfo_os.hpp>
#include <runtime/text/unicode.hpp>
#include <runtime/time/clock.hpp>

#include <cstring>

namespace network::proto::a2s {

namespace logging = runtime::logging;

namespace {

constexpr std::int64_t second = runtime::ticks_per_second;

} // namespace

// The base client layer's events, passed to the layer while it lives.
class session_layer::lower_events_t final : public c2s::client_t::events_t {
public:
    // The layer owns this object through lower_events_, so a strong pointer back would form a
    // cycle and neither would be destroyed.
    explicit lower_events_t(std::weak_ptr<session_layer> layer) noexcept : layer_(std::move(layer)) {}

    void on_disconnected(const std::string& reason) override
    {
        // The locked pointer keeps the layer alive for the length of the call; once the layer is
        // gone, the event is dropped. The other handlers follow the same pattern.
        if (auto layer = layer_.lock())
            layer->on_lower_disconnected(reason);
    }
    void on_violation(const std::string& reason) override
    {
        if (auto layer = layer_.lock())
            layer->on_lower_violation(reason);
    }
    void on_connected(bool ok, const std::string& reason) override
    {
        if (auto layer = layer_.lock())
            layer->on_lower_connected(ok, reason);
    }
    void on_invalid_signature() override
    {
        if (auto layer = layer_.lock())
            layer->on_invalid_signature();
    }
    void on_handshake_step(std::int32_t step) override
    {
        if (auto layer = layer_.lock())
            layer->on_handshake_step(step);
    }
    void on_server_violation(const std::string& text) override
    {
        if (auto layer = layer_.lock())
            layer->on_server_violation(text);
    }
    void on_emplaced(const std::string& login, const std::string& password, const std::string& final_value) override
    {
        if (auto layer = layer_.lock())
            layer->on_emplaced(login, password, final_value);
    }
    void on_emplace_refused(const std::string& text) override
    {
        if (auto layer = layer_.lock())
            layer->on_emplace_refused(text);
    }
    void on_try_next_server() override
    {
        if (auto layer = layer_.lock())
            layer->on_try_next_server();
    }
    void on_output_drained() override
    {
        if (auto layer = layer_.lock())
            layer->on_output_drained();
    }

private:
    std::weak_ptr<session_layer> layer_;
};

// ---- construction

std::shared_ptr<session_layer> session_layer::make(const boost::asio::any_io_executor& executor,
                                                   std::uint64_t block_size)
{
    link_commands();
    // The base client needs its readiness test before the layer exists, so the test looks through
    // this shared cell. Until the cell is filled below, lock gives null and the answer is "not
    // ready".
    auto self = std::make_shared<std::weak_ptr<session_layer>>();
    auto lower = c2s::client_t::make(
        executor, "AGENT",
        [self] {
            auto layer = self->lock();
            return layer && layer->is_ready();
        },
        block_size);
    auto layer = std::make_shared<session_layer>(private_tag{}, std::move(lower));
    *self = layer;
    layer->subscribe();
    // This cannot move into the constructor: a weak pointer to the layer can be had only after
    // make_shared has returned.
    layer->lower_events_ = std::make_shared<lower_events_t>(layer);
    layer->lower()->add_subscriber(layer->lower_events_);
    return layer;
}

session_layer::session_layer(private_tag, std::shared_ptr<c2s::client_t> lower) : app_layer_base(std::move(lower)) {}

session_layer::~session_layer() = default;

void session_layer::add_subscriber(std::weak_ptr<events_t> subscriber) { subscribers_.add(std::move(subscriber)); }

void session_layer::remove_all_subscribers() { subscribers_.clear(); }

// ---- operations for the protocol client

void session_layer::connect(const std::string& server, const c2s::connection_settings_t& settings)
{
    // Kept for the log lines of a failed connection, which name the server that was asked for.
    server_name_ = server;
    // The machine is reset before the attempt starts, so that on_lower_connected cannot mistake
    // the error code of an earlier session for the cause of a new failure.
    machine_.set_disconnected();
    machine_.set_reason("not connected");
    machine_.set_error_code(ce_not_connected);
    // Empties the cache only; the list is read again when interface_addresses is next called.
    if (settings.refresh_interfaces)
        drop_interface_addresses();
    lower()->connect(server, settings);
}

// Returns 0 when the data was refused, either because the session is not ready or because the base
// client threw. Any other value means the queue was handed over.
std::uint64_t session_layer::send_app_data(request_queue& data)
{
    if (!is_ready()) {
        if (auto key = logging::is_enabled(session_log(), logging::levels::trace3))
            logging::print(key, "Attempt to send application data when layer is not ready");
        return 0;
    }
    try {
        // The base client layer hands the whole queue down; what it took is the result.
        const std::uint64_t size = data.size();
        // The size has to be read before this line, because the queue is moved from here.
        lower()->send(std::move(data));
        // An empty queue that was accepted gives 1, so that 0 keeps its single meaning of refusal.
        return size ? size : 1;
    } catch (const std::exception& e) {
        if (auto key = logging::is_enabled(session_log(), logging::levels::trace3))
            logging::print(key, "Attempt to send application data when layer is not ready (%s)", e.what());
        return 0;
    }
}

void session_layer::low_level_disconnect() { lower()->disconnect(true); }

void session_layer::on_violation(const std::string& reason) { lower()->on_violation(reason); }

bool session_layer::is_ready() const { return machine_.is_flag_active(machine_fe_t::fl_ready); }

c2s::connection_settings_t session_layer::connection_settings() const { return lower()->connection_settings(); }

std::uint32_t session_layer::negotiated_major() const { return lower()->negotiated_major(); }

std::uint32_t session_layer::negotiated_minor() const { return lower()->negotiated_minor(); }

std::uint32_t session_layer::server_flavour() const { return static_cast<std::uint32_t>(lower()->flavour()); }

const c2s::server_capabilities_t& session_layer::server_capabilities() const { return lower()->server_capabilities(); }

std::string session_layer::connection_name() const { return lower()->lower()->connection_name(); }

void session_layer::inject(const std::string& line) { lower()->inject(line); }

void session_layer::set_body_writer(std::shared_ptr<body_writer_iface> writer)
{
    lower()->set_body_writer(std::move(writer));
}

void session_layer::restart_idle_timer() { lower()->restart_idle_timer(); }

void session_layer::store_body_to_file(const std::string& path, bool append)
{
    lower()->store_body_to_file(path, append);
}

void session_layer::set_discovery_options(const discovery::explorer::settings& settings)
{
    lower()->set_discovery_options(settings);
}

bool session_layer::output_backlogged() const { return lower()->output_backlogged(); }

// Chooses where to reconnect by the code left from the last session. With ce_ready the same server
// is tried again; with another code, such as the ce_not_connected that on_lower_connected stores,
// the next one is tried.
void session_layer::report_negotiation_error()
{
    // Must be read before ce_other overwrites it two lines down, or the choice below would never
    // see ce_ready.
    const std::uint32_t previous = machine_.error_code();
    machine_.set_reason("negotiation error");
    machine_.set_error_code(ce_other);
    if (previous != ce_ready) {
        if (auto key = logging::is_enabled(session_log(), logging::levels::info))
            logging::print(key, "%s: there is an error in previous connection, will try next server if it is",
                           connection_name().c_str());
        lower()->reconnect_next(true);
    } else {
        if (auto key = logging::is_enabled(session_log(), logging::levels::trace))
            logging::print(key, "%s: resurrect previous connection", connection_name().c_str());
        lower()->reconnect_same(true);
    }
}

// Gives callers a shared snapshot of the interface list, read from the system on first use. A
// snapshot already handed out stays valid when drop_interface_addresses empties the cache.
std::shared_ptr<ifaddrs_t> session_layer::interface_addresses()
{
    // The flag works as a spin lock: acquire here pairs with the release in clear, so the next
    // holder sees interfaces_ as the last one left it. Other threads spin while the list is being
    // read.
    while (interfaces_flag_.test_and_set(std::memory_order_acquire)) {}
    if (!interfaces_)
        interfaces_ = std::make_shared<ifaddrs_t>(utils::interfaces());
    auto snapshot = interfaces_;
    interfaces_flag_.clear(std::memory_order_release);
    return snapshot;
}

void session_layer::drop_interface_addresses()
{
    while (interfaces_flag_.test_and_set(std::memory_order_acquire)) {}
    interfaces_.reset();
    interfaces_flag_.clear(std::memory_order_release);
}

std::shared_ptr<runtime::security::gost_signature_t> session_layer::exchange_key() const
{
    return lower()->verified_key();
}

// ---- the handlers' operations

std::string session_layer::challenge_response(const std::string& key, const std::string& message)
{
    // The password is the HMAC-MD5 key and the server's value is the message; the result is sent
    // as hexadecimal text. Both lengths are passed explicitly, so zero bytes inside either string
    // count.
    runtime::hmac_md5_t mac(key.data(), key.size());
    mac.compute(message.data(), message.size());
    return mac.hex_digest();
}

void session_layer::send_command(const char* keyword, const std::vector<std::string>& params,
                                 const std::vector<char>* body)
{
    // A null body means a command without one, and the builder has to know this from the start. A
    // non-null pointer to an empty vector still makes a command with a body.
    text_proto_cmd_builder_t builder(runtime::lstr_t(keyword), body != nullptr);
    // The order in the vector is the order in the command, and empty strings are added too, which
    // lets callers use them as placeholders.
    for (const auto& param : params)
        builder.add_reserved_param(runtime::lstr_t(param));
    if (body)
        builder.set_body(std::string(body->begin(), body->end()));
    lower()->send(builder.finish());
}

// Replaces the middle values 0x213 and 0x223 by 0x203 and leaves other codes as they are. The top
// bit and the low 16 bits are kept: 0x82130005 becomes 0x82030005.
std::uint32_t session_layer::map_platform_code(std::uint32_t code)
{
    // Masks off the top bit, so a code matches whether or not that bit is set.
    const std::uint32_t middle = (code >> 16) & 0x7fffu;
    if (middle == 0x213 || middle == 0x223)
        return (code & 0x8000ffffu) | (0x203u << 16);
    return code;
}

std::int32_t session_layer::platform_code() const
{
    std::uint32_t code = runtime::sysinfo::os_info().code;
    // Servers below 2.2 get the mapped code, newer ones the code as the system gives it.
    if (!lower()->version_at_least(2, 2))
        code = map_platform_code(code);
    // Because of the signed type, a code with its top bit set appears in the command as a negative
    // decimal number.
    return static_cast<std::int32_t>(code);
}

std::string session_layer::local_hardware_address()
{
    // Holding the snapshot keeps the list alive during the call, even if another thread drops the
    // cache meanwhile.
    const auto snapshot = interface_addresses();
    return lower()->lower()->socket_text(*snapshot);
}

std::string session_layer::machine_name()
{
    const auto settings = connection_settings();
    const std::uint32_t kind = lower()->machine_name_kind();
    const std::string connection = connection_name();
    std::string name;
    // An external source takes precedence over the kind the base client asks for, though it is
    // told that kind and may follow it.
    if (settings.machine_name_source) {
        name = settings.machine_name_source(kind);
        // An empty name from the source is treated as a programming error and raised, so it never
        // reaches the server.
        if (name.empty())
            ::exceptions_namespace::raise_BUG_exception(
                "assertion failed: %s", "!ret.empty() && \"station name from external source must not be empty\"");
        if (auto key = logging::is_enabled(session_log(), logging::levels::debug2))
            logging::print(key, "%s: using external name \"%s\" as machine name", connection.c_str(), name.c_str());
    } else if (kind == 1) {
        name = utils::host_name();
        if (auto key = logging::is_enabled(session_log(), logging::levels::debug2))
            logging::print(key, "%s: using host name \"%s\" as machine name", connection.c_str(), name.c_str());
    } else if (kind == 2) {
        // The fully qualified form is the host name as the system gives it: no resolver is asked,
        // so nothing here waits on the network.
        name = utils::host_name();
        if (auto key = logging::is_enabled(session_log(), logging::levels::debug2))
            logging::print(key, "%s: using FQDN name \"%s\" as machine name", connection.c_str(), name.c_str());
    } else {
        const std::string node = runtime::uname_text();
        if (auto key = logging::is_enabled(session_log(), logging::levels::debug2))
            logging::print(key, "%s: using host name \"%s\" instead of NETBIOS name as machine name",
                           connection.c_str(), node.c_str());
        // The name is converted from the local encoding to UTF-8 for the command, while the log
        // line above shows it unconverted.
        name = unicode::local::to_utf8(node);
    }
    return name;
}

// Builds LOGIN by appending parameters as the server's version grows. Parameters are known by
// position, so the order of these blocks must not change: a 2.15 server gets six parameters, a
// 3.62 server ten.
void session_layer::send_login(const std::string& response)
{
    const auto settings = connection_settings();
    auto& c2s = *lower();
    std::vector<std::string> params{std::to_string(platform_code()), settings.login, response};
    if (c2s.version_at_least(2, 1))
        params.push_back(machine_name());
    // An empty placeholder, like the one for 2.15 below; without them the values added for 2.33
    // would move to earlier positions.
    if (c2s.version_at_least(2, 10))
        params.emplace_back();
    if (c2s.version_at_least(2, 15))
        params.emplace_back();
    if (c2s.version_at_least(2, 33)) {
        // The parameter is sent even when no source is set, as an empty string, so the address
        // after it keeps its place.
        params.push_back(settings.login_value_source ? settings.login_value_source() : std::string());
        params.push_back(local_hardware_address());
    }
    if (c2s.version_at_least(3, 60))
        params.push_back(std::to_string(runtime::sysinfo::os_info().code_high));
    if (c2s.version_at_least(3, 62))
        params.push_back(std::to_string(settings.mesh_mode));
    send_command("LOGIN", params, nullptr);
}

void session_layer::send_emplace(const std::string& response)
{
    // Comes first because a refused transition throws, and then no EMPLACE is sent.
    machine_.process_event(machine_fe_t::ev_goto_emplace);
    const auto settings = connection_settings();
    std::vector<std::string> params{settings.group_id, settings.rate_id, response};
    if (lower()->version_at_least(3, 50))
        params.push_back(machine_name());
    // Below 3.1 the command goes without a body. From 3.1 on it carries an exchange envelope made
    // with the configured password.
    if (!lower()->version_at_least(3, 1)) {
        send_command("EMPLACE", params, nullptr);
        return;
    }
    const auto exchange = lower()->make_exchange(settings.password);
    const auto* envelope = reinterpret_cast<const char*>(exchange->envelope().get());
    // The envelope is binary, so its length comes from envelope_size and not from a terminating
    // zero.
    const std::vector<char> body(envelope, envelope + exchange->envelope_size());
    send_command("EMPLACE", params, &body);
}

void session_layer::send_start() { send_command("START", {}, nullptr); }

// Sends the registration request. The caller moves the machine to the newbie state first and
// usually gets the id from choose_newbie_id, as both paths in this program part do.
void session_layer::make_newbie(const std::string& newbie_id)
{
    std::vector<std::string> params{machine_name(), std::to_string(platform_code())};
    // choose_newbie_id returns an empty id for servers below 2.15, and the parameter is then left
    // out entirely.
    if (!newbie_id.empty())
        params.push_back(newbie_id);
    if (!lower()->version_at_least(3, 1)) {
        send_command("NEWBIE", params, nullptr);
        return;
    }
    const auto settings = connection_settings();
    // Two empty placeholders hold the positions between the newbie id and the values that follow.
    params.emplace_back();
    params.emplace_back();
    params.push_back(settings.login_value_source ? settings.login_value_source() : std::string());
    params.push_back(local_hardware_address());
    // The exchange is made with the newbie id here, where send_emplace uses the password.
    const auto exchange = lower()->make_exchange(newbie_id);
    const auto* envelope = reinterpret_cast<const char*>(exchange->envelope().get());
    const std::vector<char> body(envelope, envelope + exchange->envelope_size());
    send_command("NEWBIE", params, &body);
}

void session_layer::set_credentials(const std::string& login, const std::string& password)
{
    lower()->set_credentials(login, password);
}

void session_layer::set_newbie_id(const std::string& newbie_id)
{
    lower()->set_newbie_id(newbie_id);
    // Subscribers learn the id so that they can keep it; an id taken from the settings does not
    // pass through here.
    notify([&](events_t& subscriber) { subscriber.on_newbie_id(newbie_id); });
}

// Takes seconds and hands down ticks, so callers must not convert the value themselves.
void session_layer::set_idle_timeout(std::int64_t seconds) { lower()->set_idle_timeout(seconds * second); }

void session_layer::notify_connection_state_changed(connection_event event)
{
    // An exception from a subscriber is logged and ends this round, but does not reach the caller,
    // whose remaining steps still run.
    for (const auto& subscriber : live_subscribers()) {
        try {
            subscriber->on_connection_state_changed(event);
        } catch (const std::exception& e) {
            exceptions::impl::log_exception(0, session_log(), "on_connection_state_changed raised exception %s", &e);
            return;
        } catch (...) {
            exceptions::impl::log_exception(0, session_log(), "on_connection_state_changed raised exception %s",
                                            nullptr);
            return;
        }
    }
}

// Picks the configured id first, then the login if use_login allows it, and last a new UUID. Below
// 2.15 the result is empty and nothing is stored.
std::string session_layer::choose_newbie_id(bool use_login)
{
    if (!lower()->version_at_least(2, 15))
        return {};
    const auto settings = connection_settings();
    if (!settings.newbie_id.empty())
        return settings.newbie_id;
    std::string chosen = use_login ? settings.login : std::string();
    if (chosen.empty())
        chosen = runtime::make_uuid();
    // Stored before it is returned, so the base client and the subscribers know the id before
    // NEWBIE is sent with it.
    set_newbie_id(chosen);
    return chosen;
}

// ---- the base client layer's events

void session_layer::on_lower_connected(bool ok, const std::string& text)
{
    if (ok) {
        if (auto key = logging::is_enabled(session_log(), logging::levels::info))
            logging::print(key, "Connected to \"%s\"", connection_name().c_str());
        // Clears what an earlier attempt left, since a later drop would otherwise be reported with
        // an old cause.
        machine_.set_reason("not connected");
        machine_.set_error_code(ce_not_connected);
        try {
            machine_.process_event(machine_fe_t::ev_connected);
        } catch (const std::exception& e) {
            // A connection event has no command to fail: the refused transition ends the connection.
            lower()->on_violation(e.what());
            return;
        }
        notify_connection_state_changed(cv_transport_connected);
        return;
    }
    // A specific code stored since connect, such as ce_invalid_signature from a server tried
    // before, explains more than the transport's text and is reported instead of
    // ce_connect_failed.
    const std::uint32_t code = machine_.error_code();
    if (code != ce_not_connected && code != ce_ready) {
        const std::string reason = machine_.reason();
        if (auto key = logging::is_enabled(session_log(), logging::levels::error))
            logging::print(key, "Unable to connect to \"%s\" because of %s (error: %u)", server_name_.c_str(),
                           reason.c_str(), code);
        notify([&](events_t& subscriber) { subscriber.on_connected(static_cast<connection_errors>(code), reason); });
        return;
    }
    if (auto key = logging::is_enabled(session_log(), logging::levels::error))
        logging::print(key, "Unable to connect to \"%s\" because of %s (error: %u)", server_name_.c_str(), text.c_str(),
                       1u);
    notify([&](events_t& subscriber) { subscriber.on_connected(ce_connect_failed, text); });
}

void session_layer::on_lower_disconnected(const std::string& argument)
{
    // Must be read before leave_connected, which moves the machine out of its connected state. It
    // decides the report: a ready session ends with on_disconnected, an unfinished one with a
    // failed on_connected.
    const bool was_ready = is_ready();
    leave_connected();
    notify_connection_state_changed(cv_disconnected);
    if (was_ready) {
        if (auto key = logging::is_enabled(session_log(), logging::levels::info))
            logging::print(key, "\"%s\" disconnected", connection_name().c_str());
        notify([&](events_t& subscriber) { subscriber.on_disconnected(argument); });
        return;
    }
    std::uint32_t code = machine_.error_code();
    std::string reason = machine_.reason();
    if (reason.empty())
        reason = "unexpected disconnect";
    if (auto key = logging::is_enabled(session_log(), logging::levels::error))
        logging::print(key, "\"%s\" disconnected because of %s (error: %lu)", connection_name().c_str(), reason.c_str(),
                       static_cast<unsigned long>(code));
    // These two codes do not describe a failure, so they become ce_other. If the link drops while
    // approval is pending, the stored ce_ready and "waiting for approval" are reported as ce_other
    // with that text.
    if (code == ce_ready || code == ce_not_connected)
        code = ce_other;
    notify([&](events_t& subscriber) { subscriber.on_connected(static_cast<connection_errors>(code), reason); });
}

// Only the machine is moved; subscribers are not told, because the base client goes on to another
// server.
void session_layer::on_try_next_server() { leave_connected(); }

void session_layer::on_output_drained()
{
    notify([](events_t& subscriber) { subscriber.on_output_drained(); });
}

void session_layer::leave_connected()
{
    // The connection is gone whatever the machine says: a refusal here only has a trace line.
    try {
        machine_.process_event(machine_fe_t::ev_disconnected);
    } catch (const std::exception& e) {
        if (auto key = logging::is_enabled(session_log(), logging::levels::trace))
            logging::print(key, "%s: %s", connection_name().c_str(), e.what());
    }
}

// Translates the base client's handshake steps into machine events. Nothing is caught here, so a
// refused transition throws back into the base client.
void session_layer::on_handshake_step(std::int32_t step)
{
    switch (step) {
    case c2s::step_protocol:
        machine_.process_event(machine_fe_t::ev_protocol);
        break;
    case c2s::step_signature:
        machine_.process_event(machine_fe_t::ev_signature_arrived);
        break;
    case c2s::step_verified:
        signature_verified();
        break;
    // Steps without a matching event are ignored.
    default:
        break;
    }
}

void session_layer::signature_verified()
{
    const auto settings = connection_settings();
    // A login, or a group id with a server of at least 2.20, leads to START, and the CHALLENGE
    // handler then picks LOGIN or EMPLACE. With an older server a group id alone leads to
    // registration.
    if (!settings.login.empty() || (lower()->version_at_least(2, 20) && !settings.group_id.empty())) {
        machine_.process_event(machine_fe_t::ev_signature);
        send_start();
        return;
    }
    machine_.process_event(machine_fe_t::ev_goto_newbie);
    // The login is empty on this path, so the id is the configured one or a new UUID, or empty
    // below 2.15.
    make_newbie(choose_newbie_id(false));
    notify_connection_state_changed(cv_registering);
}

void session_layer::on_invalid_signature()
{
    // Only records the cause; on_lower_disconnected or a failed on_lower_connected passes it on.
    machine_.set_reason("invalid server signature");
    machine_.set_error_code(ce_invalid_signature);
}

void session_layer::on_lower_violation(const std::string& text)
{
    if (auto key = logging::is_enabled(session_log(), logging::levels::error))
        logging::print(key, "%s: Will disconnect due to violation %s", connection_name().c_str(), text.c_str());
    // The error code is left alone, so a drop during login is reported as ce_other with this text
    // unless a specific code was stored before.
    machine_.set_reason(text);
    notify([&](events_t& subscriber) { subscriber.on_violation(text); });
}

void session_layer::on_server_violation(const std::string& text)
{
    // Compares the first 16 characters only, so further text after the phrase does not matter.
    if (text.compare(0, 16, "Please try later") == 0)
        machine_.set_error_code(ce_overloaded);
    // A ready session tells its subscribers at once. Before that the text is kept as the reason,
    // to be given out with the failure report when the link drops.
    if (is_ready())
        notify([&](events_t& subscriber) { subscriber.on_violation(text); });
    else
        machine_.set_reason(text);
}

void session_layer::on_emplaced(const std::string& login, const std::string& password, const std::string& final_value)
{
    machine_.process_event(machine_fe_t::ev_emplaced);
    machine_.set_reason("we have been emplaced");
    machine_.set_error_code(ce_ready);
    notify([&](events_t& subscriber) { subscriber.on_credentials(login, password); });
    // Logs in without waiting for another CHALLENGE: the new password is the key and final_value
    // takes the place of the challenge. send_login reads the login from the connection settings,
    // not from the argument here.
    send_login(challenge_response(password, final_value));
}

void session_layer::on_emplace_refused(const std::string& text)
{
    // Only this exact text has a code of its own; for others the stored code stays, and the text
    // alone tells the cause.
    if (text == "Group authorization failed")
        machine_.set_error_code(ce_authorization_failed);
    machine_.set_reason(text);
}

} // namespace network::proto::a2s
