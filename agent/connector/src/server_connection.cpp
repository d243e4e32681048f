// The connector: connection, reconnection and the session's outcomes. The send operations live in
// server_sends.cpp.
#include <ov/connector/env_storage.hpp>
#include <ov/connector/server_connection.hpp>

#include <ov/cache/manager.hpp>
#include <ov/cache/store.hpp>
#include <ov/connector/enterprise_settings.hpp>
#include <ov/station/my_info.hpp>

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/session_layer.hpp>
#include <network/proto/sftp/vfs/real.hpp>

#include <runtime/text/excerpt.hpp>
#include <runtime/time/clock.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/utils.hpp>

#include <ovagent_appinfo.pb.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

const sx_component_log_t log_line{"[Connector] "};

namespace a2s = network::proto::a2s;

ov_server_connection_t::session_maker_t& session_maker()
{
    // A function-local static is constructed at the first call, so a maker can be set during
    // static initialization, whatever the order of the translation units.
    static ov_server_connection_t::session_maker_t maker;
    return maker;
}

ov_server_connection_t::clock_t& test_clock()
{
    static ov_server_connection_t::clock_t clock;
    return clock;
}

// An enterprise network setting read as an unsigned decimal number (digits only, 32 bits).
std::uint32_t search_number(const char* name, const std::string& text)
{
    // The range is checked after every digit, so the value is at most 4294967295 before a
    // multiplication and 42949672959 after it, which 64 bits hold. "4294967295" is accepted and
    // "4294967296" refused; an empty text, "-1" and "+5" are refused too.
    std::uint64_t value = 0;
    bool valid = !text.empty();
    for (const char c : text) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            valid = false;
            break;
        }
    }
    if (!valid)
        throw std::invalid_argument(std::string(name) + " \"" + runtime::excerpt(runtime::lstr_t(text)) +
                                    "\" is not an unsigned decimal number");
    return static_cast<std::uint32_t>(value);
}

// The recorded error and the reconnection delay of a failed connection's result.
struct outcome_t {
    // Empty when the result has no error to record: the connector then reports no error for it but
    // still schedules a reconnection.
    std::optional<zl::OVError> error;
    // Bounds of the delay in seconds, both included. Equal bounds mean a fixed delay, with no
    // random draw.
    std::uint32_t low;
    std::uint32_t high;
};

outcome_t outcome_of(a2s::connection_errors code)
{
    // The delay follows the kind of failure: a network error waits 120 to 180 seconds, an expired
    // or blocked account 300 to 600, and a rejected registration exactly 1200. A code without a
    // case gets the shortest range and no error.
    switch (code) {
    case a2s::ce_connect_failed:
    case a2s::ce_other:
    case a2s::ce_overloaded:
    case a2s::ce_not_connected:
        return {zl::OV_NETWORK_ERROR, 120, 180};
    case a2s::ce_invalid_signature:
        return {zl::OV_BAD_CERTIFICATE, 120, 180};
    case a2s::ce_registration_rejected:
        return {zl::OV_REJECTED_NEWBIE, 1200, 1200};
    case a2s::ce_expired:
        return {zl::OV_ACCOUNT_EXPIRED, 300, 600};
    case a2s::ce_blocked:
        return {zl::OV_STATION_BLOCKED, 300, 600};
    case a2s::ce_already_logged_in:
        return {zl::OV_ALREADY_LOGGED_IN, 120, 180};
    case a2s::ce_authorization_failed:
        return {zl::OV_BAD_CREDENTIALS, 120, 180};
    default:
        return {std::nullopt, 120, 180};
    }
}

// The display text of an error: its lex option, else its number.
std::string error_text(zl::OVError error)
{
    // The descriptor gives null for a number outside the enumeration. That case and an empty lex
    // option both end in the plain number, so the text is never empty.
    const auto* value = zl::OVError_descriptor()->FindValueByNumber(error);
    std::string text = value ? sx_enum_lex(value) : std::string();
    return text.empty() ? std::to_string(static_cast<int>(error)) : text;
}

// The product's directories that the server may browse through the file service, in the order
// they are added (the two suite roots only where they exist).
std::vector<network::proto::sftp::vfs::impl::root_setting_t> file_service_roots()
{
    return {
        {"zlvsr-home", "/opt/zlvsr", "zlvsr home-root", true},
        {"zlvsr-var", "/var/opt/zlvsr", "zlvsr var-root", true},
        {"etc", "/etc/opt/zelvor/", "Directory with Zelvor configuration files, key file, and certificates", false},
        {"opt", "/opt/zelvor/", "Core directory of Zelvor product", false},
        {"var", "/var/opt/zelvor/", "Directory with variable data of Zelvor product (virus databases, cache, etc.)",
         false},
    };
}

} // namespace

// The maker is read in the constructor, so it must be set before create() and has no effect on a
// connector that exists already.
void ov_server_connection_t::set_session_maker(session_maker_t maker) { session_maker() = std::move(maker); }

// An empty clock brings back the runtime's own, since now() tests for one at each call.
void ov_server_connection_t::set_clock(clock_t clock) { test_clock() = std::move(clock); }

std::minstd_rand0& ov_server_connection_t::reconnection_engine()
{
    // One engine serves the whole process and is seeded once, at first use, so successive delays
    // continue a single random sequence.
    static std::minstd_rand0 engine = [] {
        std::random_device device("default");
        // The remainder lies between 0 and 2147483646, the range of the generator's state. A
        // multiplicative generator cannot leave the state 0, so that seed is replaced with 1.
        std::uint32_t seed = static_cast<std::uint32_t>(device() % 2147483647u);
        return std::minstd_rand0(seed == 0 ? 1 : seed);
    }();
    return engine;
}

std::uint32_t ov_server_connection_t::reconnection_timeout(std::uint32_t low, std::uint32_t high)
{
    // The distribution includes both ends: for 120 and 180 either value can be drawn. The low
    // bound must not exceed the high one. Spreading the delays keeps stations that lost the server
    // together from all returning at the same moment.
    std::uniform_int_distribution<std::uint32_t> distribution(low, high);
    const std::uint32_t seconds = distribution(reconnection_engine());
    log_line(SX_LOG_DEBUG, [&] { return "Reconnection timeout is set to " + std::to_string(seconds) + " seconds"; });
    return seconds;
}

std::shared_ptr<ov_server_connection_t> ov_server_connection_t::create(boost::asio::io_context& io_context,
                                                                       ov_server_connection_links_t links)
{
    std::shared_ptr<ov_server_connection_t> made(new ov_server_connection_t(io_context, std::move(links)));
    // Subscribing needs weak_from_this(), which yields an empty reference until a shared_ptr owns
    // the object. It therefore cannot move into the constructor: the slots would find no connector
    // and do nothing.
    made->subscribe();
    return made;
}

ov_server_connection_t::ov_server_connection_t(boost::asio::io_context& io_context, ov_server_connection_links_t links)
    : io_context_(io_context),
      links_(std::move(links)),
      settings_(links_.cache_manager, links_.enterprise_settings, links_.mesh_mode),
      server_traits_(links_.traits),
      reconnect_timer_(io_context)
{
    network::proto::sftp::vfs::impl::real_t::set_roots(file_service_roots());

    const boost::asio::any_io_executor executor = io_context.get_executor();
    std::shared_ptr<a2s::session_layer_iface> session;
    // A maker that was set replaces the real session layer. If it returns null, client_ stays
    // empty, which is why the other methods test the client before using it.
    if (session_maker())
        session = session_maker()(executor);
    else
        session = a2s::session_layer::make(executor);
    if (session)
        client_ = a2s::client::make(executor, std::move(session));
    last_station_id_.clear();
}

// The client may outlive the connector (its own posted work holds it): it holds the hooks weakly
// and the signals' slots reach the connector weakly, so nothing runs once the connector is gone.
ov_server_connection_t::~ov_server_connection_t() = default;

void ov_server_connection_t::subscribe()
{
    // Without a client there is nothing to subscribe to; the connector still handles its settings
    // and answers requests.
    if (!client_)
        return;
    std::weak_ptr<ov_server_connection_t> weak = weak_from_this();
    // Every slot reaches the connector through a weak reference: none runs once it is gone.
    auto slot = [weak](auto body) {
        // The lock holds a strong reference for the length of the call, so the connector cannot be
        // destroyed while its handler runs. Arguments are forwarded as they came, which lets a
        // handler such as the one for server updates receive the original vector by reference.
        return [weak, body](auto&&... arguments) {
            if (auto self = weak.lock())
                body(*self, std::forward<decltype(arguments)>(arguments)...);
        };
    };
    auto& c = *client_;
    c.connected.connect(slot([](ov_server_connection_t& self, a2s::connection_errors code, const char* reason) {
        // Building a std::string from a null pointer is undefined, so a missing reason becomes the
        // empty text. The violation and credentials slots do the same.
        self.on_connected(code, reason ? reason : "");
    }));
    c.connection_state_changed.connect(
        slot([](ov_server_connection_t& self, a2s::connection_event event) { self.on_connection_progress(event); }));
    c.violation.connect(
        slot([](ov_server_connection_t& self, const char* reason) { self.on_violation(reason ? reason : ""); }));
    c.emplaced.connect(slot([](ov_server_connection_t& self, const char* login, const char* password) {
        self.on_credentials(login ? login : "", password ? password : "");
    }));
    c.force_update_requested.connect(
        slot([](ov_server_connection_t& self, a2s::update_mode_t mode) { self.on_force_update(mode); }));
    c.snf_update_received.connect(
        slot([](ov_server_connection_t& self, const std::string& product, std::uint64_t revision, int tag,
                std::vector<a2s::file_state_t>& files,
                const std::string& text) { self.on_server_updates(product, revision, tag, files, text); }));
    c.snf_error_received.connect(slot([](ov_server_connection_t& self, const std::string& name,
                                         const std::string& text) { self.on_transfer_error(name, text); }));
    c.rights_received.connect(
        slot([](ov_server_connection_t& self, const a2s::rights::rights_t& rights) { self.on_rights(rights); }));
    auto hooks = std::make_shared<a2s::client_hooks_t>();
    hooks->on_sysinfo_start = slot([](ov_server_connection_t& self) { self.on_sysinfo_start(); });
    hooks->on_sysinfo_stop = slot([](ov_server_connection_t& self) { self.on_sysinfo_stop(); });
    c.schedule_received.connect(
        slot([](ov_server_connection_t& self, const std::string& schedule) { self.on_schedule(schedule); }));
    c.component_config_received.connect(slot(
        [](ov_server_connection_t& self, std::uint32_t seq_ref, std::uint32_t component,
           const network::proto::cfg::config_t& config) { self.on_component_config(seq_ref, component, config); }));
    c.admin_message_received.connect(
        slot([](ov_server_connection_t& self, const std::string& text) { self.on_admin_message(text); }));
    c.break_scan_requested.connect(
        slot([](ov_server_connection_t& self, zelvor32::child_type_t mask) { self.on_break_scan(mask); }));
    c.execute_job_requested.connect(
        slot([](ov_server_connection_t& self, const std::string& job) { self.on_instant_job(job); }));
    // This hook does not go through the connector at all: it keeps its own copy of the link's
    // callback and moves the chain into it.
    hooks->on_signed_certificate = [certificate_chain = links_.certificate_chain](a2s::certificate_chain_t&& chain) {
        certificate_chain(std::move(chain));
    };
    hooks->on_message = slot([](ov_server_connection_t& self, const std::string& id, const std::string& subject,
                                const std::string& body, a2s::alert_type_t type, std::int64_t time,
                                const a2s::message_attributes_t& attributes) {
        self.on_server_message(id, subject, body, type, time, attributes);
    });
    c.primary_group_changed.connect(slot([](ov_server_connection_t& self) { self.on_primary_group_changed(); }));
    // The member is the owner of the hooks. As the client refers to them weakly, a local pointer
    // alone would let them vanish when this method returns.
    hooks_ = std::move(hooks);
    c.set_hooks(hooks_);
}

std::int64_t ov_server_connection_t::now() { return test_clock() ? test_clock()() : runtime::now(); }

void ov_server_connection_t::configure(bool first_time)
{
    const ov::connector::enterprise_settings_iface& enterprise = *links_.enterprise_settings;
    if (enterprise.environment_enable()) {
        // The storage is made at the first configuration that enables it and is reused by later
        // ones, which only hand the client the new period.
        if (!env_storage_)
            env_storage_ = std::make_shared<env_storage_t>(links_.cache_manager->store());
        // A period past the tick scale (a server's "-1": never) is its longest interval, not a
        // product that wraps to a negative one.
        constexpr std::uint64_t longest = std::numeric_limits<std::int64_t>::max() / (60 * runtime::ticks_per_second);
        const std::uint64_t minutes = enterprise.environment_period();
        // The period is converted from minutes to ticks: 5 gives 5 * 60 * ticks_per_second. The
        // comparison comes before the multiplication, so the product is computed only when it
        // fits.
        if (client_)
            client_->set_env_storage(env_storage_,
                                     minutes > longest
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : static_cast<std::int64_t>(minutes) * 60 * runtime::ticks_per_second);
    } else if (env_storage_) {
        // When the setting is switched off, both owners must let go: the connector drops its
        // reference and the client is given an empty one with a period of 0.
        env_storage_.reset();
        if (client_)
            client_->set_env_storage({}, 0);
    }
    // A repeated configuration ends here: it can change the environment storage but neither
    // reloads the connection settings nor starts a second connection.
    if (!first_time)
        return;
    links_.my_info().schedule_publish();
    settings_.load();
    if (!settings_.is_loaded()) {
        // Standalone until the configuration daemon sends CONNECT_TO_OV_REQUEST.
        links_.cache_manager->store().reset();
        return;
    }
    if (server_traits_.reload())
        server_traits_changed();
    // Listeners learn the station's identifier from the loaded settings before the connection
    // attempt begins.
    station_id_changed(station_id());
    start_connection();
}

void ov_server_connection_t::start_connection()
{
    // A reconnection after the settings were dropped (a disconnection, a failed reload) stays
    // standalone.
    if (!settings_.is_loaded()) {
        log_line(SX_LOG_DEBUG, "No connection settings, staying standalone");
        return;
    }
    const std::string server = server_address();
    log_line(SX_LOG_DEBUG, "Starting connection to: " + runtime::excerpt(server));
    const std::string retry = links_.enterprise_settings->find_retry();
    const std::string timeout = links_.enterprise_settings->find_timeout();
    // Stays empty when neither setting gives a number; the client then keeps the search settings
    // it already has.
    std::optional<network::discovery::explorer::settings> search;
    if (!retry.empty() || !timeout.empty()) {
        // These values fill in for whichever setting is absent or unreadable. With FindRetry "5"
        // and FindTimeout "abc", the search uses 5 retries and the 3-second timeout.
        network::discovery::explorer::settings s;
        s.timeout = 3 * runtime::ticks_per_second;
        s.retries = 3;
        s.ttl = 16;
        s.first = false;
        // The server's texts are kept as they came: one that is no number is left out of every
        // connection, and said once for as long as it stays. When neither reads, the search
        // settings stay as they are, as when both are absent.
        bool any = false;
        // The last argument remembers the unreadable text that was last warned about. "abc" is
        // logged at the first attempt and passed over at the next ones; a readable or absent value
        // clears the memory, so a later "abc" is logged again.
        auto read = [&](const char* name, const std::string& text, auto apply, std::string& reported) {
            try {
                if (!text.empty()) {
                    apply(search_number(name, text));
                    any = true;
                }
                reported.clear();
            } catch (const std::invalid_argument& e) {
                if (reported != text)
                    log_line(SX_LOG_WARNING, std::string(e.what()) + ", treated as absent");
                reported = text;
            }
        };
        read(
            "FindRetry", retry, [&](std::uint32_t n) { s.retries = n; }, bad_find_retry_);
        // The number is in seconds and is widened to 64 bits before the multiplication, which
        // would otherwise start from a 32-bit operand.
        read(
            "FindTimeout", timeout, [&](std::uint32_t n) { s.timeout = std::int64_t{n} * runtime::ticks_per_second; },
            bad_find_timeout_);
        if (any)
            search = s;
    }
    const ov_connection_settings_t::params_t params = settings_.connection_params();
    if (client_) {
        // The search settings go to the client before connect(), so that this attempt is the one
        // to use them.
        if (search)
            client_->set_search_settings(*search);
        client_->connect(server, params);
    }
    links_.my_info().log_connecting(server);
    log_line(SX_LOG_DEBUG, "Station will be connected in " + std::to_string(params.mesh_mode) + " mode");
}

void ov_server_connection_t::schedule_reconnect(std::uint32_t seconds)
{
    // Once shutdown() has been called no new attempt is scheduled, whichever event asks for one.
    if (stopping_)
        return;
    // At most one wait is pending. A caller that needs its own delay to apply must call
    // cancel_reconnect_timer() first, or its request is dropped here.
    if (timer_raised_) {
        log_line(SX_LOG_DEBUG, "Reconnection timer already raised");
        return;
    }
    log_line(SX_LOG_DEBUG, "Will try to reconnect after: " + std::to_string(seconds) + " secs");
    reconnect_timer_.expires_after(std::chrono::seconds(seconds));
    timer_raised_ = true;
    std::weak_ptr<ov_server_connection_t> weak = weak_from_this();
    // The wait holds the connector weakly, so a pending reconnection does not keep it alive for
    // minutes.
    reconnect_timer_.async_wait([weak](const boost::system::error_code& error) {
        if (auto self = weak.lock())
            self->on_reconnect_timer(error);
    });
    // The pause is reported in milliseconds: 120 seconds become 120000. The longest delay used
    // here, 1200 seconds, gives 1200000 and fits 32 bits easily.
    links_.my_info().log_paused(server_address(), seconds * 1000u);
}

void ov_server_connection_t::cancel_reconnect_timer()
{
    log_line(SX_LOG_DEBUG, "Canceling reconnection timer");
    try {
        reconnect_timer_.cancel();
    } catch (const boost::system::system_error& e) {
        // The same error code is thrown again with the name of the failed operation as its text.
        // The flag below is then left as it was.
        throw boost::system::system_error(e.code(), "cancel");
    }
    // Clearing the flag is what allows schedule_reconnect() to arm the timer again; the cancelled
    // wait itself still ends in on_reconnect_timer(), with operation_aborted.
    timer_raised_ = false;
}

void ov_server_connection_t::on_reconnect_timer(const boost::system::error_code& error)
{
    // A cancelled wait is ordinary, for instance when a new delay replaces the old one. Without
    // this test it would reach the next branch and shut the agent down.
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error) {
        log_line(SX_LOG_ERROR, "Reconnect timer error: " + error.message());
        links_.shutdown(sx_error_code_of(error));
        return;
    }
    // A session may have become ready during the wait, and a second connect must not disturb it.
    if (is_connected()) {
        log_line(SX_LOG_DEBUG, "Skip reconnecting: already connected");
        return;
    }
    log_line(SX_LOG_DEBUG, "Reconnecting");
    // An event handler: nothing may leave the event loop from here.
    try {
        start_connection();
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot start connection: ") + sx_exception_text(e));
    }
}

void ov_server_connection_t::on_connected(a2s::connection_errors code, const std::string& reason)
{
    log_line(SX_LOG_DEBUG, [&] { return "on_connected result: " + std::to_string(code) + ": " + reason; });
    // The session is ready. The scan slot and the server's traits are brought up to date before
    // connected() is emitted, so its listeners already see both.
    if (code == a2s::ce_ready) {
        settings_.reset_group_and_rate();
        connect_scan_signal();
        if (server_traits_.update(client_->version_at_least(3, 12)))
            server_traits_changed();
        connected();
        const std::string id = station_id();
        // The identifier is announced only when it differs from that of the last ready session.
        // The stored one starts empty, so the first session with an identifier announces it, and a
        // reconnection under the same one stays silent.
        if (id != last_station_id_) {
            station_id_changed(id);
            last_station_id_ = id;
        }
        links_.my_info().set_accepted(server_address());
        links_.certificates_connected();
        return;
    }
    const outcome_t outcome = outcome_of(code);
    if (code == a2s::ce_expired) {
        log_line(SX_LOG_NOTICE, "Account expired!");
        links_.my_info().log_error(server_address(), zl::OV_ACCOUNT_EXPIRED);
    } else if (code == a2s::ce_blocked) {
        log_line(SX_LOG_NOTICE, "Account blocked temporary!");
        links_.my_info().log_error(server_address(), zl::OV_STATION_BLOCKED);
    } else if (outcome.error) {
        links_.my_info().log_error(server_address(), *outcome.error);
        log_line(SX_LOG_INFO,
                 [&] { return "Non fatal error during connection establishment: " + error_text(*outcome.error); });
    }
    // The cancellation must come first: with a timer still raised, schedule_reconnect() would
    // ignore the delay chosen for this failure.
    cancel_reconnect_timer();
    schedule_reconnect(outcome.low == outcome.high ? outcome.low : reconnection_timeout(outcome.low, outcome.high));
}

void ov_server_connection_t::connect_scan_signal()
{
    // This runs at every ready session, so the earlier slot is removed first. Otherwise each
    // reconnection would add one more, and a single scan order would start several scans.
    scan_connection_.disconnect();
    if (!client_)
        return;
    std::weak_ptr<ov_server_connection_t> weak = weak_from_this();
    scan_connection_ = client_->ovscan_requested.connect([weak](const std::string& settings) {
        if (auto self = weak.lock())
            self->on_scan_request(settings);
    });
}

void ov_server_connection_t::on_connection_progress(a2s::connection_event event)
{
    log_line(SX_LOG_DEBUG, [&] { return "Connection progress event: " + std::to_string(event); });
    switch (event) {
    case a2s::cv_transport_connected:
        links_.my_info().log_connected(server_address());
        break;
    case a2s::cv_registering:
        links_.my_info().set_pending(server_address());
        break;
    // The order matters: listeners are told first, then the error is recorded, and a waiting
    // shutdown is completed before any reconnection is considered.
    case a2s::cv_disconnected: {
        disconnected();
        // The flag set by reconnect() tells a disconnection the agent was asked to make from a
        // lost connection; it only changes the recorded error, not the delay.
        links_.my_info().log_error(server_address(),
                                   reconnect_requested_ ? zl::OV_SERVER_REQUESTED_RECONNECT : zl::OV_NETWORK_ERROR);
        if (pending_shutdown_) {
            // The completion is taken out of the member before it is called, so a second
            // disconnection event cannot run it again.
            completion_t completion = std::move(pending_shutdown_);
            pending_shutdown_ = nullptr;
            completion();
            return;
        }
        if (!stopping_) {
            const std::uint32_t seconds = reconnection_timeout(120, 180);
            cancel_reconnect_timer();
            schedule_reconnect(seconds);
            // The request covers one disconnection; a later loss is again recorded as a network
            // error.
            reconnect_requested_ = false;
        }
        break;
    }
    default:
        break;
    }
}

void ov_server_connection_t::on_violation(const std::string& reason)
{
    log_line(SX_LOG_ERROR, "Got VIOLATION: " + reason);
    // The timer is not cancelled: a raised one keeps its time.
    schedule_reconnect(reconnection_timeout(120, 180));
}

void ov_server_connection_t::on_credentials(const std::string& login, const std::string& password)
{
    log_line(SX_LOG_DEBUG, "Got credentials from OV server");
    // The server can send this word in place of a login, in any letter case. It is logged, and the
    // stored credentials stay as they are.
    if (boost::algorithm::iequals(login, "GOAWAY")) {
        log_line(SX_LOG_ERROR, "Got GOAWAY from OV server");
        return;
    }
    try {
        settings_.set_credentials(login, password);
        // The identifier is read back from the settings after the change, so listeners get the
        // value now in use.
        station_id_changed(station_id());
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot save credentials in cache: ") + sx_exception_text(e));
        // A failure to store the credentials ends the agent with the exception's error value
        // rather than leaving the handler as an exception.
        links_.shutdown(sx_exception_error_value(e));
    }
}

void ov_server_connection_t::shutdown(completion_t completion)
{
    log_line(SX_LOG_DEBUG, "Shutdown requested");
    // Set before disconnecting, because the disconnection event reads it to decide against a new
    // attempt.
    stopping_ = true;
    if (is_connected()) {
        // With a ready session the completion waits for the disconnection event, so it must be
        // stored before the disconnect is asked for. Without one it is called at the end of this
        // method.
        pending_shutdown_ = std::move(completion);
        client_->smart_disconnect();
        return;
    }
    // A client that is not ready may still be in the middle of an attempt, so it is told to
    // disconnect too.
    if (client_)
        client_->smart_disconnect();
    if (completion)
        completion();
}

void ov_server_connection_t::async_connect(const zl::OVConnection& connection)
{
    zl::Error error;
    error.set_code(zl::EC_OK);
    // Whatever fails in here is turned into the answer's error, so the requester gets one response
    // in either case.
    try {
        // Settings that could not be saved are in use all the same; the answer tells the failure.
        const std::exception_ptr unsaved = settings_.new_connect_request(connection);
        if (is_connected())
            client_->smart_disconnect(); // the disconnection schedules the next connection
        else
            start_connection();
        links_.my_info().set_connecting(server_address());
        // The failure to save is raised only now, after the connection has been set going, so it
        // affects the answer and not the attempt.
        if (unsaved)
            std::rethrow_exception(unsaved);
    } catch (const std::exception& e) {
        const std::string text = sx_exception_text(e);
        log_line(SX_LOG_DEBUG, "OV Async Connect: " + text);
        sx_fill_error(error, e);
    }
    links_.send_connect_response(error);
}

void ov_server_connection_t::disconnect()
{
    log_line(SX_LOG_DEBUG, "Disconnecting");
    cancel_reconnect_timer();
    // The cache and the settings are emptied before the client is told to disconnect, so the
    // disconnection event cannot find the old settings.
    links_.cache_manager->store().reset();
    // The settings in memory go with the cache: the attempt the disconnection schedules finds none
    // and the station stays standalone until the next connect request.
    settings_.forget();
    links_.send_disconnect_response();
    links_.delete_mesh_certificates();
    if (client_)
        client_->smart_disconnect();
}

void ov_server_connection_t::reconnect()
{
    log_line(SX_LOG_INFO, "Reconnecting");
    settings_.load();
    // The settings are reloaded at once, but the disconnect runs later from the event loop. The
    // posted handler owns a strong reference, so the connector lives until it has run. The flag is
    // set just before the disconnect that it explains.
    boost::asio::post(io_context_, [self = shared_from_this()] {
        self->reconnect_requested_ = true;
        if (self->client_)
            self->client_->smart_disconnect();
    });
}

void ov_server_connection_t::end_session()
{
    // Neither the settings nor the stopping flag is touched, so the disconnection event schedules
    // a reconnection as after a lost connection.
    if (is_connected())
        client_->smart_disconnect();
}

std::string ov_server_connection_t::server_address() const
{
    // A ready session names the server it really reached; otherwise the configured address is
    // given.
    if (is_connected())
        return client_->connection_name();
    return settings_.server();
}
std::string ov_server_connection_t::newbie_id() { return settings_.newbie_id(); }
std::string ov_server_connection_t::station_id() { return settings_.station_id(); }
std::vector<std::string> ov_server_connection_t::user_cert_ids() const { return settings_.user_cert_ids(); }
std::vector<std::string> ov_server_connection_t::server_cert_ids() const { return settings_.server_cert_ids(); }

bool ov_server_connection_t::is_connected() const noexcept { return client_ && client_->is_ready(); }

bool ov_server_connection_t::version_at_least(unsigned major, unsigned minor) const noexcept
{
    // Without a client the answer is false, so a caller treats the server as older than any
    // version it asks about.
    return client_ && client_->version_at_least(major, minor);
}
