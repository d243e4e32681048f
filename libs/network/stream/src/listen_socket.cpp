// The listening socket and its accept loop.
#include "network/stream/listen_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "network/ip/service.hpp"
#include "network/stream/socket_impl.hpp"
#include "network/tls/context.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "socket_report.hpp"
#include "socket_trace.hpp"

namespace network::stream {

namespace {
constexpr std::int64_t one_second = 100'000'000; // 10-ns ticks
// Length of the queue of connections waiting to be accepted; the kernel may cap it lower.
constexpr int backlog = 128;
} // namespace

// Wait before accepting is tried again after an error: 10 * 100'000'000 ticks of 10 ns, which is
// 10 seconds. It is a plain variable rather than a constant, so it can be changed at run time.
std::int64_t detail::listen_restart_delay = 10 * one_second;

plain_acceptor::plain_acceptor(boost::asio::any_io_executor&& executor, const sh_strand& strand, sh_acceptor acceptor,
                               const sh_context& context, on_connected_t on_connected,
                               runtime::logging::subsystem_id_t log_subsystem, std::uint64_t max_read,
                               std::uint64_t max_send_chunk)
    : executor_(std::move(executor)),
      strand_(strand),
      acceptor_(std::move(acceptor)),
      context_(context),
      on_connected_(std::move(on_connected)),
      locker_(network::utils::make_close_locker()),
      max_read_(max_read),
      max_send_chunk_(max_send_chunk),
      log_subsystem_(log_subsystem)
{
    // The lock has to be ready before name() or any other member that guards name_ and
    // on_connected_ is used.
    lock_.init();
    NETWORK_SOCKET_TRACE(log_subsystem_, "Socket %p: listen socket implementation created", static_cast<void*>(this));
}

plain_acceptor::~plain_acceptor()
{
    // An exception leaving a destructor would end the process, so everything thrown by close() is
    // caught and logged.
    try {
        close();
    } catch (const std::exception& e) {
        exceptions::log_error(0, log_subsystem_, "%s: unable to close accepting socket because of %s", name().c_str(),
                              &e);
    } catch (...) {
        exceptions::log_error(0, log_subsystem_, "%s: unable to close accepting socket because of %s", name().c_str(),
                              nullptr);
    }
    {
        runtime::spinlock_guard_t guard(lock_);
        // When close() was first called from this destructor, its job on the strand can no longer
        // lock the weak pointer and so cannot drop locker_. It is dropped here instead; a pending
        // accept handler still holds its own copy.
        locker_.reset();
        acceptor_.reset();
    }
    context_.store(nullptr);
    NETWORK_SOCKET_TRACE(log_subsystem_, "Socket %p: listen socket implementation deleted (%s)",
                         static_cast<void*>(this), name_.c_str());
    // Last, because name() and the guards above still use the lock.
    lock_.destroy();
}

void plain_acceptor::trace(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    // name() takes lock_, so trace must not be called while that lock is held.
    detail::socket_vtrace(log_subsystem_, runtime::logging::levels::error, this, name(), format, args);
    va_end(args);
}

// Runs the job at once when already on the strand and posts it otherwise. A caller therefore
// cannot rely on the job being finished, or on it being still outstanding, when this returns.
template <class Job> void plain_acceptor::on_strand(Job&& job)
{
    if (strand_->running_in_this_thread())
        job();
    else
        boost::asio::post(*strand_, std::forward<Job>(job));
}

// ---- accessors

void plain_acceptor::set_tls_context(const sh_context& context) { context_.store(context); }
std::string plain_acceptor::listen_text() const { return acceptor_->listen_text(); }
std::string plain_acceptor::local_endpoint_text() const { return acceptor_->local_endpoint_text(); }

void plain_acceptor::set_numeric_texts(bool numeric)
{
    if (numeric == numeric_texts_.load())
        return;
    // The text is fetched before the lock is taken, so that the spinlock covers only the two
    // assignments.
    const std::string text = numeric ? acceptor_->listen_text() : acceptor_->local_endpoint_text();
    runtime::spinlock_guard_t guard(lock_);
    // The flag and the name change under one lock. Sockets already made for an accept keep the old
    // setting; the new one is read when the next peer is created.
    numeric_texts_.store(numeric);
    name_ = text;
}

// Returns a copy made under the lock, because set_numeric_texts may replace the string from
// another thread.
std::string plain_acceptor::name() const
{
    runtime::spinlock_guard_t guard(lock_);
    return name_;
}

// ---- set-up

void plain_acceptor::initialize()
{
    // The steps run in the order the socket API demands: open, option, bind, listen. A failing
    // step raises, and as armed_ is still false by then, the later close() tears the acceptor down
    // directly.
    boost::system::error_code ec;
    acceptor_->open(ec);
    if (ec)
        exceptions_namespace::raise_network_exception("unable to create listening socket because of %s",
                                                      error_text(ec).c_str());
    // Has to precede bind to have any effect. It allows a restarted process to bind an address
    // whose old connections are still in the TIME_WAIT state.
    acceptor_->set_reuse_address(ec);
    if (ec)
        exceptions_namespace::raise_network_exception("unable to enable \"reuse address\" socket option because of %s",
                                                      error_text(ec).c_str());
    acceptor_->bind(ec);
    if (ec)
        exceptions_namespace::raise_network_exception("unable to bind socket to \"%s\" because of %s",
                                                      acceptor_->endpoint_text().c_str(), error_text(ec).c_str());
    {
        // Taken after bind, when the socket has its local address. Up to this point name_ is
        // empty, which is why the errors above use endpoint_text instead.
        const std::string text = acceptor_->listen_text();
        runtime::spinlock_guard_t guard(lock_);
        name_ = text;
    }
    acceptor_->listen(backlog, ec);
    if (ec)
        exceptions_namespace::raise_network_exception("unable to start listen on socket \"%s\" because of %s",
                                                      acceptor_->endpoint_text().c_str(), error_text(ec).c_str());
    trace("listen socket implementation initialized");
}

// ---- the accept loop

void plain_acceptor::start_async_accept()
{
    trace("start async accept entered");
    // A closed listener returns quietly, so a handler or timer that runs late cannot revive the
    // loop.
    if (closed_.load())
        return;
    try {
        // Requires that the listener is owned by a shared_ptr; otherwise this throws and surfaces
        // as the network exception below.
        const auto self = shared_from_this();
        // The socket for the next connection is made in advance with the context and settings of
        // this moment. A set_tls_context call made while an accept is pending does not change what
        // this peer was built with.
        auto peer = acceptor_->make_peer_socket(executor_, context_.load(), true, log_subsystem_, numeric_texts_.load(),
                                                max_read_, max_send_chunk_);
        // Set before the accept is issued, so that a close() arriving from now on takes the route
        // over the strand instead of closing a descriptor the accept may be using.
        armed_.store(true);
        const std::weak_ptr<plain_acceptor> weak = self;
        // The handler holds the listener weakly, so a pending accept does not keep it alive. It
        // holds the acceptor, the peer and the locker strongly, so these last until the handler is
        // done even if the listener is gone.
        acceptor_->async_accept(
            peer, [weak, socket = acceptor_, peer, locker = locker_](const boost::system::error_code& ec) {
                if (const auto me = weak.lock())
                    me->accept_handler(socket, peer, locker, ec);
            });
    } catch (const std::exception& e) {
        exceptions_namespace::raise_network_exception("unable to start accepting on \"%s\" because of %s",
                                                      name().c_str(), e.what());
    }
    trace("start async accept completed");
}

void plain_acceptor::accept_handler(const sh_acceptor& socket, const plain_socket::sh_plain_socket& peer,
                                    const network::utils::sh_close_locker_t&, const boost::system::error_code& ec)
{
    // A listener keeps the same acceptor for life, so a handler arriving with another one points
    // to a programming error.
    if (acceptor_.get() != socket.get())
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "_acceptor.get() == socket_.get()");
    trace("accept handler entered");
    try {
        if (ec) {
            trace("accept handler error <%s>, finishing", error_text(ec).c_str());
            // An aborted accept is the expected result of the cancel in close(), so the loop ends
            // with a low-level message and no restart.
            if (ec == boost::asio::error::operation_aborted) {
                detail::log_at(log_subsystem_, runtime::logging::levels::trace3,
                               "%s: listening socket has finished operations", name().c_str());
            } else {
                log_operation_result(log_subsystem_, runtime::logging::levels::error, "accept connection", name(), ec);
                // Other errors, such as running out of descriptors, tend to persist. Waiting
                // before the next accept avoids a tight loop of failures and log lines.
                schedule_listen_start();
            }
            return;
        }
        // Armed again before the new peer is handled, so further connections can be accepted while
        // this one is being set up.
        start_async_accept();
        // The peer was created before it had a connection, so its addresses can be filled in only
        // now.
        peer->socket_interface()->update_endpoints();
        if (detail::socket_debug()) {
            std::string remote;
            // The remote side may have gone already, in which case asking for its address can
            // fail; that should affect only the trace text.
            try {
                remote = peer->socket_interface()->endpoint_text(false, true, false, true);
            } catch (...) {
                remote = "<UNCONNECTED>";
            }
            trace("listen socket accept '%s' '%s'", remote.c_str(), error_text(ec).c_str());
        }
        on_connected_t connected;
        {
            // Copied under the lock because close() swaps the callback out. The copy may be empty,
            // which connect_peer treats as a closed listener.
            runtime::spinlock_guard_t guard(lock_);
            connected = on_connected_;
        }
        // The accepted socket is set up on its own strand, where all its
        // handlers run.
        boost::asio::post(*peer->get_strand(), [weak = weak_from_this(), peer, connected] {
            // The listener can disappear between the post and this job. Nobody would then take the
            // connection, so the peer is closed.
            if (const auto self = weak.lock())
                self->connect_peer(peer, connected);
            else
                peer->close();
        });
    } catch (const std::exception& e) {
        // Reported rather than rethrown, so an error here does not escape into the event loop.
        detail::report_callback_failure(log_subsystem_, name(), "unable to execute application connect handler", &e);
    } catch (...) {
        detail::report_callback_failure(log_subsystem_, name(), "unable to execute application connect handler",
                                        nullptr);
    }
    trace("accept handler finished");
}

// Finishes one accepted connection. With TLS the peer is started at once; without it the callback
// decides first, and a false result closes the peer. An exception on either route is reported and
// also closes the peer.
void plain_acceptor::connect_peer(const plain_socket::sh_plain_socket& peer, const on_connected_t& connected)
{
    try {
        if (!connected) {
            trace("accept handler on_connected_ is zero -> close()");
            peer->close();
            return;
        }
        trace("accept handler on_connected");
        // The callback is stored before initialisation, so the peer already has it when start()
        // runs.
        peer->set_on_connected(connected);
        peer->finish_init();
        peer->create_closures();
        // On the TLS route the callback is not called here: the peer holds it from
        // set_on_connected and is started for the handshake. Calling it here as well would
        // announce a connection that is not yet secured.
        if (context_.load()) {
            trace("accept handler SSL start");
            // start() follows only after the callback returned true, so the application can
            // prepare its state before the peer begins to work.
            peer->start();
        } else if (connected(peer)) {
            trace("accept handler on_connected_() called");
            peer->start();
        } else {
            trace("accept handler on_connected_() failed -> close()");
            peer->close();
        }
    } catch (const std::exception& e) {
        detail::report_callback_failure(log_subsystem_, name(), "unable to execute application connect handler", &e);
        peer->close();
    } catch (...) {
        detail::report_callback_failure(log_subsystem_, name(), "unable to execute application connect handler",
                                        nullptr);
        peer->close();
    }
}

void plain_acceptor::schedule_listen_start()
{
    if (closed_.load())
        return;
    // Built on the strand, so the timer handler runs in sequence with the jobs close() puts there.
    restart_timer_ = timers::create_steady(boost::asio::any_io_executor(*strand_));
    restart_timer_->expires_after(detail::listen_restart_delay);
    const std::weak_ptr<plain_acceptor> weak = weak_from_this();
    // The handler keeps the timer alive and uses the pointer to identify it, while the listener is
    // held weakly so that a waiting restart does not prolong its life.
    restart_timer_->async_wait([weak, timer = restart_timer_](const boost::system::error_code& ec) {
        if (const auto self = weak.lock())
            self->on_listen_start_timer(timer, ec);
    });
}

void plain_acceptor::on_listen_start_timer(const timers::sh_steady& timer, const boost::system::error_code& ec)
{
    // Cleared only if it is still the current timer; a newer one scheduled in the meantime must
    // stay reachable for close() to cancel.
    if (timer == restart_timer_)
        restart_timer_.reset();
    // The closed_ test covers a timer that had already expired when close() tried to cancel it,
    // since its handler then runs without an abort code.
    if (ec == boost::asio::error::operation_aborted || closed_.load())
        return;
    if (ec) {
        detail::log_at(log_subsystem_, runtime::logging::levels::error,
                       "%s: scheduled listen start failed because of %s", name().c_str(), error_text(ec).c_str());
        schedule_listen_start();
        return;
    }
    try {
        start_async_accept();
    } catch (const std::exception& e) {
        // Never into the event loop: logged, and tried again later.
        detail::log_at(log_subsystem_, runtime::logging::levels::error,
                       "%s: scheduled listen start failed because of %s", name().c_str(), e.what());
        schedule_listen_start();
    }
}

// ---- close

void plain_acceptor::close()
{
    // Only the first call does the teardown. Later calls, including the one from the destructor,
    // just repeat the harmless clearing at the end.
    if (!closed_.exchange(true)) {
        // Taken before the strand job resets locker_, as the guard can be obtained only while the
        // locker is there.
        const network::utils::sh_close_guard_t guard = locker_ ? locker_->guard() : nullptr;
        const sh_acceptor acceptor = acceptor_;
        // Copied now, because the later steps may run after the listener is destroyed and still
        // need a name for the log.
        const std::string text = name();
        if (!armed_.load()) {
            // No accept was ever armed: nothing can hold the descriptor.
            boost::system::error_code ignored;
            acceptor->cancel();
            try {
                acceptor->remove_socket_file();
            } catch (const std::exception&) {
                // Never opened or never bound: there is no file of ours.
            }
            acceptor->close(ignored);
        } else {
            // The acceptor is cancelled on its own strand, in sequence with its handlers. The job
            // owns copies of all it needs, because a close() from the destructor leaves no
            // listener to lock.
            on_strand([weak = weak_from_this(), strand = strand_, acceptor, guard, text, subsystem = log_subsystem_] {
                acceptor->cancel();
                if (const auto self = weak.lock()) {
                    // Gives up the listener's share of the locker, leaving the one captured by a
                    // pending accept handler.
                    self->locker_.reset();
                    if (self->restart_timer_)
                        self->restart_timer_->cancel();
                    self->restart_timer_.reset();
                }
                // Starts the wait for guard->closed; the default error code counts as success, so
                // the first check is made immediately.
                if (guard)
                    close_step(nullptr, strand, acceptor, guard, text, subsystem, boost::system::error_code());
            });
        }
    }
    // The callback is moved out under the lock but destroyed after it is released, since
    // destroying captured objects may run arbitrary code that must not execute under a spinlock.
    on_connected_t dropped;
    {
        runtime::spinlock_guard_t guard(lock_);
        std::swap(dropped, on_connected_);
    }
    context_.store(nullptr);
}

void plain_acceptor::close_step(const timers::sh_steady& timer, const sh_strand& strand, const sh_acceptor& acceptor,
                                const network::utils::sh_close_guard_t& guard, const std::string& name,
                                runtime::logging::subsystem_id_t subsystem, const boost::system::error_code& ec)
{
    // A failed or cancelled wait ends the sequence.
    if (ec)
        return;
    // The descriptor is closed only once the guard says so. Until then the check repeats every
    // second: a flag set 2.5 seconds after the first check is noticed at about the third second.
    if (guard->closed.load(std::memory_order_acquire)) {
        try {
            // The file is removed while the descriptor is still open; a failure is logged and does
            // not prevent the close below.
            acceptor->remove_socket_file();
        } catch (const std::exception& e) {
            exceptions::log_error(0, subsystem, "%s: unable to close accepting socket because of %s", name.c_str(), &e);
        }
        boost::system::error_code ignored;
        acceptor->close(ignored);
        return;
    }
    // The first step has no timer and creates one; later steps receive the same timer back and
    // only set a new expiry.
    timers::sh_steady t = timer ? timer : timers::create_steady(boost::asio::any_io_executor(*strand));
    t->expires_after(one_second);
    // The captured copies keep the timer and the acceptor alive between steps, independently of
    // the listener.
    t->async_wait([t, strand, acceptor, guard, name, subsystem](const boost::system::error_code& code) {
        close_step(t, strand, acceptor, guard, name, subsystem, code);
    });
}

// ---- makers

namespace {

// Shared by both makers. The acceptor works on a new strand over listen_executor, whereas executor
// is stored for the sockets it accepts, so accepting and traffic can use different executors.
template <class Listen, class S>
std::shared_ptr<plain_acceptor>
make_listen(boost::asio::any_io_executor&& executor, const boost::asio::any_io_executor& listen_executor,
            const typename S::protocol_type::endpoint& endpoint, const std::shared_ptr<tls::context>& context,
            on_connected_t on_connected, runtime::logging::subsystem_id_t log_subsystem, std::uint64_t max_read,
            std::uint64_t max_send_chunk)
{
    auto strand = make_strand(listen_executor);
    auto acceptor =
        std::make_shared<generic_acceptor_impl<S>>(log_subsystem, boost::asio::any_io_executor(*strand), endpoint);
    auto listen = std::make_shared<Listen>(std::move(executor), strand, std::move(acceptor), context,
                                           std::move(on_connected), log_subsystem, max_read, max_send_chunk);
    // A separate step after construction, so that a failure destroys a complete object whose
    // destructor closes the acceptor. The returned listener does not accept until
    // start_async_accept is called.
    listen->initialize();
    return listen;
}

} // namespace

std::shared_ptr<plain_acceptor>
make_tcpip_listen(boost::asio::any_io_executor&& executor, const boost::asio::any_io_executor& listen_executor,
                  const boost::asio::ip::tcp::endpoint& endpoint, const std::shared_ptr<tls::context>& context,
                  on_connected_t on_connected, runtime::logging::subsystem_id_t log_subsystem, std::uint64_t max_read,
                  std::uint64_t max_send_chunk)
{
    return make_listen<tcpip_listen, tcp_stream>(std::move(executor), listen_executor, endpoint, context,
                                                 std::move(on_connected), log_subsystem, max_read, max_send_chunk);
}

std::shared_ptr<plain_acceptor>
make_unixds_listen(boost::asio::any_io_executor&& executor, const boost::asio::any_io_executor& listen_executor,
                   const boost::asio::local::stream_protocol::endpoint& endpoint,
                   const std::shared_ptr<tls::context>& context, on_connected_t on_connected,
                   runtime::logging::subsystem_id_t log_subsystem, std::uint64_t max_read, std::uint64_t max_send_chunk)
{
    // Must come before the bind inside make_listen: a socket file left by an earlier run would
    // make it fail with "address already in use".
    remove_old_socket(log_subsystem, endpoint);
    auto listen =
        make_listen<unixds_listen, unix_stream>(std::move(executor), listen_executor, endpoint, context,
                                                std::move(on_connected), log_subsystem, max_read, max_send_chunk);
    // Possible only now, because bind is what creates the file.
    set_socket_file_mode(endpoint);
    return listen;
}

} // namespace network::stream
