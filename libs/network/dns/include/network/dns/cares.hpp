// One c-ares channel for one resolve step of the front end.
//
// The channel is configured from the resolver settings (time-out, tries,
// search domains, servers; the hosts file is read before DNS), runs one query
// against each configured DNS server in turn and drives c-ares with poll() in
// the calling thread, each server try under its own deadline of one resolver
// time-out.  Nothing outlives the object: no sockets stay open.  Used on the
// caller's stack by one thread; calls in other threads have their own.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ares.h>

#include "network/dns/address_text.hpp"

namespace dns {

using ip4_list_t = std::vector<struct in_addr>;
using ip6_list_t = std::vector<ip6pp_t>;

// SRV targets ("host:port") by priority (ascending), then weight
// (descending), each list in the order of the answer.
using srv_weights_t = std::map<std::uint16_t, std::vector<std::string>, std::greater<>>;
using srv_map_t = std::map<std::uint16_t, srv_weights_t>;

namespace utils {

class cares_t {
public:
    // Size of the buffer that getnameinfo fills.
    static constexpr std::size_t name_buffer_size = 1025;

    // Creates and configures the channel; never raises.  A non-zero status()
    // means the channel is unusable.
    cares_t();
    ~cares_t();
    cares_t(const cares_t&) = delete;
    cares_t& operator=(const cares_t&) = delete;

    // The c-ares status of the set-up, 0 when the channel is usable.
    int status() const noexcept { return status_; }

    // Addresses of the (punycode-converted) name: appended to `out`; the
    // answer's address type goes to `family`.  Returns the c-ares status.
    int gethostbyname(const std::string& name, ip4_list_t& out, int& family);
    int gethostbyname6(const std::string& name, ip6_list_t& out, int& family);

    // The host name of an IPv4 or IPv6 socket address (port ignored), copied
    // into `buffer` of name_buffer_size bytes.  0.0.0.0 is "0" at once.
    int getnameinfo(const struct sockaddr* address, char* buffer);

    // The SRV records of the name (no search domains, no punycode): `out` is
    // replaced by the records.  The list form flattens them by priority
    // (ascending), weight (descending) and answer order.
    int getsrvrecord(const std::string& name, srv_map_t& out);
    int getsrvrecord(const std::string& name, std::vector<std::string>& out);

    // Runs the query that `start` issues once per configured server, until
    // one answers for good; `slot` is the status that the query's callback
    // writes (-1 while it has not run).  Returns the c-ares status.  Raises
    // dns_exception "DNS server list is empty" and, from the loop,
    // syspoll_exception.
    int run(const std::function<void()>& start, int& slot);

    // Drives the pending query until it has ended (its slot is no longer -1)
    // or no socket waits, cancelling it when its deadline of one resolver
    // time-out passes.
    void loop(const int& slot);

private:
    void append_socket_set(std::string& out, const ares_socket_t* sockets, unsigned count) const;

    ares_channel channel_ = nullptr;
    int status_ = ARES_SUCCESS;
};

} // namespace utils
} // namespace dns
