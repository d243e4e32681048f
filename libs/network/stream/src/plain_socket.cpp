// The data socket's life: construction, connect, start, the owner's events,
// shutdown, close and the one disconnect report.
#include "network/stream/plain_socket.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "network/timers/steady.hpp"
#include "network/tls/context.hpp"
#include "network/tls/engine.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/text/format.hpp"
#include "socket_report.hpp"
#include "socket_trace.hpp"

namespace network::stream {

namespace {
// Pause between two looks at the close guard in wait_close: 100'000'000 ticks of 10 ns make
// 1'000'000'000 ns.
constexpr std::int64_t one_second = 100'000'000; // 10-ns ticks
} // namespace

plain_socket::plain_socket(const sh_strand& strand, const sh_socket_iface& socket, const sh_context& context,
                           bool ssl_enabled, runtime::logging::subsystem_id_t log_subsystem, bool no_peer_name_lookup,
                           std::uint64_t max_read, std::uint64_t max_send_chunk, bool log_errors)
    : strand_(strand),
      socket_(socket),
      context_(context),
      queue_(max_send_chunk, log_subsystem),
      max_read_(max_read),
      max_send_chunk_(max_send_chunk),
      log_subsystem_(log_subsystem),
      no_peer_name_lookup_(no_peer_name_lookup),
      ssl_enabled_(ssl_enabled),
      log_errors_(log_errors)
{
    // The check comes before the locks are set up: an exception here skips the destructor, which
    // would otherwise destroy locks that were not yet initialised.
    if (!socket_)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "_sock.get()");
    handlers_lock_.init();
    error_lock_.init();
    // Placeholder shown in traces until finish_init builds the real name from the endpoints.
    name_ = "unconnected";
    // The guard behind this locker tells close when the descriptor may go; create_closures and
    // start_connect put further copies of the locker into their completions.
    close_locker_ = network::utils::make_close_locker();
    SOCKET_TRACE("data socket implementation created in 1st way");
}

template <class S>
generic_socket<S>::generic_socket(const boost::asio::any_io_executor& executor, const sh_context& context,
                                  bool ssl_enabled, runtime::logging::subsystem_id_t log_subsystem,
                                  bool no_peer_name_lookup, std::uint64_t max_read, std::uint64_t max_send_chunk,
                                  bool log_errors, const endpoint_type& endpoint)
    : generic_socket(make_strand(executor), context, ssl_enabled, log_subsystem, no_peer_name_lookup, max_read,
                     max_send_chunk, log_errors, endpoint)
{
}

// The stream gets an executor made from the strand, so by Asio's default its completions are
// serialised with the socket's other strand work.
template <class S>
generic_socket<S>::generic_socket(const sh_strand& strand, const sh_context& context, bool ssl_enabled,
                                  runtime::logging::subsystem_id_t log_subsystem, bool no_peer_name_lookup,
                                  std::uint64_t max_read, std::uint64_t max_send_chunk, bool log_errors,
                                  const endpoint_type& endpoint)
    : plain_socket(
          strand,
          std::make_shared<generic_socket_impl<S>>(log_subsystem, boost::asio::any_io_executor(*strand), endpoint),
          context, ssl_enabled, log_subsystem, no_peer_name_lookup, max_read, max_send_chunk, log_errors)
{
    SOCKET_TRACE("data socket implementation created in 2nd way");
}

// The template bodies live in this source file, so another stream type needs its own instantiation
// line here.
template class generic_socket<tcp_stream>;
template class generic_socket<unix_stream>;

plain_socket::~plain_socket()
{
    // By now weak_from_this yields nothing that can be locked, so the job made by close cannot
    // reach back into this object; it works on the iface, strand and guard it captured. The
    // socket's own locker goes with the members.
    try {
        close();
    } catch (...) {
        // Nothing leaves a destructor.
    }
    SOCKET_TRACE("data socket implementation deleted (%sopened)", opened_.load() ? "" : "not ");
    // The locks go after close and the trace, because reset_callbacks and name still take the
    // handlers lock.
    handlers_lock_.destroy();
    error_lock_.destroy();
}

// ---- traces and errors

void plain_socket::trace(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    detail::socket_vtrace(log_subsystem_, runtime::logging::levels::error, this, name(), format, args);
    va_end(args);
}

void plain_socket::trace_at(runtime::logging::level_t level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    detail::socket_vtrace(log_subsystem_, level, this, name(), format, args);
    va_end(args);
}

void plain_socket::set_error(const std::string& text)
{
    {
        runtime::spinlock_guard_t guard(error_lock_);
        error_text_ = text;
    }
    // Raised after the text is stored, so a reader that sees the flag also finds a text.
    has_error_.store(true);
}

std::string plain_socket::error_text_now() const
{
    runtime::spinlock_guard_t guard(error_lock_);
    return error_text_;
}

// The flag decides, not the text: on_connect_complete stores its text a little before it raises
// the flag, and until then this still returns an empty string.
std::string plain_socket::error() const { return has_error_.load() ? error_text_now() : std::string(); }

// Returns a copy made under the lock, because finish_init replaces the name. Code that already
// holds handlers_lock_ must not call this, since it would try to take the same lock again.
std::string plain_socket::name() const
{
    runtime::spinlock_guard_t guard(handlers_lock_);
    return name_;
}

// ---- setters and accessors

void plain_socket::set_linger(bool on, int seconds) { socket_->set_linger(name(), on ? 1 : 0, seconds); }
void plain_socket::set_syn_count(int count) { socket_->set_syn_count(name(), count); }
void plain_socket::set_ttl(int ttl) { socket_->set_ttl(name(), ttl); }
void plain_socket::set_no_delay(bool on) { socket_->set_no_delay(name(), on); }

// Wraps the callback in a new shared_ptr, so a reader that loaded the earlier pointer keeps its
// function alive through a running call. An empty callback still gives a non-null pointer.
void plain_socket::set_on_sent_callback(const on_sent_callback& callback)
{
    sent_callback_.store(std::make_shared<on_sent_callback>(callback));
}

void plain_socket::set_on_recv_callback(const on_recv_callback& callback)
{
    recv_callback_.store(std::make_shared<on_recv_callback>(callback));
}

namespace {
// Replaces the stored function under the lock; the old one is destroyed
// after the lock is released.
template <class F> void replace_under(runtime::spinlock_t& lock, F& slot, F&& value)
{
    runtime::spinlock_guard_t guard(lock);
    // The old function ends up in the setter's by-value parameter and dies when the setter
    // returns. Destroying captured objects can run the owner's code, which may itself need this
    // lock.
    std::swap(slot, value);
}
} // namespace

void plain_socket::set_on_connected(on_connected_t handler)
{
    replace_under(handlers_lock_, on_connected_, std::move(handler));
}
void plain_socket::set_on_disconnected(on_disconnected_t handler)
{
    replace_under(handlers_lock_, on_disconnected_, std::move(handler));
}
void plain_socket::set_on_handshake_done(std::function<void()> handler)
{
    replace_under(handlers_lock_, on_handshake_done_, std::move(handler));
}
void plain_socket::set_on_invalid_certificate(std::function<void()> handler)
{
    replace_under(handlers_lock_, on_invalid_certificate_, std::move(handler));
}

// With active_only false a stored context is enough; with true, TLS must be switched on as well.
// reset_callbacks clears the context, so after a close the answer is false and the endpoint texts
// take the plain prefix.
bool plain_socket::is_secure(bool active_only) const
{
    if (!context_.load())
        return false;
    return !active_only || ssl_enabled_.load();
}

std::string plain_socket::local_endpoint_text(bool with_name) const
{
    // The scheme is put in front here according to the TLS state, which is why endpoint_text is
    // asked to leave the protocol out.
    return std::string(socket_->spec_prefix(is_secure(true))) + socket_->endpoint_text(true, false, with_name, true);
}

std::string plain_socket::remote_endpoint_text(bool with_name) const
{
    return std::string(socket_->spec_prefix(is_secure(true))) + socket_->endpoint_text(false, false, with_name, true);
}

std::string plain_socket::peer_text(bool with_scheme, bool with_name, bool with_port) const
{
    std::string text = with_scheme ? std::string(socket_->spec_prefix(is_secure(true))) : std::string();
    // For Unix sockets with_name and with_port change nothing: the shared endpoint_text
    // implementation looks at them for TCP alone.
    return text + socket_->endpoint_text(false, false, with_name, with_port);
}

std::string plain_socket::local_mac_address(const network::utils::interface_list& interfaces) const
{
    return socket_->local_mac_address(interfaces);
}

std::shared_ptr<sockaddr_t> plain_socket::remote_address() const { return socket_->remote_address(); }

// ---- connect and start

plain_socket::sh_plain_socket plain_socket::connect(sh_plain_socket socket, on_connected_t connected,
                                                    const on_recv_callback& recv, on_disconnected_t disconnected,
                                                    const std::function<void(const sh_plain_socket&)>& prepare)
{
    // The owner's handlers are in place before the descriptor exists, so no event can come up
    // without them. This function prepares the socket and returns it; the connection attempt
    // itself is begun by start_connect.
    socket->set_on_recv_callback(recv);
    socket->set_on_connected(std::move(connected));
    socket->set_on_disconnected(std::move(disconnected));
    socket->open_client_socket();
    socket->create_closures();
    // The hook runs with an open descriptor but before this function returns, so it can set
    // options that must precede the connection attempt, such as the SYN count.
    if (prepare)
        prepare(socket);
    if (detail::socket_debug())
        detail::log_at(socket->log_subsystem_, runtime::logging::levels::error,
                       "Socket %p:%s connecting data socket to '%s'", static_cast<void*>(socket.get()),
                       socket->name().c_str(), socket->socket_->target_text().c_str());
    return socket;
}

plain_socket::sh_plain_socket plain_socket::use_ready(sh_plain_socket socket, const on_recv_callback& recv,
                                                      on_disconnected_t disconnected)
{
    // For a socket that is already connected, hence no connected handler. The name, non-blocking
    // mode and completions must all be ready before start, because start may begin reading at
    // once.
    socket->set_on_recv_callback(recv);
    socket->set_on_disconnected(std::move(disconnected));
    socket->finish_init();
    socket->create_closures();
    socket->trace("using ready data socket");
    socket->start();
    return socket;
}

void plain_socket::open_client_socket()
{
    boost::system::error_code ec;
    // A descriptor that is already open counts as a failure too: the implementation answers
    // already_open, and the exception below follows.
    socket_->open(ec);
    SOCKET_TRACE("data socket open -> '%s'", error_text(ec).c_str());
    if (ec)
        exceptions_namespace::raise_network_exception("unable to create client socket because of %s",
                                                      error_text(ec).c_str());
}

// Builds the completions that reads and writes hand to the iface. They hold the socket weakly,
// since the socket owns them and a strong reference would form a cycle. Their locker copy keeps
// the close guard unset while an operation still carries them, and the iface copy keeps the stream
// alive. It needs weak_from_this, so a shared_ptr must already own the socket and the constructor
// cannot call it.
void plain_socket::create_closures()
{
    const std::weak_ptr<plain_socket> weak = weak_from_this();
    const std::weak_ptr<strand> weak_strand = strand_;
    const network::utils::sh_close_locker_t locker = close_locker_;
    const sh_socket_iface iface = socket_;
    write_handler_.reset(write_handler_t::make(
        [weak, weak_strand, locker, iface](const boost::system::error_code& ec, std::size_t bytes) {
            // Once the strand is gone the result is dropped. Otherwise dispatch runs the step at
            // once if already on the strand, or queues it there.
            if (const sh_strand s = weak_strand.lock())
                boost::asio::dispatch(*s, [weak, ec, bytes] {
                    if (const auto self = weak.lock())
                        self->on_block_sent(ec, bytes);
                });
        }));
    read_ready_handler_.reset(
        read_handler_t::make([weak, weak_strand, locker, iface](const boost::system::error_code& ec, std::size_t got) {
            if (const sh_strand s = weak_strand.lock())
                boost::asio::dispatch(*s, [weak, ec, got] {
                    // The owner may have released the socket while the step waited on the strand;
                    // the result is then ignored.
                    if (const auto self = weak.lock())
                        self->on_read_done(ec, got);
                });
        }));
    SOCKET_TRACE("closures created");
}

// The completion carries its own locker and iface, as those in create_closures do, so closing
// during a connection attempt leaves the descriptor open until that attempt has reported back.
void plain_socket::start_connect()
{
    const std::weak_ptr<plain_socket> weak = weak_from_this();
    const std::weak_ptr<strand> weak_strand = strand_;
    std::string endpoint = socket_->target_text();
    socket_->async_connect([weak, weak_strand, endpoint = std::move(endpoint), iface = socket_,
                            locker = close_locker_](const boost::system::error_code& ec) {
        if (const sh_strand s = weak_strand.lock())
            boost::asio::dispatch(*s, [weak, ec, endpoint] {
                if (const auto self = weak.lock())
                    self->on_connect_complete(ec, endpoint);
            });
    });
}

std::string plain_socket::build_name() const
{
    const std::string prefix(socket_->spec_prefix(is_secure(true)));
    // The flag is inverted here: forbidding the lookup means asking for a text without the peer's
    // name.
    std::string text = prefix + socket_->remote_endpoint_text(!no_peer_name_lookup_);
    // With the switch on, the name has the form remote|local@address, both endpoints carrying the
    // same prefix. The object's address tells sockets with equal endpoints apart.
    if (runtime::switches().stream_endpoint_with_ptr)
        text +=
            "|" + prefix + socket_->endpoint_text(true, false, false, true) + "@" + runtime::address_to_string(this);
    return text;
}

void plain_socket::finish_init()
{
    SOCKET_TRACE("finish initing");
    // Built before the lock is taken, so the spinlock covers just the assignment and not the
    // endpoint formatting.
    const std::string text = build_name();
    {
        runtime::spinlock_guard_t guard(handlers_lock_);
        name_ = text;
    }
    // write_some refuses a blocking descriptor, so this has to come before direct writes.
    socket_->set_non_blocking(text);
    // The switch asks for delay while the option turns it off, hence the negation: switch false
    // gives no_delay true.
    socket_->set_no_delay(text, !runtime::switches().stream_socket_delay);
    // Rearms the shutdown flag, so the next shutdown or close really shuts the new connection
    // down.
    shutdowned_.store(false);
    opened_.store(true);
}

void plain_socket::on_connect_complete(const boost::system::error_code& ec, const std::string& endpoint)
{
    // close has already dropped the callbacks and cancelled the attempt, so its late result is
    // neither logged nor reported.
    if (closed_.load())
        return;
    if (ec) {
        const std::string text = error_text(ec);
        {
            runtime::spinlock_guard_t guard(error_lock_);
            error_text_ = text;
        }
        if (log_errors_)
            detail::log_at(log_subsystem_, runtime::logging::levels::error,
                           "%s: unable to connect to '%s' because of %s", name().c_str(), endpoint.c_str(),
                           text.c_str());
        else
            SOCKET_TRACE("unable to connect to '%s' because of %s", endpoint.c_str(), text.c_str());
        // Must precede on_disconnect, which passes the text on only when this flag is set;
        // otherwise the owner would get an empty reason.
        has_error_.store(true);
        on_disconnect();
        return;
    }
    SOCKET_TRACE("connected to '%s'", endpoint.c_str());
    // The cached endpoints are refreshed first, because finish_init can put the local one into the
    // name.
    socket_->update_endpoints();
    finish_init();
    // With TLS active the transport alone is not yet a usable connection, so the connected handler
    // is not called here and stays stored.
    if (!is_secure(true)) {
        on_connected_t handler;
        {
            runtime::spinlock_guard_t guard(handlers_lock_);
            // Copied so that the call happens outside the lock; the handler may call name or
            // replace itself. It runs before start, so the owner hears of the connection before
            // reading begins.
            handler = on_connected_;
        }
        if (handler)
            handler(shared_from_this());
    }
    start();
}

void plain_socket::start()
{
    const bool secure = is_secure(true);
    SOCKET_TRACE("%s data socket start", secure ? "secure" : "plain");
    if (!secure) {
        start_reading();
        return;
    }
    create_ssl_engine(context_.load(), "start");
    const std::weak_ptr<plain_socket> weak = weak_from_this();
    // start can be called from any thread, as through use_ready, so the handshake step and the
    // first read are posted to the strand as one job, in this order.
    boost::asio::post(*strand_, [weak] {
        if (const auto self = weak.lock()) {
            self->handshake_step();
            self->start_reading();
        }
    });
}

// ---- shutdown and close

void plain_socket::shutdown()
{
    SOCKET_TRACE("shutdown (shutdowned=%u)", shutdowned_.load() ? 1u : 0u);
    // Dropped on repeated calls too, since it comes before the early return.
    handshake_keeper_.store(nullptr);
    // The exchange lets one caller through, even if two threads get here together.
    if (shutdowned_.exchange(true))
        return;
    // Captures copies and not the socket, so the queued job still works if the socket is destroyed
    // first. The value 2 is Asio's shutdown_both. Unlike close, this leaves the owner's callbacks
    // in place.
    auto job = [iface = socket_, text = name(), subsystem = log_subsystem_] {
        boost::system::error_code ec;
        iface->shutdown(2, ec);
        if (ec)
            detail::log_at(subsystem, runtime::logging::levels::debug3,
                           "Unable to shutdown data socket \"%s\" because of %s", text.c_str(), error_text(ec).c_str());
    };
    if (strand_->running_in_this_thread())
        job();
    else
        boost::asio::post(*strand_, std::move(job));
}

void plain_socket::close()
{
    SOCKET_TRACE("close (opened=%u)", opened_.load() ? 1u : 0u);
    // Repeated calls still clear the callbacks below, but the descriptor work is arranged once.
    const bool first = !closed_.exchange(true);
    // The callbacks go before anything can complete: no event reaches the
    // owner after its close.
    reset_callbacks();
    if (first) {
        const bool was_opened = opened_.exchange(false);
        handshake_keeper_.store(nullptr);
        // Skips a second shutdown: after an earlier shutdown call the exchange returns true, shut
        // becomes false, and the job goes from cancel straight to releasing the completions.
        const bool shut = !shutdowned_.exchange(true);
        // The descriptor is touched only on the strand; the holders of the
        // completions and the socket's own locker go there too, so the
        // guard turns true once the cancelled operations have finished.
        const network::utils::sh_close_guard_t guard = close_locker_ ? close_locker_->guard() : nullptr;
        auto job = [weak = weak_from_this(), strand = strand_, iface = socket_, guard, shut, was_opened, text = name(),
                    subsystem = log_subsystem_] {
            iface->cancel();
            if (shut) {
                boost::system::error_code ec;
                iface->shutdown(2, ec);
                // A socket that was not opened can be expected to fail here, so that failure is
                // not logged.
                if (ec && was_opened)
                    detail::log_at(subsystem, runtime::logging::levels::debug3,
                                   "Unable to shutdown data socket \"%s\" because of %s", text.c_str(),
                                   error_text(ec).c_str());
            }
            // The socket's own lockers must go before the first look at the guard; with no
            // operation pending, wait_close can then close the descriptor at once.
            if (const auto self = weak.lock())
                self->release_completions();
            if (guard)
                wait_close(nullptr, strand, iface, guard, boost::system::error_code());
        };
        if (strand_->running_in_this_thread())
            job();
        else
            boost::asio::post(*strand_, std::move(job));
    }
}

// Drops the socket's own locker and the two completions that each captured another copy. Copies
// inside running operations remain until those finish.
void plain_socket::release_completions()
{
    close_locker_.reset();
    read_ready_handler_.reset();
    write_handler_.reset();
}

// Looks at the guard now and then once a second, holding what it needs so that the socket itself
// may be gone. If the last operation ends 0.3 s after the first look, the descriptor is closed at
// the look made after 1 s.
void plain_socket::wait_close(const std::shared_ptr<void>& timer, const sh_strand& strand,
                              const sh_socket_iface& socket, const network::utils::sh_close_guard_t& guard,
                              const boost::system::error_code& ec)
{
    if (ec)
        return;
    if (guard->closed.load(std::memory_order_acquire)) {
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    // The timer is null on the first round and is then reused; both callers pass either null or a
    // steady timer, which makes the cast valid.
    std::shared_ptr<timers::steady> t = std::static_pointer_cast<timers::steady>(timer);
    if (!t)
        t = timers::create_steady(boost::asio::any_io_executor(*strand));
    t->expires_after(one_second);
    // The pending wait holds the timer itself, as nothing else keeps it alive between rounds.
    t->async_wait([t, strand, socket, guard](const boost::system::error_code& code) {
        wait_close(t, strand, socket, guard, code);
    });
}

void plain_socket::reset_callbacks()
{
    recv_callback_.store(nullptr);
    sent_callback_.store(nullptr);
    // These locals outlive the lock's block, so the owner's functions are destroyed after the lock
    // is released.
    on_connected_t connected;
    on_disconnected_t disconnected;
    {
        runtime::spinlock_guard_t guard(handlers_lock_);
        std::swap(connected, on_connected_);
        std::swap(disconnected, on_disconnected_);
    }
    context_.store(nullptr);
    engine_.store(nullptr);
    handshake_keeper_.store(nullptr);
}

// ---- the disconnect report

void plain_socket::on_disconnect()
{
    // The text is taken now and travels with the job, so a later error does not change this
    // report. Posting lets the code that met the failure finish before the owner's handler runs.
    const std::string text = has_error_.load() ? error_text_now() : std::string();
    if (detail::socket_debug()) {
        bool has_handler;
        {
            runtime::spinlock_guard_t guard(handlers_lock_);
            has_handler = static_cast<bool>(on_disconnected_);
        }
        SOCKET_TRACE("on_disconnect cb=%u error='%s'", has_handler ? 1u : 0u, text.c_str());
    }
    boost::asio::post(*strand_, [weak = weak_from_this(), text] {
        if (const auto self = weak.lock())
            self->process_disconnect(text);
    });
}

void plain_socket::process_disconnect(const std::string& text)
{
    on_disconnected_t handler;
    {
        runtime::spinlock_guard_t guard(handlers_lock_);
        // Taking the handler out makes a second report find nothing; disconnect_reported_ also
        // covers a handler that was set again later.
        std::swap(handler, on_disconnected_);
    }
    SOCKET_TRACE("process_disconnect cb=%u error='%s'", handler ? 1u : 0u, text.c_str());
    if (handler && !disconnect_reported_ && !closed_.load()) {
        disconnect_reported_ = true;
        try {
            // The owner's exceptions stop here, so they do not escape into the strand's thread and
            // the cleanup below still runs.
            handler(text);
        } catch (const std::exception& e) {
            detail::report_callback_failure(log_subsystem_, name(), "unable to execute application disconnect handler",
                                            &e);
        } catch (...) {
            detail::report_callback_failure(log_subsystem_, name(), "unable to execute application disconnect handler",
                                            nullptr);
        }
    }
    // Runs even when no report was made. It drops the callbacks and the TLS state but leaves the
    // descriptor to close.
    reset_callbacks();
}

} // namespace network::stream
