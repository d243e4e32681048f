/*
 * Drives one data socket at a time: it connects or adopts the socket, passes received blocks up as
 * requests, sends queues down and ends the connection after too long a silence. Socket callbacks
 * and the idle timer run on the strand, while lock_ guards the socket, name, timeout and
 * subscriber against callers on other threads. A local disconnect, a socket's own disconnect and
 * an idle time-out all meet in end_connection, where taking the socket out decides who reports the
 * end. The subscriber is held weakly and called without lock_, so it may call back into the layer.
 */
#include "network/layers/transport_layer.hpp"

#include <cerrno>
#include <cstdarg>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "network/ip/sockaddr.hpp"
#include "network/queue/factories.hpp"
#include "network/tls/context.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/closures.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/time/clock.hpp"
#include "runtime/time/time.hpp"

namespace network {

namespace {

namespace logging = runtime::logging;

// The name until a socket is set, and again after reset_name.
constexpr const char* unbound_name = "<unbound>";
// As an idle timeout this value switches the timer off.
constexpr std::int64_t never = INT64_MAX;

// The debug traces: only under ZLVSRD_TRANSPORT_LAYER_DEBUG, then at ERROR
// on "Transport/Debug".
__attribute__((format(printf, 1, 2))) void debug_trace(const char* format, ...)
{
    if (!runtime::switches().transport_layer_debug)
        return;
    if (const auto key = logging::is_enabled(logging::subsystems::transport_debug, logging::levels::error)) {
        va_list args;
        va_start(args, format);
        logging::vprint(key, format, args);
        va_end(args);
    }
}

// Why an idle connection ends: "nothing received for 60 s" (whole seconds),
// else in milliseconds.
std::string idle_reason(std::int64_t timeout)
{
    // With a timeout worth 60 s the text ends in "60 s"; one worth 1500 ms is no whole number of
    // seconds and reads "1500 ms". Fractions of a millisecond are cut off.
    if (timeout % runtime::ticks_per_second == 0)
        return "nothing received for " + std::to_string(timeout / runtime::ticks_per_second) + " s";
    return "nothing received for " + std::to_string(timeout / runtime::ticks_per_millisecond) + " ms";
}

} // namespace

std::shared_ptr<transport_layer> transport_layer::create(boost::asio::any_io_executor executor,
                                                         const layer_common_t& settings)
{
    // The layer has to live in a shared_ptr, because its callbacks and posted jobs rely on
    // weak_from_this.
    return std::make_shared<transport_layer>(private_tag{}, std::move(executor), settings);
}

// The strand is built from executor_ and not from the parameter, which has been moved from by
// then; executor_ must therefore stay declared before strand_. A strand given in the settings is
// shared instead, which serialises this layer with its other users.
transport_layer::transport_layer(private_tag, boost::asio::any_io_executor&& executor, const layer_common_t& settings)
    : executor_(std::move(executor)),
      strand_(settings.strand ? settings.strand : make_strand(boost::asio::any_io_executor(executor_))),
      idle_timeout_(settings.idle_timeout),
      tls_context_(settings.tls_context),
      handshake_failure_handler_(settings.handshake_failure_handler),
      name_(unbound_name)
{
    lock_.init();
    // On the strand, so that the time-out handler is serialised with the
    // socket's callbacks.
    idle_timer_ = timers::create_steady(boost::asio::any_io_executor(*strand_));
}

transport_layer::~transport_layer()
{
    // A pending wait holds the timer; cancelling lets both go now.
    boost::system::error_code ignored;
    idle_timer_->cancel(ignored);
    lock_.destroy();
}

void transport_layer::subscribe(const std::weak_ptr<transport_layer_events>& events)
{
    // A weak reference only: the layer does not keep its subscriber alive, and events for one that
    // is gone are dropped.
    runtime::spinlock_guard_t guard(lock_);
    subscriber_ = events;
}

std::shared_ptr<transport_layer_events> transport_layer::subscriber() const
{
    runtime::spinlock_guard_t guard(lock_);
    // Callers get a strong reference, which keeps the subscriber alive for the whole callback
    // after lock_ is released.
    return subscriber_.lock();
}

// ---- connection

stream::data_socket_args transport_layer::socket_args(bool with_connect)
{
    // The callbacks refer to the layer weakly. The layer owns the socket, so strong references
    // would form a cycle and neither would be freed.
    stream::data_socket_args args;
    args.executor = boost::asio::any_io_executor(*strand_);
    // Left out for an attached socket, which is connected already; attach sets the connected state
    // itself.
    if (with_connect)
        args.on_connected = runtime::closures::weak::from_this(this, &transport_layer::on_socket_connected);
    args.on_recv = runtime::closures::weak::from_this(this, &transport_layer::on_socket_recv);
    args.on_disconnected = runtime::closures::weak::from_this(this, &transport_layer::on_socket_disconnected);
    args.log_subsystem = logging::subsystems::transport;
    // A read takes what a burst of commands brings at once, a write a whole batch.
    args.max_read = 16384;
    args.max_send_chunk = 65536;
    return args;
}

void transport_layer::register_callbacks(const stream::sh_data_socket& socket)
{
    socket->set_on_sent_callback(runtime::closures::weak::from_this(this, &transport_layer::on_socket_sent));
    socket->set_on_handshake_done(runtime::closures::weak::from_this(this, &transport_layer::on_socket_handshake_done));
    // The handler is passed on when the socket is made, so one set later takes effect from the
    // next connect or attach.
    if (handshake_failure_handler_)
        socket->set_on_invalid_certificate(handshake_failure_handler_);
}

void transport_layer::connect(const stream::stream_endpoint& endpoint)
{
    stream::sh_data_socket previous;
    {
        runtime::spinlock_guard_t guard(lock_);
        // A default client context is made on the first connect without one and kept in the layer
        // for the connections after it.
        if (!tls_context_)
            tls_context_ = tls::create_client_context(runtime::gost::server_auth_nid(), "");
        auto made = stream::create_data_socket_from_endpoints(endpoint, tls_context_, false, socket_args(true));
        previous = std::exchange(socket_, made);
        // Registered before the connect starts, so that no event of the new socket can be missed.
        register_callbacks(made);
        // Its callbacks run later on the strand, never from in here.
        stream::start_connect(made);
    }
    // A replaced socket says nothing more: its callbacks go with the close.
    if (previous)
        previous->close();
}

void transport_layer::attach(const stream::stream_socket_ptrs& socket)
{
    stream::sh_data_socket previous;
    {
        runtime::spinlock_guard_t guard(lock_);
        auto made = stream::create_data_socket_from_socket(socket, tls_context_, false, socket_args(false));
        previous = std::exchange(socket_, made);
        register_callbacks(made);
        // Posted and not called directly: start_idle_timer takes lock_, which is held here, and
        // the timer belongs to the strand.
        boost::asio::post(*strand_, [self = weak_from_this()] {
            if (const auto me = self.lock())
                me->start_idle_timer();
        });
        // Marks the connection as up without an on_connected event. A later end is then reported
        // as a disconnect and not as a failed connect.
        connected_ = true;
        name_ = made->name();
        connected_since_ = runtime::now();
    }
    if (previous)
        previous->close();
}

void transport_layer::disconnect(const std::string& reason) { end_connection(reason); }

// The one way out for a live connection. The first caller takes the socket under the lock; a
// second one, such as the socket's own disconnect event after a local disconnect, finds none and
// returns, so the subscriber hears of one end.
void transport_layer::end_connection(const std::string& reason)
{
    stream::sh_data_socket socket;
    {
        runtime::spinlock_guard_t guard(lock_);
        socket = std::move(socket_);
        socket_.reset();
        // The name is kept for logs after the socket is gone, marked as dead.
        if (socket)
            name_ = socket->name() + "/dead";
    }
    if (!socket)
        return;
    // The closed socket's bytes move into the layer's totals, to which statistics() adds those of
    // the live one. After a first socket with 500 bytes and a second with 200 so far, it gives
    // 700.
    bytes_received_ += socket->bytes_received();
    bytes_sent_ += socket->bytes_sent();
    socket->close();
    socket.reset();
    on_disconnected_int(reason);
}

// Picks the event from whether the connection was ever up: on_disconnected if it was, else
// on_connected with false. It expects socket_ to be taken out already.
void transport_layer::on_disconnected_int(const std::string& reason)
{
    const std::string me = name();
    debug_trace("%s: on_disconnected_int \"%s\"", me.c_str(), reason.c_str());
    {
        runtime::spinlock_guard_t guard(lock_);
        boost::system::error_code ignored;
        // The cancelled wait still calls its handler, which returns on that error.
        idle_timer_->cancel(ignored);
    }
    bool was_connected = false;
    {
        runtime::spinlock_guard_t guard(lock_);
        // Copied under the lock so that the subscriber can be called without it.
        was_connected = connected_;
    }
    try {
        const auto events = subscriber();
        if (was_connected) {
            debug_trace("%s: on_disconnected_int: emit disconnect", me.c_str());
            if (events)
                events->on_disconnected(reason);
        } else if (reason.empty()) {
            // A failed connect has to say why, so an empty reason is replaced by the system's text
            // for ECONNABORTED.
            debug_trace("%s: on_disconnected_int: emit failed connect", me.c_str());
            if (events)
                events->on_connected(
                    false, error_text(boost::system::error_code(ECONNABORTED, boost::system::system_category())));
        } else {
            debug_trace("%s: on_disconnected_int: emit failed connect with reason", me.c_str());
            if (events)
                events->on_connected(false, reason);
        }
    } catch (const std::exception& e) {
        // A throwing subscriber is logged and goes no further, so the connected flag below is
        // still cleared.
        exceptions::impl::log_exception(0, logging::subsystems::transport,
                                        "Unable to call on_disconnect callback because of %s", &e);
    } catch (...) {
        exceptions::impl::log_exception(0, logging::subsystems::transport,
                                        "Unable to call on_disconnect callback because of %s", nullptr);
    }
    runtime::spinlock_guard_t guard(lock_);
    connected_ = false;
}

// ---- socket callbacks (on the strand)

bool transport_layer::on_socket_connected(const stream::sh_data_socket& socket)
{
    if (runtime::switches().transport_layer_debug)
        debug_trace("%s: on_connected", name().c_str());
    start_idle_timer();
    {
        // State is set before the subscriber is told, so the name and connect time it asks for in
        // the callback are those of the new connection.
        runtime::spinlock_guard_t guard(lock_);
        connected_ = true;
        name_ = socket->name();
        connected_since_ = runtime::now();
    }
    if (const auto events = subscriber())
        events->on_connected(true, std::string());
    return true;
}

bool transport_layer::on_socket_recv(const stream::shared_data& data)
{
    if (runtime::switches().transport_layer_debug)
        debug_trace("%s: on_recv %lu bytes", name().c_str(), static_cast<unsigned long>(data ? data->size() : 0));
    ++receive_events_;
    // Each receive event starts the wait afresh. Sending does not, so a peer that stays silent
    // runs into the timeout however much is sent to it.
    start_idle_timer();
    request_queue queue;
    // Blocks are taken until a null or an empty one comes.
    while (data) {
        stream::shared_block block = data->next();
        if (!block || block->empty())
            break;
        // The request points into the block without a copy, and the block's shared_ptr is passed
        // along as its owner. Pointer and length are read in statements of their own, because the
        // order of evaluating call arguments is not fixed and the move could come first.
        void* bytes = const_cast<char*>(block->data());
        const std::uint64_t length = block->len;
        queue.append(queue::make_input_request(std::shared_ptr<void>(std::move(block)), bytes, length, {}));
    }
    if (!queue.empty()) {
        if (const auto events = subscriber())
            events->on_recv(queue);
    }
    // Releases what the subscriber left in the queue, or all of it when there is no subscriber.
    queue.clear();
    return true;
}

void transport_layer::on_socket_disconnected(const std::string& reason)
{
    if (runtime::switches().transport_layer_debug)
        debug_trace("%s: on_disconnected \"%s\"", name().c_str(), reason.c_str());
    end_connection(reason);
}

bool transport_layer::on_socket_sent(unsigned long)
{
    // Only a count for the statistics; the callers' done handlers travel with their buffers.
    ++send_completions_;
    return true;
}

void transport_layer::on_socket_handshake_done()
{
    if (const auto events = subscriber())
        events->on_handshake_done();
}

// ---- data

void transport_layer::async_send(request_queue&& queue, done_t done)
{
    stream::sh_data_socket socket;
    {
        runtime::spinlock_guard_t guard(lock_);
        // The copy keeps the socket alive if end_connection takes it out meanwhile, and lets the
        // send run without lock_.
        socket = socket_;
    }
    // With no socket, done is discarded without being called and the queue is not moved from, so a
    // caller must not wait for done here.
    if (!socket)
        return;
    socket->send(stream::make_request_buffer(std::move(queue), std::move(done)));
}

void transport_layer::ssl_handshake(request_queue&& queue, done_t done)
{
    stream::sh_data_socket socket;
    {
        runtime::spinlock_guard_t guard(lock_);
        socket = socket_;
    }
    if (!socket)
        return;
    // With data to send, done travels in the same buffer as the data.
    if (!queue.empty()) {
        socket->ssl_handshake(stream::make_request_buffer(std::move(queue), std::move(done)));
        return;
    }
    socket->ssl_handshake(stream::shared_data());
    // There is no data to carry done, so a signal buffer sent after the handshake request brings
    // it.
    if (done)
        socket->send(stream::make_signal_buffer(std::move(done)));
}

void transport_layer::set_reading(bool on)
{
    stream::sh_data_socket socket;
    {
        runtime::spinlock_guard_t guard(lock_);
        socket = socket_;
    }
    // The setting lives in the socket and not in the layer: without a socket the call has no
    // effect, and a new socket does not inherit it.
    if (socket)
        socket->set_reading(on);
}

void transport_layer::set_tls_context(const sh_context& context)
{
    runtime::spinlock_guard_t guard(lock_);
    // Stored for later sockets and given to the live one under the same lock, so a concurrent
    // connect cannot slip in between with the old context.
    tls_context_ = context;
    if (socket_)
        socket_->set_ssl_context(context);
}

void transport_layer::set_handshake_failure_handler(done_t handler)
{
    runtime::spinlock_guard_t guard(lock_);
    handshake_failure_handler_ = std::move(handler);
}

// ---- idle timer

void transport_layer::start_idle_timer()
{
    runtime::spinlock_guard_t guard(lock_);
    // Read directly, since name() would take lock_ a second time.
    const std::string me = socket_ ? socket_->name() : name_;
    if (idle_timeout_ == never) {
        debug_trace("%s: idle timer ignored", me.c_str());
        return;
    }
    // Setting a new expiry cancels a wait already pending, so restarting needs no separate cancel.
    idle_timer_->expires_after(idle_timeout_);
    auto handler = runtime::closures::weak::from_this(this, &transport_layer::on_idle_timeout);
    // The wait holds the timer but only a weak reference to the layer, so a pending wait does not
    // prolong the layer's life.
    idle_timer_->async_wait(
        [handler, timer = idle_timer_](const boost::system::error_code& error) { handler(error, timer); });
    debug_trace("%s: idle timer for %s started", me.c_str(), runtime::time_to_string(idle_timeout_).c_str());
}

void transport_layer::on_idle_timeout(const boost::system::error_code& error, const timers::sh_steady&)
{
    // Restarts and the end of a connection cancel the wait and come out here. Any other error goes
    // on and ends the connection just as a time-out does.
    if (error == boost::system::errc::operation_canceled)
        return;
    if (const auto key = logging::is_enabled(logging::subsystems::transport, logging::levels::trace)) {
        if (error)
            logging::print(key, "%s: timer operation failed because of %s", name().c_str(), error_text(error).c_str());
        else
            logging::print(key, "%s: timeout occurred, disconnect", name().c_str());
    }
    std::int64_t timeout = 0;
    {
        runtime::spinlock_guard_t guard(lock_);
        timeout = idle_timeout_;
    }
    end_connection(idle_reason(timeout));
}

void transport_layer::set_idle_timeout(std::int64_t timeout)
{
    // The timer is used on the strand, so a call from another thread only queues the change.
    boost::asio::post(*strand_, [self = weak_from_this(), timeout] {
        if (const auto me = self.lock())
            me->apply_idle_timeout(timeout);
    });
}

void transport_layer::apply_idle_timeout(std::int64_t timeout)
{
    bool restart = false;
    {
        runtime::spinlock_guard_t guard(lock_);
        boost::system::error_code ignored;
        const std::uint64_t cancelled = idle_timer_->cancel(ignored);
        // Decided from the old timeout, so it must precede the assignment. From 60 s to 30 s gives
        // true; from never to 60 s with no wait pending gives false, and the timer then starts at
        // the next receive or restart.
        restart = cancelled > 0 || idle_timeout_ != never;
        idle_timeout_ = timeout;
        if (const auto key = logging::is_enabled(logging::subsystems::transport, logging::levels::trace3))
            logging::print(key, "%s: new idle timer timeout is set to %s (restart: %s)",
                           (socket_ ? socket_->name() : name_).c_str(), runtime::time_to_string(timeout).c_str(),
                           restart ? "yes" : "no");
    }
    // Outside the block because start_idle_timer takes lock_. If the new timeout is never, it
    // returns at once, and as the old wait is already cancelled the timer is off.
    if (restart)
        start_idle_timer();
}

void transport_layer::restart_idle_timer()
{
    boost::asio::post(*strand_, [self = weak_from_this()] {
        if (const auto me = self.lock())
            me->start_idle_timer();
    });
}

// ---- queries

std::string transport_layer::name() const
{
    runtime::spinlock_guard_t guard(lock_);
    return socket_ ? socket_->name() : name_;
}

void transport_layer::reset_name()
{
    runtime::spinlock_guard_t guard(lock_);
    // While a socket is set, name() keeps answering with the socket's own name.
    name_ = unbound_name;
}

std::string transport_layer::socket_text(bool with_scheme, bool with_name, bool with_port) const
{
    stream::sh_data_socket socket;
    {
        runtime::spinlock_guard_t guard(lock_);
        socket = socket_;
    }
    return socket ? socket->peer_text(with_scheme, with_name, with_port) : std::string(unbound_name);
}

std::string transport_layer::socket_text(const utils::interface_list& interfaces) const
{
    stream::sh_data_socket socket;
    {
        runtime::spinlock_guard_t guard(lock_);
        socket = socket_;
    }
    // Without a socket this gives an empty string, where the other overload gives the unbound
    // name.
    return socket ? socket->local_mac_address(interfaces) : std::string();
}

void transport_layer::statistics(transport_stats_t& out) const
{
    stream::sh_data_socket socket;
    {
        runtime::spinlock_guard_t guard(lock_);
        socket = socket_;
    }
    out.receive_events = receive_events_.load();
    // Both event counts run over the layer's whole life and are not reset between connections.
    out.send_completions = send_completions_.load();
    out.bytes_received = bytes_received_.load();
    out.bytes_sent = bytes_sent_.load();
    if (socket) {
        out.bytes_received += socket->bytes_received();
        out.bytes_sent += socket->bytes_sent();
    }
}

std::int64_t transport_layer::connected_since() const
{
    runtime::spinlock_guard_t guard(lock_);
    // Not cleared when a connection ends, so its start can still be asked for afterwards.
    return connected_since_;
}

} // namespace network
