// Discovery responders: the station and server kinds and their makers.
#include "responders.hpp"
#include <runtime/text/excerpt.hpp>

#include <cstdarg>
#include <cstring>
#include <utility>

#include "network/ip/endpoint_text.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/closures.hpp"
#include "runtime/text/quote.hpp"

namespace network::discovery {

namespace impl {

namespace {

namespace levels = runtime::logging::levels;
// Answers discovery requests over UDP, for stations with bytes from a callback and for servers
// with their name. The makers check their argument, build the responder under a shared pointer and
// only then call open(), which needs that ownership to bind the handlers weakly. A request passes
// from the socket to on_request(), then through the access list and, for a server, the name
// comparison, and is answered through the socket that received it. When an answer has gone out,
// on_sent() is called, where a server counts its bytes.
constexpr auto channel = runtime::logging::subsystems::discovery_server;

std::string udp_text(const udp::endpoint& e) { return ip::udp_endpoint_text(e, true, false, true); }

// The attribute lets the compiler check arguments against the format. Callers' arguments are
// evaluated even when the level is off; only the formatting is saved.
__attribute__((format(printf, 2, 3))) void log_line(runtime::logging::level_t level, const char* format, ...)
{
    if (const auto key = runtime::logging::is_enabled(channel, level)) {
        va_list args;
        va_start(args, format);
        runtime::logging::vprint(key, format, args);
        va_end(args);
    }
}

} // namespace

// The configured endpoint names the log lines until open() puts the socket's own name in its
// place.
template <class K> base<K>::base(const ip_discovery_spec& spec) : name_(udp_text(spec.endpoint)), acl_(spec.acl) {}

// By now the weak pointers in the handlers have expired, so a late datagram no longer reaches the
// responder.
template <class K> base<K>::~base()
{
    socket_.reset();
    log_line(levels::debug, "%s: dead", name_.c_str());
}

template <class K> void base<K>::open(const boost::asio::any_io_executor& executor, const ip_discovery_spec& spec)
{
    // Weak, because the responder owns the socket and the socket its handler: a strong pointer
    // would close a cycle and the destructor would never run. shared_from_this() throws if no
    // shared pointer owns the object yet.
    const std::weak_ptr<K> self = std::static_pointer_cast<K>(this->shared_from_this());
    on_sent_ = std::make_shared<udp::data_callback>(runtime::closures::weak::make(self, &K::on_sent));
    on_request_ = std::make_shared<udp::data_callback>(runtime::closures::weak::make(self, &K::on_request));
    const udp::endpoint group = spec.group ? *spec.group : udp::endpoint(boost::asio::ip::address_v4::any(), 0);
    // The lambda captures this shared pointer and not the responder, so the callback object stays
    // valid even if the socket outlives the responder.
    const auto on_request = on_request_;
    socket_ = udp::create_server(
        executor, group, spec.endpoint,
        [on_request](const ip::sh_buffer& b, const udp::endpoint& from, const udp::sh_socket& s) {
            (*on_request)(b, from, s);
        },
        channel);
    name_ = socket_->name();
    log_line(levels::debug, "%s: created", name_.c_str());
}

template <class K> bool base<K>::admitted(const udp::endpoint& from) const
{
    if (!acl_.enabled)
        return true;
    bool allowed;
    const auto address = from.address();
    if (address.is_v4()) {
        ip::ip4_network_t host;
        host.address = address.to_v4().to_uint();
        host.prefix = 32;
        allowed = acl_.allows(host);
    } else {
        ip::ip6_network_t host;
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(host.address.data(), bytes.data(), bytes.size());
        host.prefix = 128;
        allowed = acl_.allows(host);
    }
    if (!allowed)
        log_line(levels::debug, "%s: request from %s, disabled by ACL", name_.c_str(), udp_text(from).c_str());
    return allowed;
}

// The action completes the sentence: "answer" is logged as "answer it", "skip" as "skip it".
template <class K>
void base<K>::log_request(const ip::sh_buffer& request, const udp::endpoint& from, const char* action) const
{
    const auto key = runtime::logging::is_enabled(channel, levels::debug);
    if (!key)
        return;
    // Anyone on the network may send: an excerpt of the request, never the whole of it.
    runtime::logging::print(key, "%s: request from %s for <%s>, %s it", name_.c_str(), udp_text(from).c_str(),
                            runtime::quoted_excerpt(request->data(), static_cast<std::size_t>(request->size())).c_str(),
                            action);
}

// Needs open() to have run, since on_sent_ is empty before it.
template <class K>
void base<K>::answer(const ip::sh_vbuffer& bytes, const udp::endpoint& to, const udp::sh_socket& socket) const
{
    socket->send(std::make_shared<udp::socket::discovery>(bytes), *on_sent_, to);
}

// The members of base are defined here and not in the header, so these instantiations provide them
// to other units.
template class base<client>;
template class base<server>;

client::client(const ip_discovery_spec& spec, const answer_callback& callback) : base(spec), callback_(callback) {}

client::~client() = default;

// The request's content is not looked at, only logged. The callback runs afresh for each admitted
// request, so the answer may change over time, and a refused requester does not trigger it.
void client::on_request(const ip::sh_buffer& request, const udp::endpoint& from, const udp::sh_socket& socket)
{
    if (!admitted(from))
        return;
    const ip::sh_vbuffer bytes = callback_();
    log_request(request, from, "answer");
    answer(bytes, from, socket);
}

// The name is converted once for the comparisons, while its original bytes form one buffer that
// all answers share.
server::server(const ip_discovery_spec& spec, const std::string& name)
    : base(spec),
      name16_(unicode::local::utf8_to_utf16(name)),
      answer_(std::make_shared<ip::vbuffer>(name.begin(), name.end()))
{
}

server::~server() = default;

void server::on_request(const ip::sh_buffer& request, const udp::endpoint& from, const udp::sh_socket& socket)
{
    // Counted before the access list is asked, so refused and skipped requests are included.
    received_.fetch_add(request->size());
    if (!admitted(from))
        return;
    // An empty request names nobody and is answered without a comparison. For the name "Central" a
    // request "central" is answered and "Nobody" is skipped.
    if (request->size() != 0 && !name16_.empty()) {
        unicode::u16string_t asked;
        unicode::local::utf8_to_utf16(asked, reinterpret_cast<const char*>(request->data()),
                                      static_cast<std::int32_t>(request->size()));
        if (unicode::local::collate(name16_, asked, 1, nullptr) != 0) {
            log_request(request, from, "skip");
            return;
        }
    }
    log_request(request, from, "answer");
    answer(answer_, from, socket);
}

void server::on_sent(const ip::sh_buffer& buffer, const udp::endpoint&, const udp::sh_socket&)
{
    sent_.fetch_add(buffer->size());
}

} // namespace impl

namespace {

// Construction and opening are two steps because open() needs the shared pointer made here. If
// open() throws, the object is destroyed and the error reaches the caller.
template <class K, class Argument>
std::shared_ptr<server> make(const boost::asio::any_io_executor& executor, const datagram_server_spec& spec,
                             const Argument& argument)
{
    if (const auto* local = std::get_if<local_discovery_spec>(&spec)) {
        if (const auto key = runtime::logging::is_enabled(runtime::logging::subsystems::discovery_server,
                                                          runtime::logging::levels::warning))
            runtime::logging::print(key, "%s: discovery on unix domain sockets is a nonsense",
                                    ip::local_endpoint_text(local->endpoint, "udx", 3, true).c_str());
        return std::make_shared<typename impl::base<K>::visitor::fake>();
    }
    // Null when the spec holds neither a Unix-domain nor an IP description.
    const auto* ip_spec = std::get_if<ip_discovery_spec>(&spec);
    if (ip_spec == nullptr)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "spec.index() != 0");
    auto object = std::make_shared<K>(*ip_spec, argument);
    object->open(executor, *ip_spec);
    return object;
}

} // namespace

std::shared_ptr<server> create_server(const boost::asio::any_io_executor& executor, const datagram_server_spec& spec,
                                      const answer_callback& callback)
{
    // Checked before the spec is looked at, so an empty callback raises for a Unix-domain endpoint
    // too.
    if (!callback)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "!!_cback");
    return make<impl::client>(executor, spec, callback);
}

std::shared_ptr<server> create_server(const boost::asio::any_io_executor& executor, const datagram_server_spec& spec,
                                      const std::string& name)
{
    if (name.empty())
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "!_name.empty()");
    return make<impl::server>(executor, spec, name);
}

} // namespace network::discovery
