// The UDP transport: makers, set-up of both forms, group joins and sockets.
#include <cstdarg>
#include <set>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>

#include "network/ip/endpoint_text.hpp"
#include "network/ip/resolve.hpp"
#include "network/ip/sockaddr.hpp"
#include "network/ip/socket_options.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/startup.hpp"
#include "udp_impl.hpp"

namespace network::udp {

namespace {

namespace levels = runtime::logging::levels;

std::string endpoint_text(const endpoint& e) { return ip::udp_endpoint_text(e, false, false, true); }

bool is_loopback(const boost::asio::ip::address& a) { return a.is_loopback(); }

std::string yes_no(bool b) { return b ? "yes" : "no"; }

} // namespace

// Returns a reference to the cached text, so the string a caller holds changes when the socket is
// refreshed after a bind. Copy it if it must outlive the socket.
const std::string& impl::socket::local_endpoint_text()
{
    if (!local_text_known_)
        refresh_local_endpoint_text();
    return local_text_;
}

void impl::socket::refresh_local_endpoint_text()
{
    boost::system::error_code ec;
    const endpoint at = native.local_endpoint(ec);
    // Only a successful query marks the text as known. After a failure the text is empty and the
    // next call of local_endpoint_text() asks the system again.
    local_text_known_ = !ec;
    local_text_ = ec ? std::string() : endpoint_text(at);
}

// Stores its arguments and opens nothing. setup() has to follow before the object has a name or a
// socket; make() does that.
impl::impl(const boost::asio::any_io_executor& executor, const endpoint& group, const endpoint& local,
           const data_callback& received, runtime::logging::subsystem_id_t channel, const form& flags)
    : executor_(executor), group_(group), local_(local), received_(received), channel_(channel), form_(flags)
{
}

// An owner may already have called destroy() itself, so destroy() has to bear a second call from
// here. It also runs when setup() throws, because the object was fully constructed by then.
impl::~impl() { destroy(); }

// Has two gates: the network_udp_debug switch, then the channel's error level. With the switch on,
// these messages therefore appear even where the channel's trace levels are off.
void impl::debug(const char* format, ...) const
{
    if (!runtime::switches().network_udp_debug)
        return;
    const auto key = runtime::logging::is_enabled(channel_, levels::error);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    runtime::logging::vprint(key, format, args);
    va_end(args);
}

// The level is tested before any formatting, but callers have already built their arguments, so a
// costly argument is paid for even when the level is off.
void impl::log(runtime::logging::level_t level, const char* format, ...) const
{
    const auto key = runtime::logging::is_enabled(channel_, level);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    runtime::logging::vprint(key, format, args);
    va_end(args);
}

std::string impl::group_text() const { return ip::bracketed_address_text(group_.address()); }
std::string impl::local_text() const { return ip::bracketed_address_text(local_.address()); }

// A null socket gives an empty text instead of a dereference.
std::string impl::socket_text(const sh_impl_socket& s) const { return s ? s->local_endpoint_text() : std::string(); }

void impl::setup()
{
    if (form_.server)
        setup_server();
    else
        setup_client();
}

// The address picks the family alone: the list holds that family's interfaces, not just those that
// carry the address. Callers do their own matching.
utils::interface_list impl::interface_list_of(const boost::asio::ip::address& address)
{
    utils::interface_list list = utils::interfaces(address.is_v4() ? AF_INET : AF_INET6);
    if (runtime::switches().network_udp_debug) {
        debug("%p: Debug: ifaddrs number is %u", static_cast<const void*>(this), static_cast<unsigned>(list.size()));
        for (const auto& entry : list)
            debug("%p: Debug: ifaddrs '%s' is_multicast=%s is_up=%s is_loopback=%s", static_cast<const void*>(this),
                  utils::address_text(entry.address).c_str(), yes_no(entry.multicast).c_str(), yes_no(entry.up).c_str(),
                  yes_no(entry.loopback).c_str());
    } else {
        // Without the debug switch the list goes to the network subsystem's log at trace3, not to
        // channel_.
        utils::dump_interfaces(list,
                               runtime::logging::is_enabled(runtime::logging::subsystems::network, levels::trace3));
    }
    return list;
}

// Names the server, opens its sockets and joins the group. An unspecified local address keeps one
// socket and joins on the qualifying interfaces; a specific one joins on the interface that
// carries it and may add a socket for its broadcast address.
void impl::setup_server()
{
    const bool unspecified = local_.address().is_unspecified();
    const bool ipv4 = local_.address().is_v4();
    const unsigned short port = group_.port() != 0 ? group_.port() : local_.port();
    if (!has_group())
        name_ = "udp://" + local_text() + ":" + std::to_string(port);
    else if (unspecified)
        name_ = "mcast://" + group_text() + ":" + std::to_string(port);
    else
        name_ = "mcast://" + group_text() + "-" + local_text() + ":" + std::to_string(port);
    debug("%p: Debug: create server %s<->%s unspec=%u ipv4=%u ep_str='%s'", static_cast<const void*>(this),
          endpoint_text(group_).c_str(), endpoint_text(local_).c_str(), unspecified ? 1u : 0u, ipv4 ? 1u : 0u,
          name_.c_str());

    primary_ = create_socket(local_);
    if (unspecified) {
        if (has_group())
            join_on_interfaces(interface_list_of(local_.address()));
    } else {
        // The group-bound socket replaces the first one as primary_, since join() sets its option
        // on primary_. The first, bound to the local address, stays open because sockets_ holds it
        // too.
        if (has_group())
            primary_ = create_socket(group_);
        else if (!form_.bind_to_broadcast)
            return;
        // The walk finds the entry that carries the local address, which supplies the interface
        // name for the log and the broadcast address. With a group and no match, no join is made
        // and the check at the end raises.
        for (const auto& entry : interface_list_of(local_.address())) {
            const auto address = ip::address_of(entry.address.data());
            if (address != local_.address())
                continue;
            debug("%p: Debug: found ifaddrs '%s'", static_cast<const void*>(this),
                  utils::address_text(entry.address).c_str());
            if (has_group()) {
                log(levels::trace3, "%s: join to multicast group %s on %s (%s)", name_.c_str(), group_text().c_str(),
                    local_text().c_str(), entry.name.c_str());
                // For an IPv6 address without a scope id this is 0, and join() then falls back to
                // the group's own scope id.
                const unsigned long index = address.is_v6() ? address.to_v6().scope_id() : 0;
                join(address, index, local_text(), entry.name);
            }
            if (form_.bind_to_broadcast && ipv4 && !entry.broadcast.empty()) {
                const auto broadcast = ip::address_of(entry.broadcast.data());
                // A broadcast address equal to the local one is skipped, as the first socket is
                // already bound to it.
                if (broadcast != local_.address()) {
                    const endpoint at(broadcast, local_.port());
                    log(levels::trace3, "%s: bind to broadcast %s", name_.c_str(), endpoint_text(at).c_str());
                    create_socket(at);
                }
            }
        }
    }
    // A single failed join is just a warning in join(). Set-up fails when not one succeeded, as
    // the server would then receive nothing from the group.
    if (has_group() && memberships_.empty())
        exceptions_namespace::raise_network_exception(
            "unable to join socket %s to multicast group %s because of all attempts were unsuccessful or there are "
            "no active network interfaces",
            name_.c_str(), group_text().c_str());
}

// Joins the group once per interface, though an interface is listed once for each of its
// addresses. Joining the same group twice on one interface of one socket is refused by the system,
// hence the sets of what was already tried.
void impl::join_on_interfaces(const utils::interface_list& list)
{
    std::set<std::string> names;
    std::set<boost::asio::ip::address> addresses;
    std::set<unsigned long> indexes;
    for (const auto& entry : list) {
        if (!entry.up || !entry.multicast || entry.loopback)
            continue;
        const auto address = ip::address_of(entry.address.data());
        if (is_loopback(address) || address.is_unspecified())
            continue;
        const std::string text = ip::bracketed_address_text(address);
        log(levels::trace3, "%s: join to multicast group %s on %s (%s)", name_.c_str(), group_text().c_str(),
            text.c_str(), entry.name.c_str());
        unsigned long index = 0;
        if (address.is_v4()) {
            if (names.count(entry.name) != 0 || addresses.count(address) != 0) {
                log(levels::debug3, "%s: join to multicast group already completed before", name_.c_str());
                continue;
            }
            // Recorded before the join is tried, so a failed interface is not tried again through
            // another of its addresses.
            names.insert(entry.name);
            addresses.insert(address);
        } else {
            // IPv6 joins go by interface index, so the scope id is the key. Addresses with the
            // same id, 0 included, share one join.
            index = address.to_v6().scope_id();
            if (indexes.count(index) != 0) {
                log(levels::debug3, "%s: join to multicast group already completed before", name_.c_str());
                continue;
            }
            indexes.insert(index);
        }
        join(address, index, text, entry.name);
    }
}

// Needs primary_ to be set. A refusal by the system is logged and returned as false, so that the
// caller can go on with the next interface.
bool impl::join(const boost::asio::ip::address& interface_address, unsigned long index, const std::string& label,
                const std::string& interface_name)
{
    membership record;
    boost::system::error_code ec;
    // The group must be of the local address's family; a conversion of
    // the other family raises and ends the set-up.
    if (local_.address().is_v6()) {
        record.group6 = group_.address().to_v6();
        // The interface's index comes first, then the group's scope id. If both are 0, the system
        // chooses the interface.
        record.interface_index = index != 0 ? index : record.group6.scope_id();
        primary_->native.set_option(boost::asio::ip::multicast::join_group(record.group6, record.interface_index), ec);
    } else {
        record.group4 = group_.address().to_v4();
        record.interface4 = interface_address.to_v4();
        primary_->native.set_option(boost::asio::ip::multicast::join_group(record.group4, record.interface4), ec);
    }
    if (ec) {
        log(levels::warning, "%s: unable to join to multicast group %s on %s (%s) because of %s", name_.c_str(),
            group_text().c_str(), label.c_str(), interface_name.c_str(), error_text(ec).c_str());
        return false;
    }
    // Recorded after success alone, so an empty memberships_ means that no join worked, which
    // setup_server() relies on.
    memberships_.push_back(record);
    return true;
}

void impl::setup_client()
{
    // A provisional name for messages while the socket is being made. It is replaced below by the
    // socket's real endpoint, which for a bound client shows the port the system picked in place
    // of 0.
    name_ = "udp://" + endpoint_text(local_);
    debug("%p: Debug: create client %s<->%s ep_str='%s'", static_cast<const void*>(this), endpoint_text(group_).c_str(),
          endpoint_text(local_).c_str(), name_.c_str());
    primary_ = create_socket(local_);
    name_ = "udp://" + primary_->local_endpoint_text();
}

// Opens, sets options, binds and switches to non-blocking mode, in that order. A failed open,
// option or bind raises a network exception with the endpoint and the system's reason.
impl::sh_impl_socket impl::create_socket(const endpoint& at)
{
    auto s = std::make_shared<socket>(executor_);
    sockets_.push_back(s);
    boost::system::error_code ec;
    s->native.open(at.protocol(), ec);
    if (ec)
        exceptions_namespace::raise_network_exception("unable to create socket %s because of %s",
                                                      endpoint_text(at).c_str(), error_text(ec).c_str());
    if (form_.server) {
        // Has to come before the bind, which is when the system checks for an address in use. It
        // lets several receivers share one group and port.
        s->native.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (ec)
            exceptions_namespace::raise_network_exception("unable to enable reuse address for socket %s because of %s",
                                                          endpoint_text(at).c_str(), error_text(ec).c_str());
    } else {
        s->native.set_option(boost::asio::socket_base::broadcast(form_.broadcast), ec);
        if (ec)
            exceptions_namespace::raise_network_exception(
                "unable to set broadcast mode to '%s' for socket %s because of %s", form_.broadcast ? "true" : "false",
                endpoint_text(at).c_str(), error_text(ec).c_str());
    }
    // A client made without bind has no local port yet; the system assigns one at its first send.
    if (form_.server || form_.bind)
        bind_step(*s, at);
    utils::set_non_blocking(s->native, name_);
    return s;
}

void impl::bind_step(socket& s, const endpoint& at)
{
    boost::system::error_code ec;
    s.native.bind(at, ec);
    if (ec)
        exceptions_namespace::raise_network_exception("unable to bind socket %s because of %s",
                                                      endpoint_text(at).c_str(), error_text(ec).c_str());
    // The bind may have turned port 0 into a real one, so any text cached earlier is stale and
    // must be read again.
    s.refresh_local_endpoint_text();
    if (!(at.address().is_unspecified() && at.port() == 0))
        log(levels::debug3, "%s: socket bound to %s", name_.c_str(), s.local_endpoint_text().c_str());
}

namespace {

// Reading starts after setup() has opened all the sockets and made the joins. If setup() throws,
// no read has been started and the caller gets the exception.
sh_socket make(const std::shared_ptr<impl>& object)
{
    object->setup();
    object->start_async_read();
    return object;
}

} // namespace

sh_socket create_server(const boost::asio::any_io_executor& executor, const endpoint& group, const endpoint& local,
                        const data_callback& received, runtime::logging::subsystem_id_t channel)
{
    impl::form flags;
    flags.server = flags.bind = flags.broadcast = flags.bind_to_broadcast = true;
    return make(std::make_shared<impl>(executor, group, local, received, channel, flags));
}

sh_socket create_server(const boost::asio::any_io_executor& executor, const std::string& group_host,
                        const std::string& interface_host, const std::string& service, const data_callback& received,
                        runtime::logging::subsystem_id_t channel)
{
    // The kind passed to the resolver is 1 for a host that opens with a bracket, such as
    // [ff18::1], and 2 for any other, an empty one included.
    const auto kind_of = [](const std::string& host) { return !host.empty() && host[0] == '[' ? 1 : 2; };
    endpoint group, local;
    try {
        // Group and interface are resolved with the same service, so both endpoints come from one
        // port setting. The group goes first, so its error is the one reported when both are bad.
        ip::resolve_udp(group, group_host, service, kind_of(group_host));
    } catch (const exceptions::impl::exception::shell& e) {
        exceptions_namespace::raise_network_exception_because(
            e, "unable to parse socket mulicast group %s:%s because of %s", group_host.c_str(), service.c_str(),
            e.what());
    }
    try {
        ip::resolve_udp(local, interface_host, service, kind_of(interface_host));
    } catch (const exceptions::impl::exception::shell& e) {
        exceptions_namespace::raise_network_exception_because(
            e, "unable to parse socket interface address %s:%s because of %s", interface_host.c_str(), service.c_str(),
            e.what());
    }
    return create_server(executor, group, local, received, channel);
}

sh_socket create_server(const boost::asio::any_io_executor& executor, const endpoint& local,
                        const data_callback& received, runtime::logging::subsystem_id_t channel, bool bind_to_broadcast)
{
    impl::form flags;
    flags.server = flags.bind = flags.broadcast = true;
    flags.bind_to_broadcast = bind_to_broadcast;
    const endpoint none(boost::asio::ip::address_v4::any(), 0);
    return make(std::make_shared<impl>(executor, none, local, received, channel, flags));
}

sh_socket create_client(const boost::asio::any_io_executor& executor, const boost::asio::ip::udp& family,
                        const data_callback& received, runtime::logging::subsystem_id_t channel, bool broadcast,
                        bool bind)
{
    impl::form flags;
    flags.broadcast = broadcast;
    flags.bind = bind;
    const endpoint none(boost::asio::ip::address_v4::any(), 0);
    // The unspecified address of the wanted family. It decides the protocol the socket is opened
    // with, and port 0 leaves the choice of port to the system.
    const endpoint local(family, 0);
    return make(std::make_shared<impl>(executor, none, local, received, channel, flags));
}

} // namespace network::udp
