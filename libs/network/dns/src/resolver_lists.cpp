// The resolver's list answers: SRV targets in RFC 2782 order and the
// address texts of universal_resolve.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "network/dns/resolver.hpp"
#include "network/dns/result.hpp"
#include "runtime/log/exceptions.hpp"
#include "trace.hpp"

namespace dns {

namespace {

std::mt19937 fresh_generator()
{
    std::random_device device("default");
    return std::mt19937(device());
}

// One priority's targets: drawn one at a time, each with a chance
// proportional to its weight among those left; weight-0 targets stand first
// in the running sums, so they are chosen only when the draw is 0.
void order_one_priority(const srv_weights_t& weights, std::mt19937& random, std::vector<std::string>& out)
{
    // The pairs point at the strings inside weights instead of copying them, so weights must stay
    // unchanged until the loop below has emptied left.
    std::vector<std::pair<std::uint32_t, const std::string*>> left;
    if (auto zero = weights.find(0); zero != weights.end())
        for (const auto& target : zero->second)
            left.emplace_back(0, &target);
    for (const auto& [weight, targets] : weights)
        if (weight != 0)
            for (const auto& target : targets)
                left.emplace_back(weight, &target);
    while (!left.empty()) {
        std::uint64_t total = 0;
        for (const auto& [weight, target] : left)
            total += weight;
        // The range includes both ends. With entries of weight 0, 60 and 20 in that order, total
        // is 80 and the running sums are 0, 60 and 80: a draw of 0 takes the first, 1 to 60 the
        // second, 61 to 80 the third. When only weight-0 targets are left, total is 0 and they
        // leave in stored order.
        const std::uint64_t draw = std::uniform_int_distribution<std::uint64_t>(0, total)(random);
        std::uint64_t running = 0;
        auto chosen = left.begin();
        for (auto it = left.begin(); it != left.end(); ++it) {
            running += it->first;
            if (running >= draw) {
                chosen = it;
                break;
            }
        }
        out.push_back(*chosen->second);
        left.erase(chosen);
    }
}

} // namespace

// Walks the priorities in the map's own order and finishes one group before the next, so a weight
// never moves a target across priorities.
void order_srv_targets(const srv_map_t& records, std::mt19937& random, std::vector<std::string>& out)
{
    out.clear();
    for (const auto& [priority, weights] : records)
        order_one_priority(weights, random, out);
}

void shuffle(std::vector<std::string>& texts)
{
    std::mt19937 random = fresh_generator();
    std::shuffle(texts.begin(), texts.end(), random);
}

void resolve_srv(const std::string& name, std::vector<std::string>& out)
{
    srv_map_t records;
    sh_result result;
    {
        // The channel lives only in this block, so it is gone before check_result can raise. A
        // channel with a non-zero status skips the query, and that status becomes the failure.
        utils::cares_t channel;
        if (channel.status() != 0)
            result = std::make_shared<const result_t>(status_text(channel.status()));
        else
            result = make_result(&channel, channel.getsrvrecord(name, records), "getsrvrecord");
    }
    // Raises before out is touched, so after a failure the caller's list keeps its old content.
    check_result(*result, "unable to resolve DNS SRV record of host \"%s\" because of %s", name.c_str());
    std::mt19937 random = fresh_generator();
    std::vector<std::string> ordered;
    order_srv_targets(records, random, ordered);
    // Each target is resolved in turn by the caller: a repeated one once, and no more than
    // max_srv_targets of them, the first in order.
    out.clear();
    std::unordered_set<std::string> seen;
    for (auto& target : ordered) {
        if (out.size() == max_srv_targets)
            break;
        // insert copies the string into seen, so target is still whole when it is moved to out.
        if (seen.insert(target).second)
            out.push_back(std::move(target));
    }
    if (out.size() == max_srv_targets && ordered.size() > max_srv_targets)
        impl::dns_log(runtime::logging::levels::warning,
                      "DNS SRV record of host \"%s\" names %zu targets: the first %zu are used", name.c_str(),
                      ordered.size(), max_srv_targets);
}

// Splits text into host and port and appends one text per address, port included, after what out
// already holds. Failures of the lookups are caught and reported through error, which a numeric
// host leaves unwritten.
void universal_resolve(const std::string& text, std::vector<std::string>& out, std::string* error)
{
    std::string host, port;
    // The bracket is looked for first, since an IPv6 host has colons of its own: "[::1]:80" gives
    // host "[::1]" and port "80", while "a.test:80" is split at its last colon into "a.test" and
    // "80".
    if (const auto bracket = text.find(']'); bracket != std::string::npos) {
        host = text.substr(0, bracket + 1);
        if (bracket + 1 < text.size() && text[bracket + 1] == ':')
            port = text.substr(bracket + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        host = text;
    }
    const std::string suffix = port.empty() ? std::string() : ":" + port;
    if (network::ip::is_numeric_address(host)) {
        out.push_back(host + suffix);
        return;
    }
    std::vector<std::string> found;
    std::string failure;
    // Each address family has its own try block, so a host with addresses of one family only still
    // gives a result.
    try {
        const sh_ip4_list list = resolve_ipv4(host);
        for (const auto& a : *list) {
            std::string item;
            network::ip::append_ipv4_text(a.s_addr, item, true);
            found.push_back(item + suffix);
        }
    } catch (const ::exceptions::impl::exception::shell& e) {
        failure = e.what();
    }
    try {
        const sh_ip6_list list = resolve_ipv6(host);
        for (const auto& a : *list) {
            std::string item;
            network::ip::append_address_text(a, item);
            found.push_back(item + suffix);
        }
    } catch (const ::exceptions::impl::exception::shell& e) {
        // The IPv4 reason is kept when both lookups fail. It also reaches error when IPv6 did find
        // addresses, so a filled error does not mean that nothing was added.
        if (found.empty() && failure.empty())
            failure = e.what();
    }
    if (found.empty())
        impl::dns_log(runtime::logging::levels::warning, "%s", failure.c_str());
    // Only the new texts are mixed; entries that out held before keep their places.
    shuffle(found);
    out.insert(out.end(), found.begin(), found.end());
    if (error != nullptr)
        *error = failure;
}

} // namespace dns
