/*
 * Runs host, address-to-name and SRV queries over a c-ares channel and blocks until they end. Each
 * query method builds a context on its own stack and gives run a lambda that starts the query. run
 * offers the query to one configured server after another, and loop polls the channel's sockets
 * meanwhile. They are tied together by the context's status field: -1 means pending, and the
 * callback overwrites it with a c-ares code. The constructor does not raise on failure, so status_
 * has to be checked before a query is started.
 */
#include "network/dns/cares.hpp"

#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "network/dns/resolver.hpp"
#include "network/ip/punycode.hpp"
#include "network/ip/sockaddr_text.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/text/format.hpp"
#include "runtime/time/clock.hpp"
#include "trace.hpp"

namespace dns::utils {

namespace {

constexpr int class_in = 1;  // C_IN
constexpr int type_srv = 33; // T_SRV
constexpr int name_flags = ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD;
// loop divides by this value, so ticks_per_second must be at least 1000000, or the whole-number
// division would give zero.
constexpr std::int64_t ticks_per_microsecond = runtime::ticks_per_second / 1000000;

// out and family belong to the caller of the lookup. status starts at -1 and is the same int that
// run and loop watch as slot.
template <class List> struct host_context_t {
    List* out;
    int* family;
    int status;
    const cares_t* channel;
};

// buffer must hold name_buffer_size bytes, because name_callback copies with that limit whatever
// the real size is.
struct name_context_t {
    char* buffer;
    int status;
    const cares_t* channel;
};

struct srv_context_t {
    int status;
    const cares_t* channel;
    srv_map_t* records;
};

const char* version_text(int family) { return family == AF_INET6 ? "V6" : "V4"; }

// memcpy is used because a char pointer promises no alignment for an in_addr. The caller must make
// sure that enough bytes are there, as host_callback does with its h_length test.
void append_address(ip4_list_t& out, const char* bytes)
{
    struct in_addr a;
    std::memcpy(&a, bytes, sizeof a);
    out.push_back(a);
}

void append_address(ip6_list_t& out, const char* bytes)
{
    struct in6_addr a;
    std::memcpy(&a, bytes, sizeof a);
    out.emplace_back(a);
}

// Called by c-ares from within the start call, ares_process_fd or ares_cancel. The host entry
// belongs to c-ares and is gone afterwards, so the addresses are copied here. The status is stored
// on failure too, since loop would otherwise take the query for pending.
template <class List> void host_callback(void* arg, int status, int, struct hostent* host)
{
    auto* context = static_cast<host_context_t<List>*>(arg);
    constexpr int family = std::is_same_v<List, ip6_list_t> ? AF_INET6 : AF_INET;
    if (impl::dns_debug())
        impl::dns_trace("%p: gethostbyname %s c-ares CB status=%u (%s)", static_cast<const void*>(context->channel),
                        version_text(family), static_cast<unsigned>(status), ares_strerror(status));
    context->status = status;
    if (status != ARES_SUCCESS || host == nullptr)
        return;
    const std::size_t length = family == AF_INET6 ? sizeof(struct in6_addr) : sizeof(struct in_addr);
    // An entry is copied only if it has the expected family and size, 4 bytes for IPv4 or 16 for
    // IPv6. family is reported in either case, so the caller can tell an answer of the wrong
    // family from a failed query.
    if (host->h_addrtype == family && static_cast<std::size_t>(host->h_length) == length)
        for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p)
            append_address(*context->out, *p);
    *context->family = host->h_addrtype;
}

void name_callback(void* arg, int status, int, char* node, char*)
{
    auto* context = static_cast<name_context_t*>(arg);
    if (impl::dns_debug())
        impl::dns_trace("%p: getnameinfo c-ares CB status=%u (%s)", static_cast<const void*>(context->channel),
                        static_cast<unsigned>(status), ares_strerror(status));
    context->status = status;
    if (status == ARES_SUCCESS && node != nullptr)
        runtime::strlcpy(context->buffer, node, cares_t::name_buffer_size);
}

void srv_callback(void* arg, int status, int, unsigned char* answer, int length)
{
    auto* context = static_cast<srv_context_t*>(arg);
    if (impl::dns_debug())
        impl::dns_trace("%p: query (SRV record) c-ares CB status=%u (%s)", static_cast<const void*>(context->channel),
                        static_cast<unsigned>(status), ares_strerror(status));
    context->status = status;
    context->records->clear();
    if (status != ARES_SUCCESS)
        return;
    struct ares_srv_reply* reply = nullptr;
    // The parser's status replaces that of the query, so an answer that arrives but cannot be
    // parsed counts as a failure. reply is then null and no record is added.
    context->status = ares_parse_srv_reply(answer, length, &reply);
    for (const struct ares_srv_reply* r = reply; r != nullptr; r = r->next)
        (*context->records)[r->priority][r->weight].push_back(std::string(r->host) + ":" + std::to_string(r->port));
    if (reply != nullptr)
        ares_free_data(reply);
}

std::string server_text(const struct ares_addr_port_node& node)
{
    std::string text;
    if (node.family == AF_INET)
        network::ip::append_ipv4_text(node.addr.addr4.s_addr, text, true);
    else if (node.family == AF_INET6) {
        struct in6_addr a;
        std::memcpy(&a, &node.addr.addr6, sizeof a);
        network::ip::append_address_text(a, text, 0);
    } else
        text = "unknown family";
    return text;
}

std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty())
            out += ',';
        out += t;
    }
    return out;
}

} // namespace

cares_t::cares_t()
{
    const std::uint32_t seconds = dns::timeout();
    const std::uint32_t tries = dns::retry_count();
    const std::vector<std::string> search = dns::domains();
    // These pointers refer to the strings in search, which must stay alive and unchanged until
    // ares_init_options has copied them.
    std::vector<char*> search_pointers;
    for (const auto& d : search)
        search_pointers.push_back(const_cast<char*>(d.c_str()));

    struct ares_options options;
    std::memset(&options, 0, sizeof options);
    options.timeout = static_cast<int>(seconds);
    options.tries = static_cast<int>(tries);
    // For c-ares "f" is the hosts file and "b" is DNS, so a name in the hosts file is answered
    // before a server is asked.
    options.lookups = const_cast<char*>("fb");
    int mask = ARES_OPT_TIMEOUT | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_NOROTATE;
    if (!search_pointers.empty()) {
        mask |= ARES_OPT_DOMAINS;
        options.domains = search_pointers.data();
        options.ndomains = static_cast<int>(search_pointers.size());
        if (impl::dns_debug())
            impl::dns_trace("%p: init c-ares DNS domains '%s'", static_cast<const void*>(this), joined(search).c_str());
    }
    status_ = ares_init_options(&channel_, &options, mask);
    // A null channel_ makes the destructor skip ares_destroy. If only the server list below is
    // refused, the channel exists and is still destroyed, although status_ shows the failure.
    if (status_ != ARES_SUCCESS)
        channel_ = nullptr;
    const std::string server_list = dns::servers();
    if (status_ == ARES_SUCCESS && !server_list.empty()) {
        if (impl::dns_debug())
            impl::dns_trace("%p: init c-ares DNS servers '%s'", static_cast<const void*>(this), server_list.c_str());
        status_ = ares_set_servers_ports_csv(channel_, server_list.c_str());
    }
    if (impl::dns_debug())
        impl::dns_trace("%p: init c-ares timeout=%us, tries=%u -> rc=%d", static_cast<const void*>(this), seconds,
                        tries, status_);
}

cares_t::~cares_t()
{
    if (channel_ != nullptr)
        ares_destroy(channel_);
    if (impl::dns_debug())
        impl::dns_trace("%p: die c-ares", static_cast<const void*>(this));
}

// start must launch one query whose callback writes to slot. The result is a final answer from one
// server, an error from reading or setting the servers, or, once the list is used up, the
// remembered status.
int cares_t::run(const std::function<void()>& start, int& slot)
{
    struct ares_addr_port_node* servers = nullptr;
    // c-ares hands out a copy of its list, so the walk below stays valid while the channel's own
    // servers are being replaced.
    const int rc = ares_get_servers_ports(channel_, &servers);
    if (rc != ARES_SUCCESS)
        return rc;
    struct servers_guard_t {
        struct ares_addr_port_node* list;
        ~servers_guard_t()
        {
            if (list != nullptr)
                ares_free_data(list);
        }
    } guard{servers};
    if (servers == nullptr)
        exceptions_namespace::raise_dns_exception("DNS server list is empty");

    if (impl::dns_debug()) {
        std::string texts;
        unsigned count = 0;
        for (const auto* node = servers; node != nullptr; node = node->next, ++count)
            texts += server_text(*node) + ", ";
        if (auto key =
                runtime::logging::is_enabled(runtime::logging::subsystems::dns, runtime::logging::levels::debug2))
            runtime::logging::print(key, "%p: found %u DNS servers: %.*s", static_cast<const void*>(this), count,
                                    static_cast<int>(texts.size() - 2), texts.c_str());
    }

    // A "not found" outranks a timeout or a refusal from another server: ARES_ENOTFOUND followed
    // by ARES_ETIMEOUT returns ARES_ENOTFOUND, and so does the reverse order.
    int remembered = -1;
    for (const auto* node = servers; node != nullptr; node = node->next) {
        if (impl::dns_debug())
            impl::dns_trace("%p: try DNS server '%s'", static_cast<const void*>(this), server_text(*node).c_str());
        // The copy is cut off from its successors, as c-ares would otherwise take the rest of the
        // list as servers too.
        struct ares_addr_port_node single = *node;
        single.next = nullptr;
        const int set = ares_set_servers_ports(channel_, &single);
        if (set != ARES_SUCCESS)
            return set;
        // Without this reset the status left by the previous server would make loop return before
        // the new query has ended.
        slot = -1;
        try {
            start();
            loop(slot);
        } catch (...) {
            // The query's context lives on the caller's stack: end the query
            // while it is still there.
            ares_cancel(channel_);
            throw;
        }
        // The first group ends the search: success, a request or name that c-ares rejects, lack of
        // memory, or a channel being destroyed. After the other codes the next server gets its
        // turn.
        switch (slot) {
        case ARES_SUCCESS:
        case ARES_ENOTIMP:
        case ARES_EBADNAME:
        case ARES_ENOMEM:
        case ARES_EDESTRUCTION:
            return slot;
        case ARES_ENOTFOUND:
        case ARES_ECANCELLED:
            remembered = slot;
            break;
        default:
            if (remembered != ARES_ENOTFOUND)
                remembered = slot;
            break;
        }
    }
    return remembered;
}

// Gives "2:<7:peer-own,9:peer-own>" for sockets 7 and 9, and "0:<>" for none.
void cares_t::append_socket_set(std::string& out, const ares_socket_t* sockets, unsigned count) const
{
    out += std::to_string(count) + ":<";
    for (unsigned i = 0; i < count; ++i) {
        if (i != 0)
            out += ',';
        out += std::to_string(sockets[i]) + ":";
        if (network::utils::peer_address_text(sockets[i], out) < 0)
            out += "unknown";
        out += '-';
        if (network::utils::own_address_text(sockets[i], out) < 0)
            out += "unknown";
    }
    out += '>';
}

// slot is a reference because the callback changes it while ares_process_fd or ares_cancel is
// running. The time limit starts with this call, so each server that run tries gets the full span:
// with a timeout of 5 seconds, three silent servers can take about 15.
void cares_t::loop(const int& slot)
{
    const std::int64_t start = runtime::now();
    const std::int64_t span = static_cast<std::int64_t>(dns::timeout()) * runtime::ticks_per_second;
    // The test avoids an overflow in start + span. A huge timeout ends at the largest tick value
    // instead of wrapping round into the past.
    const std::int64_t deadline = start > std::numeric_limits<std::int64_t>::max() - span
        ? std::numeric_limits<std::int64_t>::max()
        : start + span;
    bool cancelled = false;
    for (unsigned pass = 0;; ++pass) {
        if (slot != -1) {
            // The query has ended; c-ares may still keep an idle connection.
            if (impl::dns_debug())
                impl::dns_trace("%p: loop #%u c-ares done", static_cast<const void*>(this), pass);
            return;
        }
        const std::int64_t now = runtime::now();
        struct timeval left = {0, 0};
        // Less than one whole microsecond counts as expired, since it would be cut to a zero wait
        // below.
        const bool abort = !(now < deadline && deadline - now >= ticks_per_microsecond);
        if (!abort) {
            const std::int64_t micro = (deadline - now) / ticks_per_microsecond;
            left.tv_sec = static_cast<time_t>(micro / 1000000);
            left.tv_usec = static_cast<suseconds_t>(micro % 1000000);
        }
        struct timeval next;
        // Picks the shorter of the time left and c-ares' own next timeout, so that poll wakes up
        // for whichever comes first.
        const struct timeval* wait = ares_timeout(channel_, &left, &next);
        // Microseconds are rounded up: 500 become (500 + 999) / 1000 = 1 ms. Rounding down would
        // give 0, and poll would spin until the rest had passed.
        const long wait_ms = wait == nullptr
            ? 0
            : static_cast<long>(wait->tv_sec) * 1000 + (static_cast<long>(wait->tv_usec) + 999) / 1000;

        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
        struct pollfd entries[ARES_GETSOCK_MAXNUM];
        ares_socket_t readers[ARES_GETSOCK_MAXNUM];
        ares_socket_t writers[ARES_GETSOCK_MAXNUM];
        unsigned count = 0, nread = 0, nwrite = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool readable = ARES_GETSOCK_READABLE(bits, i);
            const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
            // With neither bit set, c-ares has not filled this position of sockets, so it must not
            // be read.
            if (!readable && !writable)
                continue;
            entries[count].fd = sockets[i];
            entries[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
            entries[count].revents = 0;
            ++count;
            if (readable)
                readers[nread++] = sockets[i];
            if (writable)
                writers[nwrite++] = sockets[i];
        }
        if (impl::dns_debug()) {
            std::string r, w;
            append_socket_set(r, readers, nread);
            append_socket_set(w, writers, nwrite);
            impl::dns_trace("%p: loop c-ares abort=%u nfds=%u, timeout=%lums, r=%s, w=%s",
                            static_cast<const void*>(this), abort ? 1u : 0u, count, static_cast<unsigned long>(wait_ms),
                            r.c_str(), w.c_str());
        }
        if (count == 0) {
            if (impl::dns_debug())
                impl::dns_trace("%p: loop #%u c-ares done", static_cast<const void*>(this), pass);
            return;
        }
        if (abort) {
            if (impl::dns_debug())
                impl::dns_trace("%p: loop #%u c-ares general timeout", static_cast<const void*>(this), pass);
            // A second abort pass means the cancelled query left idle sockets
            // behind: they go with the channel.
            if (cancelled)
                return;
            // ares_cancel calls the callback with ARES_ECANCELLED before it returns. The next pass
            // therefore finds slot set and leaves, and run goes on to the next server.
            cancelled = true;
            ares_cancel(channel_);
            continue;
        }
        const int rc = ::poll(entries, count, static_cast<int>(wait_ms));
        if (rc < 0) {
            // A signal just starts a new pass, which works out the remaining time afresh, so
            // interruptions do not extend the deadline.
            if (errno == EINTR)
                continue;
            exceptions_namespace::raise_syspoll_exception("poll failed because of %s",
                                                          runtime::errno_text(errno).c_str());
        }
        if (impl::dns_debug())
            impl::dns_trace("%p: loop #%u c-ares poll() rc=%d", static_cast<const void*>(this), pass, rc);
        if (rc == 0) {
            // With two bad sockets c-ares does no reading or writing but checks its timers, and so
            // resends or gives up queries that have waited too long.
            ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        int handled = 0;
        for (unsigned i = 0; i < count && handled < rc; ++i) {
            const short got = entries[i].revents;
            if ((got & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0)
                continue;
            ++handled;
            // Errors and hang-ups are passed on as readable, because c-ares learns of a broken
            // connection by reading from it.
            ares_process_fd(channel_, (got & (POLLIN | POLLERR | POLLHUP)) ? entries[i].fd : ARES_SOCKET_BAD,
                            (got & POLLOUT) ? entries[i].fd : ARES_SOCKET_BAD);
        }
    }
}

// Addresses are appended to out, and family is written only after a successful answer, so the
// caller should set both beforehand.
int cares_t::gethostbyname(const std::string& name, ip4_list_t& out, int& family)
{
    if (impl::dns_debug())
        impl::dns_trace("%p: gethostbyname V4 c-ares '%s'", static_cast<const void*>(this), name.c_str());
    const std::string converted = network::utils::punycode_encode(name);
    if (impl::dns_debug())
        impl::dns_trace("%p: gethostbyname V4 c-ares name converted from '%s' to '%s'", static_cast<const void*>(this),
                        name.c_str(), converted.c_str());
    // The callback writes context.status through the void pointer, and run reads the same field as
    // slot.
    host_context_t<ip4_list_t> context{&out, &family, -1, this};
    return run([&] { ares_gethostbyname(channel_, converted.c_str(), AF_INET, &host_callback<ip4_list_t>, &context); },
               context.status);
}

// Expects the bare name: lookup_ipv6 takes off square brackets before it calls this.
int cares_t::gethostbyname6(const std::string& name, ip6_list_t& out, int& family)
{
    if (impl::dns_debug())
        impl::dns_trace("%p: gethostbyname V6 c-ares '%s'", static_cast<const void*>(this), name.c_str());
    const std::string converted = network::utils::punycode_encode(name);
    if (impl::dns_debug())
        impl::dns_trace("%p: gethostbyname V6 c-ares name converted from '%s' to '%s'", static_cast<const void*>(this),
                        name.c_str(), converted.c_str());
    host_context_t<ip6_list_t> context{&out, &family, -1, this};
    return run([&] { ares_gethostbyname(channel_, converted.c_str(), AF_INET6, &host_callback<ip6_list_t>, &context); },
               context.status);
}

int cares_t::getnameinfo(const struct sockaddr* address, char* buffer)
{
    const void* self = this;
    ares_socklen_t length = 0;
    if (address->sa_family == AF_INET) {
        struct sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        length = sizeof in;
        if (impl::dns_debug()) {
            std::string text;
            network::ip::append_ipv4_text(in.sin_addr.s_addr, text, true);
            impl::dns_trace("%p: getnameinfo c-ares V4 addr=%u (%s)", self, in.sin_addr.s_addr, text.c_str());
        }
        if (in.sin_addr.s_addr == 0) {
            runtime::strlcpy(buffer, "0", name_buffer_size);
            return ARES_SUCCESS;
        }
    } else if (address->sa_family == AF_INET6) {
        length = sizeof(struct sockaddr_in6);
        if (impl::dns_debug()) {
            struct sockaddr_in6 in6;
            std::memcpy(&in6, address, sizeof in6);
            std::string text;
            network::ip::append_address_text(in6.sin6_addr, text, in6.sin6_scope_id);
            impl::dns_trace("%p: getnameinfo c-ares V6 (%s)", self, text.c_str());
        }
    }
    if (impl::dns_debug()) {
        std::string text;
        if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
            network::utils::sockaddr_text(address, length, text);
            impl::dns_trace("%p: getnameinfo %s flags=%04x c-ares '%s'", self,
                            address->sa_family == AF_INET ? "V4" : "V6", static_cast<unsigned>(name_flags),
                            text.c_str());
        } else {
            impl::dns_trace("%p: getnameinfo AF=%u flags=%04x c-ares", self, static_cast<unsigned>(address->sa_family),
                            static_cast<unsigned>(name_flags));
        }
    }
    // For a family other than the two above, length is still 0. c-ares then reports ARES_ENOTIMP,
    // which run returns without asking another server.
    name_context_t context{buffer, -1, this};
    return run([&] { ares_getnameinfo(channel_, address, length, name_flags, &name_callback, &context); },
               context.status);
}

// The name is sent as given, with no punycode step, and ares_query adds no search domains.
// Clearing out here keeps it empty even if run returns before a callback came.
int cares_t::getsrvrecord(const std::string& name, srv_map_t& out)
{
    out.clear();
    srv_context_t context{-1, this, &out};
    return run([&] { ares_query(channel_, name.c_str(), class_in, type_srv, &srv_callback, &context); },
               context.status);
}

// Flattens the map in its own order, priority first and weight second, so targets of equal
// priority stay together. A failed query leaves out empty.
int cares_t::getsrvrecord(const std::string& name, std::vector<std::string>& out)
{
    srv_map_t records;
    const int rc = getsrvrecord(name, records);
    out.clear();
    for (const auto& [priority, weights] : records)
        for (const auto& [weight, targets] : weights)
            out.insert(out.end(), targets.begin(), targets.end());
    return rc;
}

} // namespace dns::utils
