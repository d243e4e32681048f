// The UDP transport: reading, sending, socket options and closing.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/unicast.hpp>

#include "network/ip/endpoint_text.hpp"
#include "network/ip/sockaddr.hpp"
#include "network/ip/socket_helpers.hpp"
#include "network/ip/socket_options.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/peer_scope.hpp"
#include "runtime/sys/closures.hpp"
#include "udp_impl.hpp"

namespace network::udp {

namespace {

namespace levels = runtime::logging::levels;

std::string endpoint_text(const endpoint& e) { return ip::udp_endpoint_text(e, false, false, true); }

const char* plural(std::uint64_t n) { return runtime::plural_s(n == 1); }

// A sender's key in the log's budget: its address, whatever port it sends from.
std::string peer_key(const endpoint& e) { return "udp " + e.address().to_string(); }

// Writes an error that escaped a completion or a callback.
void log_escaped(runtime::logging::subsystem_id_t channel, const char* format, const std::string& name)
{
    // Rethrows the exception being handled in order to learn its type, so this may be called only
    // from inside a catch block; elsewhere the bare throw would end the process. An exception not
    // derived from std::exception is logged without a cause object.
    try {
        throw;
    } catch (const std::exception& e) {
        exceptions::log_error(0, channel, format, name.c_str(), &e);
    } catch (...) {
        exceptions::log_error(0, channel, format, name.c_str(), nullptr);
    }
}

} // namespace

void impl::start_async_read()
{
    debug("%p: Debug: start_async_read %s<->%s on %u sockets", static_cast<const void*>(this), group_text().c_str(),
          local_text().c_str(), static_cast<unsigned>(sockets_.size()));
    // The copy shares ownership of the sockets, so the loop stays valid whatever happens to
    // sockets_ meanwhile.
    const auto list = sockets_;
    for (const auto& s : list)
        start_async_read(s);
}

// Asks for readiness only, not for data, so that receive_handler can size the buffer before it
// reads. One wait leads to one call of receive_handler, which has to start the next wait itself; a
// path that returns without doing so ends the reading of this socket.
void impl::start_async_read(const sh_impl_socket& s)
{
    // A callback may have destroyed the object's sockets.
    if (s->closed)
        return;
    debug("%p: Debug: start_async_read %s<->%s (%s), socket %p", static_cast<const void*>(this), group_text().c_str(),
          local_text().c_str(), socket_text(s).c_str(), static_cast<const void*>(s.get()));
    try {
        // The handler is bound weakly, so a pending wait does not keep the object alive. The
        // lambda holds s to keep the socket alive, and has its own copies of the name and channel
        // because it may have to log when it can no longer count on the object.
        auto handler = runtime::closures::weak::from_this(this, &impl::receive_handler);
        const std::string name = name_;
        const auto channel = channel_;
        s->native.async_wait(boost::asio::socket_base::wait_read,
                             [handler, s, name, channel](const boost::system::error_code& error) {
                                 // An exception let through here would surface in whatever thread
                                 // runs the executor. One that is caught has cut receive_handler
                                 // short before a new wait was pending, so this socket is not read
                                 // any further.
                                 try {
                                     handler(error, s);
                                 } catch (...) {
                                     log_escaped(channel, "%s: unable to handle received data because of %s", name);
                                 }
                             });
    } catch (const std::exception& e) {
        exceptions_namespace::raise_network_exception("unable to start reading because of %s", e.what());
    }
}

// Runs when s is readable or its wait has failed. It asks for the number of pending bytes, reads
// one datagram into a buffer made for that number, hands it to received_ and waits again. Real
// errors go through read_failed, whose answer decides whether the loop goes on.
void impl::receive_handler(const boost::system::error_code& error, const sh_impl_socket& s)
{
    debug("%p: Debug: receive_handler %s<->%s (%s), %ssocket %p", static_cast<const void*>(this), group_text().c_str(),
          local_text().c_str(), socket_text(s).c_str(), s == primary_ ? "" : "auxiliary ",
          static_cast<const void*>(s.get()));
    // Closing a socket or cancelling its operations completes the wait with this error. It is not
    // counted as a failed read, and no new wait is started.
    if (error == boost::asio::error::operation_aborted) {
        if (!s->closed && s->native.is_open())
            debug("%p: Debug: receive_handler %s<->%s (%s), read operation has been aborted but socket was not "
                  "closed",
                  static_cast<const void*>(this), group_text().c_str(), local_text().c_str(), socket_text(s).c_str());
        return;
    }
    // The wait itself failed, so there is no size to report and the log line gets 0 bytes.
    if (error) {
        if (read_failed(error, 0, s))
            start_async_read(s);
        return;
    }
    boost::system::error_code ec;
    std::size_t pending = s->native.available(ec);
    if (ec) {
        debug("%p: Debug: receive_handler %s<->%s (%s), available error %u: %s", static_cast<const void*>(this),
              group_text().c_str(), local_text().c_str(), socket_text(s).c_str(), static_cast<unsigned>(ec.value()),
              ec.message().c_str());
        if (read_failed(ec, 1, s))
            start_async_read(s);
        return;
    }
    // A datagram without payload shows up as 0 pending bytes. It gets a buffer of 1 byte, the read
    // returns 0, and the resize further down cuts the buffer to 0, so the callback still sees an
    // empty datagram.
    if (pending == 0)
        pending = 1;
    auto buffer = std::make_shared<udp::socket::input>(static_cast<std::uint16_t>(pending));
    endpoint sender;
    // Takes one datagram off the socket and fills in its sender. With the ec argument a failure
    // comes back as a value and can be counted, where the other overload would throw past the code
    // that renews the wait.
    const std::size_t got = s->native.receive_from(
        boost::asio::buffer(buffer->data(), static_cast<std::size_t>(buffer->size())), sender, 0, ec);
    debug("%p: Debug: receive_handler %s<->%s (%s), read %lu bytes from %s, got %lu, %u: %s",
          static_cast<const void*>(this), group_text().c_str(), local_text().c_str(), socket_text(s).c_str(),
          static_cast<unsigned long>(buffer->size()), endpoint_text(sender).c_str(), static_cast<unsigned long>(got),
          static_cast<unsigned>(ec.value()), ec.message().c_str());
    // Readiness is only a hint: the system may drop a datagram after announcing it, for instance
    // for a bad checksum. That is no failure, so the wait is renewed without touching the error
    // count.
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        start_async_read(s);
        return;
    }
    if (ec) {
        if (read_failed(ec, pending, s))
            start_async_read(s);
        return;
    }
    // Only a completed read resets the count, so errors have to follow one another to reach the
    // limit in read_failed.
    read_errors_ = 0;
    bytes_received_.fetch_add(got);
    // Holders take the datagram's length from size(), so the buffer has to be cut to the bytes
    // received before the callback gets it.
    buffer->resize(got);
    // Whatever the datagram makes the process log is counted in the log's budget of its sender.
    const runtime::logging::peer_scope_t peer(peer_key(sender));
    log(levels::debug3, "%s: data of %s byte%s read on %s from %s", name_.c_str(), std::to_string(got).c_str(),
        plural(got), socket_text(s).c_str(), endpoint_text(sender).c_str());
    debug("%p: Debug: receive_handler %s<->%s (%s), call CB before", static_cast<const void*>(this),
          group_text().c_str(), local_text().c_str(), socket_text(s).c_str());
    {
        // The callback receives the object as a shared pointer, which also keeps it alive while
        // the callback runs, even if the owner lets go of it in there.
        const sh_socket self = shared_from_this();
        // Caught here and not left to the lambda in start_async_read, so that a throwing callback
        // costs only its own datagram: control goes on to the new wait below.
        try {
            received_(buffer, sender, self);
        } catch (...) {
            log_escaped(channel_, "%s: unable to execute `receive' callback because of %s", name_);
        }
    }
    debug("%p: Debug: receive_handler %s<->%s (%s), call CB after", static_cast<const void*>(this),
          group_text().c_str(), local_text().c_str(), socket_text(s).c_str());
    // Gives up this reference before waiting again; from here on the datagram lives only as long
    // as the holders the callback has made.
    buffer.reset();
    // If the callback has called destroy, s is marked closed and this call starts nothing.
    start_async_read(s);
}

// Logs the failure and decides whether reading goes on. The count argument is used for the log
// text alone.
bool impl::read_failed(const boost::system::error_code& error, std::uint64_t count, const sh_impl_socket& s)
{
    log(levels::debug3, "%s: unable to read data of %s byte%s on %s because of %s", name_.c_str(),
        std::to_string(count).c_str(), plural(count), socket_text(s).c_str(), error_text(error).c_str());
    // Starting from 0, five failures in a row raise the count to 5 and return true; the sixth
    // makes it 6, logs the error and returns false. As the sockets share the count, it stays above
    // the limit until one of them reads a datagram, and until then a single failure on another
    // socket stops that one too.
    if (++read_errors_ <= 5)
        return true;
    log(levels::error, "%s: future read operations aborted because of too much read errors (%u)", name_.c_str(),
        read_errors_);
    return false;
}

const impl::sh_impl_socket& impl::check_closed() const
{
    if (!primary_)
        exceptions_namespace::raise_BUG_exception("%s: %s<->%s: socket closed", name_.c_str(), group_text().c_str(),
                                                  local_text().c_str());
    return primary_;
}

void impl::send(const ip::sh_buffer& buffer) { start_send(send_kind::plain, buffer, group_, {}, {}); }

void impl::send(const ip::sh_buffer& buffer, const endpoint& to)
{
    start_send(send_kind::plain_to, buffer, to, {}, {});
}

void impl::send(const ip::sh_buffer& buffer, const data_callback& sent)
{
    start_send(send_kind::sent, buffer, group_, sent, {});
}

void impl::send(const ip::sh_buffer& buffer, const data_callback& sent, const endpoint& to)
{
    start_send(send_kind::sent_to, buffer, to, sent, {});
}

void impl::send(const ip::sh_buffer& buffer, const any_callback& done, const endpoint& to)
{
    start_send(send_kind::any_to, buffer, to, {}, done);
}

// Common path of the send overloads. The primary socket is checked before anything is started, so
// when that check raises, no completion follows. The buffer is used unchecked and must not be
// null. The completion has its own copies of the buffer pointer, destination and callbacks, so the
// caller may drop its own on return.
void impl::start_send(send_kind kind, const ip::sh_buffer& buffer, const endpoint& to, const data_callback& sent,
                      const any_callback& done)
{
    // A copy of the pointer, not the reference that check_closed returns: the completion needs
    // this very socket later, when primary_ may have changed.
    const sh_impl_socket s = check_closed();
    const auto self = static_cast<const void*>(this);
    const auto size = static_cast<unsigned long>(buffer->size());
    const std::string st = socket_text(s);
    // The switch only words the debug line; the sending below is the same for every kind.
    switch (kind) {
    case send_kind::plain:
        debug("%p: Debug: send %s<->%s (%s), %lu bytes", self, group_text().c_str(), local_text().c_str(), st.c_str(),
              size);
        break;
    case send_kind::plain_to:
        debug("%p: Debug: send %s<->%s (%s), %lu bytes to %s", self, group_text().c_str(), local_text().c_str(),
              st.c_str(), size, endpoint_text(to).c_str());
        break;
    case send_kind::sent:
        debug("%p: Debug: send %s<->%s (%s), %lu bytes, %scallback", self, group_text().c_str(), local_text().c_str(),
              st.c_str(), size, sent ? "" : "no ");
        break;
    case send_kind::sent_to:
        debug("%p: Debug: send %s<->%s (%s), %lu bytes to %s, %scallback", self, group_text().c_str(),
              local_text().c_str(), st.c_str(), size, endpoint_text(to).c_str(), sent ? "" : "no ");
        break;
    case send_kind::any_to:
        debug("%p: Debug: send %s<->%s (%s), %lu bytes to %s, %sany callback", self, group_text().c_str(),
              local_text().c_str(), st.c_str(), size, endpoint_text(to).c_str(), done ? "" : "no ");
        break;
    }
    // Weak, so that a send under way does not prolong the life of the object.
    const std::weak_ptr<impl> weak = weak_from_this();
    const std::string name = name_;
    const auto channel = channel_;
    // Asio does not copy the bytes; the lambda's share of the buffer keeps them in memory until
    // the send completes. Other holders must not resize the buffer before then, since that can
    // move the bytes while they are still being read.
    s->native.async_send_to(boost::asio::buffer(buffer->data(), static_cast<std::size_t>(buffer->size())), to, 0,
                            [weak, kind, buffer, to, sent, done, s, name,
                             channel](const boost::system::error_code& error, std::size_t bytes) {
                                // When the object is gone, the completion ends here: nothing is
                                // counted or logged and no callback runs. Otherwise the locked
                                // pointer keeps the object alive until the lambda returns.
                                const std::shared_ptr<impl> object = weak.lock();
                                if (!object)
                                    return;
                                // Until the lambda returns, log lines are counted in the budget of
                                // the destination's address, including those the callback causes.
                                const runtime::logging::peer_scope_t peer(peer_key(to));
                                try {
                                    // post_send has to come first: it makes sure that s is still
                                    // the primary socket, and call_cb and call_any_cb use primary_
                                    // without a check of their own. An any callback then runs
                                    // whatever the result, a sent callback only after true, and
                                    // the plain kinds are finished.
                                    const bool ok = object->post_send(buffer->size(), s, to, error, bytes);
                                    if (kind == send_kind::any_to)
                                        object->call_any_cb(error, to, buffer, done);
                                    else if (ok && (kind == send_kind::sent || kind == send_kind::sent_to))
                                        object->call_cb(to, buffer, sent);
                                } catch (...) {
                                    // Exceptions from the user's callbacks are already caught in
                                    // call_cb and call_any_cb, so what arrives here comes from the
                                    // completion's own steps, such as the checks in post_send.
                                    log_escaped(channel, "%s: unable to complete sending because of %s", name);
                                }
                            });
}

// Accounts for a finished send. True means that it succeeded and its bytes were counted; false
// means that it failed and was logged.
bool impl::post_send(std::uint64_t size, const sh_impl_socket& s, const endpoint& to,
                     const boost::system::error_code& error, std::size_t bytes)
{
    debug("%p: Debug: post_send %s<->%s (%s), %lu bytes to %s, sent: %lu, %d: %s", static_cast<const void*>(this),
          group_text().c_str(), local_text().c_str(), socket_text(s).c_str(), static_cast<unsigned long>(size),
          endpoint_text(to).c_str(), static_cast<unsigned long>(bytes), error.value(), error.message().c_str());
    // check_closed raises by itself when there is no primary socket left; the comparison covers
    // the case that another socket has taken the place of the one that sent.
    if (s != check_closed())
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "_socket == check_closed()");
    // A failed send is logged but not repeated, and bytes_sent_ keeps its value.
    if (error) {
        log(levels::error, "%s: unable to send %s byte%s data to %s over %s because of %s", name_.c_str(),
            std::to_string(size).c_str(), plural(size), endpoint_text(to).c_str(), socket_text(s).c_str(),
            error_text(error).c_str());
        return false;
    }
    bytes_sent_.fetch_add(bytes);
    log(levels::debug3, "%s: data of %s byte%s sent to %s over %s", name_.c_str(), std::to_string(bytes).c_str(),
        plural(bytes), endpoint_text(to).c_str(), socket_text(s).c_str());
    return true;
}

void impl::call_cb(const endpoint& to, const ip::sh_buffer& buffer, const data_callback& sent)
{
    if (!sent)
        return;
    // Taken before the callback, which may call destroy and so empty primary_; the debug line
    // after the callback still needs this text.
    const std::string st = socket_text(primary_);
    debug("%p: Debug: call_cb %s<->%s (%s), before", static_cast<const void*>(this), group_text().c_str(),
          local_text().c_str(), st.c_str());
    const sh_socket self = shared_from_this();
    try {
        sent(buffer, to, self);
    } catch (...) {
        log_escaped(channel_, "%s: unable to execute `sent' callback because of %s", name_);
    }
    debug("%p: Debug: call_cb %s<->%s (%s), after", static_cast<const void*>(this), group_text().c_str(),
          local_text().c_str(), st.c_str());
}

// Unlike call_cb this also runs after a failed send and passes its error on, so the callback has
// to look at the error before it takes the datagram as sent.
void impl::call_any_cb(const boost::system::error_code& error, const endpoint& to, const ip::sh_buffer& buffer,
                       const any_callback& done)
{
    if (!done)
        return;
    // As in call_cb, the text is made while primary_ is sure to be set.
    const std::string st = socket_text(primary_);
    debug("%p: Debug: call_any_cb %s<->%s (%s), before", static_cast<const void*>(this), group_text().c_str(),
          local_text().c_str(), st.c_str());
    const sh_socket self = shared_from_this();
    try {
        done(error, buffer, to, self);
    } catch (...) {
        log_escaped(channel_, "%s: unable to execute `any' callback because of %s", name_);
    }
    debug("%p: Debug: call_any_cb %s<->%s (%s), after", static_cast<const void*>(this), group_text().c_str(),
          local_text().c_str(), st.c_str());
}

// The groups are left first, because the option needs a socket that is still open, and the sockets
// are closed after that. The system calls use their error_code forms, so a failure becomes a
// warning and the remaining steps still run. A second call finds sockets_ empty and closes
// nothing.
void impl::destroy()
{
    debug("%p: Debug: destroy %s<->%s", static_cast<const void*>(this), group_text().c_str(), local_text().c_str());
    if (has_group() && primary_) {
        log(levels::trace3, "%s: leave multicast group %s", name_.c_str(), group_text().c_str());
        for (const auto& m : memberships_) {
            // A fresh ec for each membership, so one failed leave is reported on its own and the
            // others are still tried.
            boost::system::error_code ec;
            if (local_.address().is_v6())
                primary_->native.set_option(boost::asio::ip::multicast::leave_group(m.group6, m.interface_index), ec);
            else
                primary_->native.set_option(boost::asio::ip::multicast::leave_group(m.group4, m.interface4), ec);
            if (ec)
                log(levels::warning, "%s: unable to leave multicast group %s because of %s", name_.c_str(),
                    group_text().c_str(), error_text(ec).c_str());
        }
        primary_.reset();
    }
    for (const auto& s : sockets_) {
        if (s->native.is_open()) {
            boost::system::error_code ec;
            s->native.close(ec);
            if (ec)
                log(levels::warning, "%s: unable to close socket because of %s", name_.c_str(), error_text(ec).c_str());
        }
        // Handlers of pending waits still hold s after sockets_ is cleared; this flag keeps them
        // from starting a new wait on it.
        s->closed = true;
    }
    sockets_.clear();
}

void impl::set_ttl(int n)
{
    for (const auto& s : sockets_)
        utils::set_ttl(s->native, s->local_endpoint_text(), n);
}

void impl::set_multicast_hops(int n)
{
    // Checked before the first socket is touched, so a bad value changes nothing: -1 and 256
    // raise, 0 and 255 pass.
    if (n < 0 || n > 255)
        throw std::out_of_range("multicast hops value out of range");
    for (const auto& s : sockets_) {
        // Each socket has its own ec, so one that refuses the option is reported and the loop goes
        // on to the next.
        boost::system::error_code ec;
        s->native.set_option(boost::asio::ip::multicast::hops(n), ec);
        utils::report_socket_option(s->local_endpoint_text(), "set IP_TTL option", ec);
    }
}

// Stops at the first socket that refuses; the sockets before it in the list keep the new setting.
void impl::set_multicast_loop(bool on)
{
    for (const auto& s : sockets_) {
        const int value = on ? 1 : 0;
        const bool v6 = local_.address().is_v6();
        const int result = ::setsockopt(s->native.native_handle(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                                        v6 ? IPV6_MULTICAST_LOOP : IP_MULTICAST_LOOP, &value, sizeof value);
        if (result != 0) {
            // errno has to be read before any other call can overwrite it, so it is turned into an
            // error_code straight after setsockopt.
            const boost::system::error_code ec(errno, boost::system::system_category());
            exceptions_namespace::raise_network_exception(
                "unable to disable multicast loop messages for socket %s because of %s",
                s->local_endpoint_text().c_str(), error_text(ec).c_str());
        }
    }
}

void impl::bind(const endpoint& local)
{
    debug("%p: Debug: bind to \"%s\"", static_cast<const void*>(this), endpoint_text(local).c_str());
    // A server socket, and a client made with the bind flag, already have their local address, so
    // only an unbound client gets past this test.
    if (form_.server || form_.bind)
        exceptions_namespace::raise_network_exception("unable to re-bind server socket %s",
                                                      endpoint_text(local).c_str());
    bind_step(*check_closed(), local);
}

void impl::connect(const endpoint& remote)
{
    debug("%p: Debug: connect to \"%s\"", static_cast<const void*>(this), endpoint_text(remote).c_str());
    if (form_.server)
        exceptions_namespace::raise_network_exception("unable to connect server socket %s",
                                                      endpoint_text(remote).c_str());
    const sh_impl_socket& s = check_closed();
    boost::system::error_code ec;
    // A closed socket is opened here with the protocol of the remote endpoint, because connecting
    // needs an open socket of the same family.
    if (!s->native.is_open()) {
        s->native.open(remote.protocol(), ec);
        s->closed = false;
    }
    // An error from opening is still in ec at this point, so connecting is skipped and the test
    // below reports either failure.
    if (!ec)
        s->native.connect(remote, ec);
    if (ec)
        exceptions_namespace::raise_network_exception("unable to connect socket to remove %s because of %s",
                                                      endpoint_text(remote).c_str(), error_text(ec).c_str());
    // Connecting lets the system choose the local address, so text read earlier may no longer be
    // right.
    s->refresh_local_endpoint_text();
    // Only an unspecified address together with port 0 goes without the log line; an unspecified
    // address with port 2193 is still logged.
    if (!(remote.address().is_unspecified() && remote.port() == 0))
        log(levels::debug3, "%s: socket connected to %s", name_.c_str(), endpoint_text(remote).c_str());
}

} // namespace network::udp
