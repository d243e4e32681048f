/*
 * Turns a text list of endpoint specs into one open connection, trying candidates until a connect
 * succeeds or the list is used up. connect splits the text into specs; spec_walk parses one spec
 * at a time into stream endpoints, or starts an exploration that finds them; connect_current hands
 * them to the transport. The outcome comes back through on_connected or on_explored, and a failure
 * moves the walk on while its reason is collected in error_text_. The walk's state is guarded by
 * mutex_, which spec_walk and connect_current expect to be held already, and the subscriber
 * pointer by upper_lock_. Other operations and events pass straight between the transport and the
 * subscriber.
 */
#include "network/layers/discovery_layer.hpp"
#include <runtime/text/excerpt.hpp>

#include <boost/asio/post.hpp>

#include <cstdarg>

#include "network/ip/server_spec.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/closures.hpp"

namespace network {

namespace {

namespace logging = runtime::logging;

// What an empty endpoint list stands for: discovery towards the IPv4
// default group, then towards the IPv6 one.
constexpr const char* default_endpoints = "udp/ udp/[]";
constexpr const char* blanks = " \t\r\n\f\v";

// Cuts blanks at both ends and keeps those inside: for "  a b \n" first is 2 and last is 4, so
// substr(2, 3) gives "a b".
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(blanks);
    // Text of blanks alone ends here, since substr would throw on npos. Past this point a
    // non-blank character exists, so last needs no such check.
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A null pointer stands for something thrown that is not a std::exception, as the catch (...)
// branches pass it.
const char* error_message(const std::exception* error) { return error ? error->what() : "general error"; }

// The line and the report of a caught error, " because of " and its text.
void report(logging::level_t level, const std::string& text, const std::exception* error)
{
    if (const auto key = logging::is_enabled(logging::subsystems::discovery, level)) {
        const std::string line = text + " because of " + error_message(error);
        pretty_print_exception(nullptr, 0, 0, key, line.c_str(), nullptr, error);
    }
}

// The attribute lets the compiler check the arguments against the format. They are evaluated even
// when the level is off, so a caller with costly ones asks is_enabled itself first, as connect
// does.
__attribute__((format(printf, 2, 3))) void trace(logging::level_t level, const char* format, ...)
{
    if (const auto key = logging::is_enabled(logging::subsystems::discovery, level)) {
        va_list args;
        va_start(args, format);
        logging::vprint(key, format, args);
        va_end(args);
    }
}

} // namespace

std::shared_ptr<discovery_layer> discovery_layer::create(boost::asio::any_io_executor executor,
                                                         const layer_common_t& settings)
{
    auto made = std::make_shared<discovery_layer>(private_tag{}, std::move(executor), settings);
    // Subscribing needs a weak pointer to the finished object, which does not exist yet inside the
    // constructor; hence this second step.
    made->transport_->subscribe(std::weak_ptr<transport_layer_events>(made));
    return made;
}

discovery_layer::discovery_layer(private_tag, boost::asio::any_io_executor&& executor, const layer_common_t& settings)
    : executor_(std::move(executor)),
      settings_(settings.discovery),
      transport_(transport_layer::create(boost::asio::any_io_executor(executor_), settings))
{
    upper_lock_.init();
}

discovery_layer::~discovery_layer() { upper_lock_.destroy(); }

void discovery_layer::subscribe(const std::weak_ptr<discovery_layer_events>& events)
{
    runtime::spinlock_guard_t guard(upper_lock_);
    upper_ = events;
}

// Gives a strong pointer, so the subscriber outlives the event call made on it, or null when none
// is set or it is gone. The lock is held only for the copy, not during the event.
std::shared_ptr<discovery_layer_events> discovery_layer::upper() const
{
    runtime::spinlock_guard_t guard(upper_lock_);
    return upper_.lock();
}

// ---- the walk

void discovery_layer::add_reason(const std::string& message)
{
    // Reasons add up over the whole walk, each with the text of the endpoint it belongs to. With
    // "a: refused" collected and an empty message at endpoint b, the result is "a: refused; b: no
    // error message supplied". The endpoint is read from current_endpoint_, so callers must add
    // the reason before they step on.
    if (!error_text_.empty())
        error_text_ += "; ";
    if (current_endpoint_ < endpoints_.size()) {
        const std::string text = stream::unix_endpoint_text(endpoints_[current_endpoint_]);
        if (!text.empty()) {
            error_text_ += text;
            error_text_ += ": ";
        }
    }
    error_text_ += message.empty() ? std::string("no error message supplied") : message;
}

void discovery_layer::forget_endpoints()
{
    endpoints_.clear();
    current_endpoint_ = 0;
    // From here on a late report of the dropped exploration fails the comparison in on_explored
    // and is ignored.
    exploration_.reset();
}

std::string discovery_layer::take_failure(const char* fallback)
{
    // The fallback counts only when no reason was collected. The explicit clear below is needed
    // because a moved-from string has no guaranteed content, and the next walk must start without
    // old reasons.
    std::string reason = error_text_.empty() ? std::string(fallback) : std::move(error_text_);
    error_text_.clear();
    return reason;
}

void discovery_layer::post_failure(std::string reason)
{
    // Posted, because connect calls this with mutex_ held and the subscriber should be told
    // outside it, on the strand. The weak pointer drops the report if the layer is gone by then.
    boost::asio::post(*transport_->strand(), [weak = weak_from_this(), reason = std::move(reason)] {
        if (const auto self = weak.lock()) {
            if (const auto events = self->upper())
                events->on_connected(false, reason);
        }
    });
}

void discovery_layer::spec_walk(bool wrap)
{
    for (;;) {
        forget_endpoints();
        if (current_spec_ >= specs_.size()) {
            // Wrapping happens at most once per call, as wrap is cleared below. With two specs
            // that both fail to parse and the walk at the end, it returns to 0, tries both, and
            // raises here the second time instead of looping forever.
            if (!wrap || specs_.empty())
                exceptions_namespace::raise_no_usable_endpoints("there are no endpoints more");
            current_spec_ = 0;
            wrap = false;
        }
        const std::string& spec = specs_[current_spec_];
        trace(logging::levels::trace, "Parse endpoint <%s>", spec.c_str());
        // A fresh copy for each spec, so that the name taken from one spec reaches neither
        // settings_ nor the next spec.
        discovery::explorer::settings options = settings_;
        std::string text;
        // The first '@' splits name and address: "a@b" gives name "a" and text "b". Without one
        // the name is emptied, so the name in settings_ is not used for the exploration.
        if (const auto at = spec.find('@'); at != std::string::npos) {
            options.name = spec.substr(0, at);
            text = spec.substr(at + 1);
        } else {
            options.name.clear();
            text = spec;
        }
        // Advanced before parsing, so that both the continue after a bad spec and a later call go
        // on with the following spec.
        ++current_spec_;

        std::vector<any_endpoint> parsed;
        try {
            parsed = parse_endpoint_list(text);
        } catch (const std::exception& e) {
            report(logging::levels::error, "Ignore invalid spec <" + text + ">", &e);
            add_reason(error_message(&e));
            continue;
        } catch (...) {
            report(logging::levels::error, "Ignore invalid spec <" + text + ">", nullptr);
            add_reason(error_message(nullptr));
            continue;
        }

        for (const auto& endpoint : parsed) {
            try {
                switch (endpoint.index()) {
                case 0:
                case 1:
                case 2: {
                    // The alternative is chosen by position, 0 to 2 on both sides, so the kind of
                    // endpoint is kept without relying on the types being distinct.
                    stream::stream_endpoint stream_end = endpoint.index() == 0
                        ? stream::stream_endpoint(std::in_place_index<0>, std::get<0>(endpoint))
                        : endpoint.index() == 1
                        ? stream::stream_endpoint(std::in_place_index<1>, std::get<1>(endpoint))
                        : stream::stream_endpoint(std::in_place_index<2>, std::get<2>(endpoint));
                    trace(logging::levels::debug3, "Got stream endpoint <%s>",
                          stream::unix_endpoint_text(stream_end).c_str());
                    endpoints_.push_back(std::move(stream_end));
                    break;
                }
                default: {
                    const discovery::datagram_endpoint target = endpoint.index() == 5
                        ? discovery::datagram_endpoint(std::get<5>(endpoint))
                        : discovery::datagram_endpoint(endpoint.index() == 3 ? std::get<3>(endpoint)
                                                                             : std::get<4>(endpoint));
                    const std::string target_text = target.index() == 0
                        ? ip::udp_endpoint_text(std::get<0>(target), true, false, true)
                        : ip::local_endpoint_text(std::get<1>(target), "udx", 3, true);
                    if (const auto key = logging::is_enabled(logging::subsystems::discovery, logging::levels::debug3)) {
                        if (!settings_.name.empty())
                            logging::print(key, "Got datagram endpoint <%s@%s>, run server exploration",
                                           runtime::excerpt(settings_.name).c_str(), target_text.c_str());
                        else
                            logging::print(key, "Got datagram endpoint <%s>, run server exploration",
                                           target_text.c_str());
                    }
                    // The callback holds this layer weakly, so a running exploration does not keep
                    // it alive.
                    exploration_ = discovery::explorer::create(
                        transport_->strand(), target, options,
                        runtime::closures::weak::from_this(this, &discovery_layer::on_explored));
                    break;
                }
                }
            } catch (const std::exception& e) {
                report(logging::levels::trace, "Ignore invalid endpoint in spec <" + text + ">", &e);
                add_reason(error_message(&e));
            } catch (...) {
                report(logging::levels::trace, "Ignore invalid endpoint in spec <" + text + ">", nullptr);
                add_reason(error_message(nullptr));
            }
        }

        // Stream endpoints from the same spec stay in endpoints_ and are not tried yet;
        // on_explored appends what it finds behind them and starts connecting when the exploration
        // ends.
        if (exploration_)
            return;
        if (endpoints_.empty())
            exceptions_namespace::raise_no_usable_endpoints("there are no usable endpoints after parsing");
        current_endpoint_ = 0;
        // Passing false matters: connect_current calls back into spec_walk when every endpoint
        // fails at once, and with wrap still set the two could call each other without end.
        connect_current(false);
        return;
    }
}

// Starts the first endpoint, from the current one on, whose connect does not throw. Only the start
// is decided here; a later failure arrives in on_connected. When no endpoint is left the next spec
// is walked, and its no_usable_endpoints error passes to the caller.
void discovery_layer::connect_current(bool wrap)
{
    for (; current_endpoint_ < endpoints_.size(); ++current_endpoint_) {
        try {
            transport_->connect(endpoints_[current_endpoint_]);
            // The caller holds mutex_, so an outcome reported from another thread waits in
            // on_connected until this flag is set and cannot be overwritten by it.
            attempt_in_flight_ = true;
            return;
        } catch (const std::exception& e) {
            report(logging::levels::error, "Ignore invalid stream endpoint", &e);
            add_reason(error_message(&e));
        } catch (...) {
            report(logging::levels::error, "Ignore invalid stream endpoint", nullptr);
            add_reason(error_message(nullptr));
        }
    }
    spec_walk(wrap);
}

// ---- operations

void discovery_layer::connect(const std::string& endpoints)
{
    {
        runtime::mutex_guard_t guard(mutex_);
        // Dropping an unfinished attempt is reported as a failed one. The flag makes on_connected
        // ignore that report instead of walking on through the old list.
        own_disconnect_ = true;
    }
    transport_->disconnect(std::string());
    transport_->reset_name();

    runtime::mutex_guard_t guard(mutex_);
    own_disconnect_ = false;
    std::string text = trimmed(endpoints);
    if (text.empty())
        text = default_endpoints;
    forget_endpoints();
    specs_.clear();
    if (const auto key = logging::is_enabled(logging::subsystems::discovery, logging::levels::trace))
        logging::print(key, "Parse endpoints <%s>", runtime::excerpt(text, runtime::trace_excerpt_limit).c_str());
    // Splits at single spaces: "udp/ udp/[]" becomes the specs "udp/" and "udp/[]". The last piece
    // runs to the end of the text.
    std::size_t start = 0;
    for (;;) {
        const auto blank = text.find(' ', start);
        specs_.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    current_spec_ = 0;
    try {
        spec_walk(false);
    } catch (const exceptions_namespace::no_usable_endpoints::shell& e) {
        trace(logging::levels::debug, "Unable to connect because of %s", e.what());
        forget_endpoints();
        attempt_in_flight_ = false;
        // An exhausted list is reported as an event, like any failed attempt; other exceptions go
        // to the caller below.
        post_failure(take_failure(e.what()));
    } catch (...) {
        forget_endpoints();
        throw;
    }
}

// Common part of reconnect, which starts again at the current endpoint, and connect_next, which
// steps past it. After a walk that failed, endpoints_ is empty and the specs are used up, so only
// wrap lets a retry begin again at the first spec.
void discovery_layer::retry(bool next, bool wrap, const std::string& given_up)
{
    {
        runtime::mutex_guard_t guard(mutex_);
        if (attempt_in_flight_ || exploration_)
            return;
        own_disconnect_ = true;
    }
    // Outside the mutex: the transport reports the end of the connection
    // synchronously, and that report reaches this layer.
    transport_->disconnect(std::string());
    transport_->reset_name();

    runtime::mutex_guard_t guard(mutex_);
    own_disconnect_ = false;
    // Asked again because mutex_ was free during the disconnect, and another call may have started
    // an attempt meanwhile.
    if (attempt_in_flight_ || exploration_)
        return;
    error_text_.clear();
    // Added before the step below, so that it carries the text of the endpoint being given up.
    if (!given_up.empty())
        add_reason(given_up);
    // With three endpoints and the current one at 2, this gives 3; connect_current then finds
    // nothing to try and goes to the next spec.
    if (next && current_endpoint_ < endpoints_.size())
        ++current_endpoint_;
    try {
        connect_current(wrap);
    } catch (const exceptions_namespace::no_usable_endpoints::shell& e) {
        trace(logging::levels::debug, "Unable to connect because of %s", e.what());
        forget_endpoints();
        attempt_in_flight_ = false;
        const std::string failure = take_failure(e.what());
        if (const auto events = upper())
            events->on_connected(false, failure);
    }
}

void discovery_layer::reconnect(bool wrap) { retry(false, wrap, std::string()); }

void discovery_layer::connect_next(bool wrap, const std::string& reason) { retry(true, wrap, reason); }

void discovery_layer::attach(const stream::stream_socket_ptrs& socket)
{
    {
        runtime::mutex_guard_t guard(mutex_);
        // The spec list and its position stay, so a later retry continues with the specs not yet
        // walked.
        forget_endpoints();
    }
    transport_->attach(socket);
}

void discovery_layer::close() { transport_->disconnect(std::string()); }

void discovery_layer::update_settings(const discovery::explorer::settings& settings)
{
    runtime::mutex_guard_t guard(mutex_);
    // spec_walk copies these for each spec, so a change counts from the next spec walked.
    settings_ = settings;
}

// ---- transport events

void discovery_layer::on_connected(bool ok, const std::string& reason)
{
    runtime::mutex_guard_t guard(mutex_);
    attempt_in_flight_ = false;
    if (ok) {
        // The guard is let go before the event, so that the subscriber can call operations of this
        // layer that take mutex_.
        guard.release();
        if (const auto events = upper())
            events->on_connected(true, std::string());
        return;
    }
    // The end of a try this layer abandoned itself: the walk goes on only
    // where the layer says so.
    if (own_disconnect_)
        return;
    add_reason(reason);
    // The failed endpoint is passed over; if it was the last, connect_current moves to the next
    // spec. The subscriber hears of a failure only when that walk ends as well, with all the
    // reasons collected.
    if (current_endpoint_ < endpoints_.size())
        ++current_endpoint_;
    std::string failure;
    try {
        connect_current(false);
        return;
    } catch (const std::exception& e) {
        failure = take_failure(e.what());
    } catch (...) {
        failure = take_failure(error_message(nullptr));
    }
    guard.release();
    if (const auto events = upper())
        events->on_connected(false, failure);
}

void discovery_layer::on_explored(const std::optional<discovery::explorer::record>& found,
                                  const boost::system::error_code&, const std::shared_ptr<discovery::explorer>& from)
{
    runtime::mutex_guard_t guard(mutex_);
    // Skips reports from an exploration that was dropped or replaced since.
    if (!exploration_ || from != exploration_)
        return;
    // Each record adds one candidate; a call without a record marks the end of the exploration and
    // starts the connecting.
    if (found) {
        endpoints_.push_back(found->endpoint);
        return;
    }
    exploration_.reset();
    std::string failure;
    try {
        if (endpoints_.empty()) {
            try {
                spec_walk(false);
            } catch (const exceptions_namespace::no_usable_endpoints::shell& e) {
                trace(logging::levels::debug, "Unable to connect because of %s", e.what());
                forget_endpoints();
                attempt_in_flight_ = false;
                failure = take_failure(e.what());
            }
        } else {
            current_endpoint_ = 0;
            connect_current(false);
        }
    } catch (const std::exception& e) {
        failure = take_failure(e.what());
    } catch (...) {
        failure = take_failure(error_message(nullptr));
    }
    // Empty means that an attempt or another exploration is now under way, whose outcome will be
    // reported later.
    if (failure.empty())
        return;
    guard.release();
    post_failure(std::move(failure));
}

void discovery_layer::on_disconnected(const std::string& reason)
{
    {
        runtime::mutex_guard_t guard(mutex_);
        // Reasons left from the walk that led to this connection must not show up in the failure
        // text of the next one. The swap also frees the buffer.
        std::string().swap(error_text_);
    }
    if (const auto events = upper())
        events->on_disconnected(reason);
}

void discovery_layer::on_recv(request_queue& data)
{
    // Runs without mutex_, so the receiver may call back into the layer while it handles the data.
    if (const auto events = upper())
        events->on_recv(data);
}

void discovery_layer::on_handshake_done()
{
    if (const auto events = upper())
        events->on_handshake_done();
}

// ---- forwarding

void discovery_layer::async_send(request_queue&& queue, done_t done)
{
    transport_->async_send(std::move(queue), std::move(done));
}

void discovery_layer::ssl_handshake(request_queue&& queue, done_t done)
{
    transport_->ssl_handshake(std::move(queue), std::move(done));
}

void discovery_layer::set_reading(bool on) { transport_->set_reading(on); }

void discovery_layer::set_tls_context(const sh_context& context) { transport_->set_tls_context(context); }

void discovery_layer::set_handshake_failure_handler(done_t handler)
{
    transport_->set_handshake_failure_handler(std::move(handler));
}

std::string discovery_layer::name() const { return transport_->name(); }

std::string discovery_layer::socket_text(bool with_scheme, bool with_name, bool with_port) const
{
    return transport_->socket_text(with_scheme, with_name, with_port);
}

std::string discovery_layer::socket_text(const utils::interface_list& interfaces) const
{
    return transport_->socket_text(interfaces);
}

// Explorations and posted failures run on this same strand, so they do not overlap with the
// transport's callbacks.
const sh_strand& discovery_layer::strand() const noexcept { return transport_->strand(); }

void discovery_layer::set_idle_timeout(std::int64_t timeout) { transport_->set_idle_timeout(timeout); }

void discovery_layer::restart_idle_timer() { transport_->restart_idle_timer(); }

void discovery_layer::statistics(transport_stats_t& out) const { transport_->statistics(out); }

std::int64_t discovery_layer::connected_since() const { return transport_->connected_since(); }

} // namespace network
