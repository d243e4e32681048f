/*
 * Carries out the socket and acceptor interfaces on Asio streams and listeners, with one template
 * for both TCP and Unix sockets. Steps that differ are chosen at compile time, and TCP options do
 * nothing on a Unix stream. A socket keeps its target apart from the cached local and remote
 * endpoints, which are refreshed from the live descriptor after an open and whenever
 * update_endpoints is called. An acceptor is opened, given its options, bound and set listening in
 * that order; it then accepts into a peer socket created beforehand. For Unix sockets it also
 * remembers which file it created, so that it removes no other.
 */
#include "network/stream/socket_impl.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "network/ip/endpoint_text.hpp"
#include "network/ip/service.hpp"
#include "network/ip/socket_options.hpp"
#include "network/ip/spec.hpp"
#include "network/stream/plain_socket.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "socket_trace.hpp"

namespace network::stream {

namespace {

template <class S> constexpr bool is_tcp = std::is_same_v<typename S::protocol_type, boost::asio::ip::tcp>;

// The empty endpoint: every byte zero (a TCP family of 0; a Unix path of
// length 0).
template <class Endpoint> Endpoint empty_endpoint()
{
    Endpoint endpoint;
    // A default TCP endpoint already carries the IPv4 family, so it is wiped to family 0;
    // remote_address relies on that to recognise an endpoint that is not set.
    if constexpr (std::is_same_v<Endpoint, boost::asio::ip::tcp::endpoint>)
        std::memset(endpoint.data(), 0, endpoint.capacity());
    return endpoint;
}

std::string unix_path(const boost::asio::local::stream_protocol::endpoint& endpoint)
{
    return ip::local_endpoint_text(endpoint, "unx", 3, false);
}

// Address and port, IPv6 in brackets.
std::string numeric_text(const boost::asio::ip::tcp::endpoint& endpoint)
{
    return ip::bracketed_address_text(endpoint.address()) + ":" + std::to_string(endpoint.port());
}

} // namespace

// ---- generic_socket_impl

template <class S>
generic_socket_impl<S>::generic_socket_impl(runtime::logging::subsystem_id_t subsystem,
                                            const boost::asio::any_io_executor& executor, const endpoint_type& target)
    : socket_iface(subsystem),
      socket_(std::make_shared<S>(executor)),
      target_(target),
      remote_(target),
      local_(empty_endpoint<endpoint_type>())
{
}

// For a stream that exists already: there is no target to connect to, and both endpoints are read
// from the descriptor.
template <class S>
generic_socket_impl<S>::generic_socket_impl(runtime::logging::subsystem_id_t subsystem, std::shared_ptr<S> socket)
    : socket_iface(subsystem),
      socket_(std::move(socket)),
      target_(empty_endpoint<endpoint_type>()),
      remote_(empty_endpoint<endpoint_type>()),
      local_(empty_endpoint<endpoint_type>())
{
    update_endpoints();
}

template <class S> generic_socket_impl<S>::~generic_socket_impl() = default;

template <class S> void generic_socket_impl<S>::update_endpoints()
{
    boost::system::error_code ec;
    // Fails while there is no connection. A socket made for a target starts with remote_ equal to
    // it, but after open this call finds no peer and remote_ becomes empty until it is refreshed
    // once connected.
    remote_ = socket_->remote_endpoint(ec);
    if (ec) {
        remote_ = empty_endpoint<endpoint_type>();
        NETWORK_SOCKET_TRACE(log_subsystem(), "Socket %p remote_endpoint -> '%s'", static_cast<void*>(socket_.get()),
                             error_text(ec).c_str());
    }
    // The two queries are independent: a missing peer does not keep the local endpoint from being
    // read.
    ec.clear();
    local_ = socket_->local_endpoint(ec);
    if (ec) {
        local_ = empty_endpoint<endpoint_type>();
        NETWORK_SOCKET_TRACE(log_subsystem(), "Socket %p local_endpoint -> '%s'", static_cast<void*>(socket_.get()),
                             error_text(ec).c_str());
    }
}

template <class S> void generic_socket_impl<S>::open(boost::system::error_code& ec)
{
    // Reported as an error and not ignored, so a caller notices a second open and the existing
    // descriptor stays untouched.
    if (socket_->is_open()) {
        ec = boost::asio::error::already_open;
        return;
    }
    // The target's address decides between IPv4 and IPv6; a Unix stream has a single protocol.
    if constexpr (is_tcp<S>)
        socket_->open(target_.protocol(), ec);
    else
        socket_->open(protocol_type(), ec);
    if (!ec)
        update_endpoints();
}

template <class S> void generic_socket_impl<S>::close(boost::system::error_code& ec) { socket_->close(ec); }

template <class S> void generic_socket_impl<S>::shutdown(int how, boost::system::error_code& ec)
{
    // The number is passed on as Asio's enumeration: 0 stops receiving, 1 sending, 2 both.
    socket_->shutdown(static_cast<boost::asio::socket_base::shutdown_type>(how), ec);
}

template <class S> void generic_socket_impl<S>::cancel()
{
    boost::system::error_code ignored;
    // Pending operations still call their handlers, with an aborted error, and so release what
    // those handlers hold.
    socket_->cancel(ignored);
}

template <class S>
void generic_socket_impl<S>::async_connect(std::function<void(const boost::system::error_code&)> handler)
{
    // Opens on demand, so a caller may skip open. If that fails, the handler still gets the error,
    // posted to the executor and not called from here.
    if (!socket_->is_open()) {
        boost::system::error_code ec;
        open(ec);
        if (ec) {
            post_error(socket_->get_executor(), std::move(handler), ec);
            return;
        }
    }
    socket_->async_connect(target_, std::move(handler));
}

template <class S> void generic_socket_impl<S>::async_wait_for_data(const wait_completion& handler)
{
    NETWORK_SOCKET_TRACE(log_subsystem(), "Socket: async_wait_for_data func=%u", handler.has_function() ? 1u : 0u);
    // Completes when the stream is readable and takes no bytes out; end of stream counts as
    // readable too. The handler is copied into the operation and lives as long as it does.
    socket_->async_wait(boost::asio::socket_base::wait_read,
                        [handler](const boost::system::error_code& ec) { handler(ec); });
}

template <class S>
void generic_socket_impl<S>::async_read_some(char* buffer, std::size_t size, std::shared_ptr<void> owner,
                                             const read_completion& handler)
{
    socket_->async_receive(boost::asio::buffer(buffer, size),
                           [handler, owner = std::move(owner)](const boost::system::error_code& ec, std::size_t bytes) {
                               handler(ec, bytes);
                           });
}

template <class S>
void generic_socket_impl<S>::async_send(const sending_bufs_seq& buffers, const send_completion& handler)
{
    // At most 64 pieces go into one send, and fewer bytes than offered may be sent. The caller has
    // to go by the reported byte count and keep the data alive until then.
    socket_->async_send(buffers.buffers(64),
                        [handler](const boost::system::error_code& ec, std::size_t bytes) { handler(ec, bytes); });
}

template <class S>
std::size_t generic_socket_impl<S>::write_some(const sending_bufs_seq& buffers, boost::system::error_code& ec)
{
    // A blocking descriptor would wait here: its writes go through async_send alone.
    if (!socket_->non_blocking()) {
        // The same answer a full send buffer gives, so the caller needs no separate case for it.
        ec = boost::asio::error::would_block;
        return 0;
    }
    return socket_->send(buffers.buffers(64), 0, ec);
}

template <class S>
std::size_t generic_socket_impl<S>::read_some(void* buffer, std::size_t size, boost::system::error_code& ec)
{
    // Returns without touching ec, so a zero here does not mean end of stream; that arrives as an
    // eof error.
    if (size == 0)
        return 0;
    return socket_->receive(boost::asio::buffer(buffer, size), 0, ec);
}

template <class S> std::size_t generic_socket_impl<S>::available(boost::system::error_code& ec)
{
    const std::size_t n = socket_->available(ec);
    // A descriptor that does not know the query answers ENOTTY, which is turned into the clearer
    // not_socket.
    if (ec.value() == ENOTTY)
        ec = boost::asio::error::not_socket;
    // On failure the count has no meaning and is replaced by 0, so callers must look at ec to tell
    // an error from an empty buffer.
    return ec ? 0 : n;
}

template <class S> void generic_socket_impl<S>::set_non_blocking(const std::string& name)
{
    network::utils::set_non_blocking(*socket_, name);
}

// On a Unix stream this and the next three setters have no effect and report nothing, so callers
// need not check the protocol first.
template <class S> void generic_socket_impl<S>::set_linger(const std::string& name, int on, int seconds)
{
    if constexpr (is_tcp<S>)
        network::utils::set_linger(*socket_, name, on != 0, seconds);
}

template <class S> void generic_socket_impl<S>::set_syn_count(const std::string& name, int count)
{
    if constexpr (is_tcp<S>)
        network::utils::set_syn_count(*socket_, name, count);
}

template <class S> void generic_socket_impl<S>::set_ttl(const std::string& name, int ttl)
{
    if constexpr (is_tcp<S>)
        network::utils::set_ttl(*socket_, name, ttl);
}

template <class S> void generic_socket_impl<S>::set_no_delay(const std::string& name, bool on)
{
    if constexpr (is_tcp<S>)
        network::utils::set_no_delay(*socket_, name, on);
}

template <class S> std::string_view generic_socket_impl<S>::spec_prefix(bool tls) const
{
    // The long forms of the prefix table: tcp 1, ssl 5, unx 7, ussl 11.
    const std::size_t index = is_tcp<S> ? (tls ? 5 : 1) : (tls ? 11 : 7);
    return {spec_prefix_table[index].text, spec_prefix_table[index].length};
}

template <class S>
std::string generic_socket_impl<S>::endpoint_text(bool local, bool with_proto, bool with_name, bool with_port) const
{
    // Uses the cached endpoints and not the live descriptor, so the text is still available after
    // the descriptor is closed.
    const endpoint_type& endpoint = local ? local_ : remote_;
    if constexpr (is_tcp<S>)
        return ip::tcp_endpoint_text(endpoint, with_proto, with_name, with_port);
    else
        return ip::local_endpoint_text(endpoint, "unx", 3, with_proto);
}

template <class S>
std::string generic_socket_impl<S>::local_mac_address(const network::utils::interface_list& interfaces) const
{
    // This overload reports errors by throwing, so the descriptor must be open, on a Unix stream
    // as well, where the result is then an empty string.
    const endpoint_type own = socket_->local_endpoint();
    std::string mac;
    if constexpr (is_tcp<S>)
        network::utils::mac_address_of(mac, own.address(), interfaces);
    return mac;
}

template <class S> std::string generic_socket_impl<S>::remote_endpoint_text(bool with_name) const
{
    if constexpr (is_tcp<S>)
        return stream::remote_endpoint_text(*socket_, false, with_name, true);
    else
        return unix_path(socket_->local_endpoint()) + ":" + runtime::address_to_string(socket_.get());
}

template <class S> std::shared_ptr<sockaddr_t> generic_socket_impl<S>::remote_address() const
{
    if constexpr (is_tcp<S>) {
        // Neither IPv4 nor IPv6 means the endpoint is not set, as after a failed update_endpoints;
        // the caller then gets a default address and not a null pointer.
        if (remote_.data()->sa_family != AF_INET && remote_.data()->sa_family != AF_INET6)
            return std::make_shared<sockaddr_t>();
        return std::make_shared<sockaddr_t>(remote_.data());
    } else {
        return std::make_shared<sockaddr_t>(make_unix_address(unix_path(remote_)));
    }
}

template <class S> std::string generic_socket_impl<S>::target_text() const
{
    // Numeric, without a name lookup, and usable before the socket is open because it reads the
    // stored target.
    if constexpr (is_tcp<S>)
        return numeric_text(target_);
    else
        return unix_path(target_);
}

template class generic_socket_impl<tcp_stream>;
template class generic_socket_impl<unix_stream>;

// ---- generic_acceptor_impl

template <class S>
generic_acceptor_impl<S>::generic_acceptor_impl(runtime::logging::subsystem_id_t subsystem,
                                                const boost::asio::any_io_executor& executor,
                                                const endpoint_type& endpoint)
    : acceptor_iface(subsystem), listener_(executor), configured_(endpoint)
{
}

template <class S> generic_acceptor_impl<S>::~generic_acceptor_impl() = default;

template <class S> void generic_acceptor_impl<S>::open(boost::system::error_code& ec)
{
    if constexpr (is_tcp<S>)
        listener_.open(configured_.protocol(), ec);
    else
        listener_.open(protocol_type(), ec);
}

template <class S> void generic_acceptor_impl<S>::close(boost::system::error_code& ec) { listener_.close(ec); }

template <class S> void generic_acceptor_impl<S>::cancel()
{
    boost::system::error_code ignored;
    listener_.cancel(ignored);
}

template <class S> void generic_acceptor_impl<S>::set_reuse_address(boost::system::error_code& ec)
{
    // Has to be set between open and bind: it needs a descriptor, and bind is where the address is
    // checked.
    listener_.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

template <class S> void generic_acceptor_impl<S>::bind(boost::system::error_code& ec)
{
    if constexpr (is_tcp<S>) {
        listener_.bind(configured_, ec);
    } else {
        // The socket file is never more open than 0700, not even before the
        // chmod that follows listen.
        const mode_t previous = ::umask(077);
        listener_.bind(configured_, ec);
        ::umask(previous);
        // Device and inode identify the file just created, for the later check in
        // remove_socket_file. lstat looks at the path itself and does not follow a symbolic link.
        struct stat st {};
        if (!ec && ::lstat(unix_path(configured_).c_str(), &st) == 0) {
            file_device_ = st.st_dev;
            file_inode_ = st.st_ino;
        }
    }
    // From here on endpoint_text asks the listener and not the configuration.
    if (!ec)
        bound_ = true;
}

template <class S> void generic_acceptor_impl<S>::listen(int backlog, boost::system::error_code& ec)
{
    listener_.listen(backlog, ec);
}

template <class S>
void generic_acceptor_impl<S>::async_accept(const std::shared_ptr<plain_socket>& peer,
                                            std::function<void(const boost::system::error_code&)> handler)
{
    // The new connection is placed straight into the peer's stream, so the peer must be of the
    // same protocol; a TCP peer on a Unix acceptor gives null here.
    auto impl = std::dynamic_pointer_cast<generic_socket_impl<S>>(peer->socket_interface());
    if (!impl)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "peer of the acceptor's protocol");
    S& target = impl->socket();
    // Asio keeps a reference to the target until the accept completes, so the handler holds both
    // the peer and its implementation.
    listener_.async_accept(
        target, [peer, impl, handler = std::move(handler)](const boost::system::error_code& ec) { handler(ec); });
}

template <class S> std::string generic_acceptor_impl<S>::listen_text() const
{
    const endpoint_type live = listener_.local_endpoint();
    if constexpr (is_tcp<S>) {
        const std::string address = ip::bracketed_address_text(live.address());
        if (address == "0.0.0.0" || address == "[::]")
            return numeric_text(configured_);
        return address + ":" + std::to_string(live.port());
    } else {
        return unix_path(live);
    }
}

template <class S> std::string generic_acceptor_impl<S>::local_endpoint_text() const
{
    const endpoint_type live = listener_.local_endpoint();
    if constexpr (is_tcp<S>)
        return ip::tcp_endpoint_text(live, true, true, true);
    else
        return unix_path(live);
}

template <class S> std::string generic_acceptor_impl<S>::endpoint_text() const
{
    // Before bind there is no live address to ask for; after it, the live one also shows a port
    // chosen by the system.
    const endpoint_type endpoint = bound_ ? listener_.local_endpoint() : configured_;
    if constexpr (is_tcp<S>)
        return numeric_text(endpoint);
    else
        return unix_path(endpoint);
}

template <class S> void generic_acceptor_impl<S>::remove_socket_file()
{
    // Needs the open listener, since the query throws on a closed descriptor; call this before
    // close. For TCP nothing else happens.
    const endpoint_type live = listener_.local_endpoint();
    if constexpr (!is_tcp<S>) {
        const std::string path = unix_path(live);
        struct stat st {};
        // An unnamed socket has no file, and a file that has already gone needs no removal.
        if (path.empty() || ::lstat(path.c_str(), &st) != 0)
            return;
        // Both numbers are compared, because an inode is unique only within its device.
        if (st.st_dev != file_device_ || st.st_ino != file_inode_)
            return; // another listener's file now
        remove_old_socket(log_subsystem(), live);
    }
}

template <class S>
std::shared_ptr<plain_socket>
generic_acceptor_impl<S>::make_peer_socket(const boost::asio::any_io_executor& executor,
                                           const std::shared_ptr<tls::context>& context, bool ssl_enabled,
                                           runtime::logging::subsystem_id_t subsystem, bool no_peer_name_lookup,
                                           std::uint64_t max_read, std::uint64_t max_send_chunk)
{
    using socket_class = std::conditional_t<is_tcp<S>, tcpip_socket, unixds_socket>;
    // The endpoint is empty because the peer is not known until accept fills the stream in. The
    // literal true switches on error logging for the new socket.
    return std::make_shared<socket_class>(executor, context, ssl_enabled, subsystem, no_peer_name_lookup, max_read,
                                          max_send_chunk, true, empty_endpoint<endpoint_type>());
}

template class generic_acceptor_impl<tcp_stream>;
template class generic_acceptor_impl<unix_stream>;

// ---- socket files

void set_socket_file_mode(const boost::asio::local::stream_protocol::endpoint& endpoint)
{
    const std::string path = unix_path(endpoint);
    if (::chmod(path.c_str(), 0700) != 0) {
        // errno is saved first, since building the message could change it. The mode appears in
        // the message as 700.
        const int error = errno;
        exceptions_namespace::raise_chmod_io_error_exception(
            "unable to set socket \"%s\" permission to %0o because of %s", path.c_str(), 0700u,
            runtime::errno_text(error).c_str());
    }
}

} // namespace network::stream
