// DNS servers in a private network namespace (netns.hpp), for tests and
// benchmarks of name resolution.
//
//   127.0.0.2:53  dnsmasq with the records below, --local=/test/ (unknown
//                 .test names get NXDOMAIN), every query logged
//   127.0.0.3:53  socat reading UDP and never answering
//   127.0.0.4:53, 127.0.0.5:53  tests/peers/dns_responder.py, answering by
//                 the first label: refused*, servfail*, notfound*, late*,
//                 truncated*, garbage*, noise*, ok* (see the script)
//   /etc/hosts    localhost, and hosts-only.test 10.7.7.7 (never in DNS)
//   /etc/resolv.conf  nameserver 127.0.0.2
//
// dnsmasq's records (PTR records come with each address):
//   www.test        192.0.2.1, 2001:db8::1
//   multi.test      192.0.2.3, 192.0.2.4, 2001:db8::4
//   v4only.test     192.0.2.5
//   v6only.test     2001:db8::6
//   servfail-ok.test  192.0.2.7 (the responder answers SERVFAIL for it)
//   refused-ok.test, truncated-ok.test, garbage-ok.test, noise-ok.test
//                   192.0.2.8 (what the responder spoils, dnsmasq answers)
//   _agent._tcp.test  SRV: gamma.test:2195 (priority 5, weight 0),
//                   alpha.test:2193 (10, 60), beta.test:2194 (10, 20),
//                   delta.test:2196 (10, 0), omega.test:2199 (20, 1)
//   _zlvsr._tcp.srv.test  SRV: v4only.test:2200 (10, 0), multi.test:2201 (20, 0)
//   xn--bcher-kva.test  192.0.2.9 (the punycode form of bücher.test)
//   PTR of ::ffff:192.0.2.1 in ip6.arpa: mapped.test
//
// The lab is one per process: instance().start() enters the namespace and
// starts dnsmasq and socat once, start_responder() the responder (a python
// program, slower to start); they stop at exit.
#pragma once

#include <cstddef>
#include <string>

#include "netns.hpp"

namespace test_netns {

class dns_lab_t {
public:
    static dns_lab_t& instance();

    // Enters the namespace and starts the servers (once); false with `why`
    // when that is impossible here (tests then skip).
    bool start(std::string& why);
    // start(), then the responder on 127.0.0.4 and 127.0.0.5.
    bool start_responder(std::string& why);

    // The number of questions for `name` in dnsmasq's log / the responder's
    // log (for `listen`, e.g. "127.0.0.5"; empty: any address).  Both wait
    // first until the servers have logged everything asked before the call.
    std::size_t dnsmasq_queries(const std::string& name);
    std::size_t responder_queries(const std::string& name, const std::string& listen = "");

    // Asks dnsmasq or the responder for an A record directly (one UDP
    // question, one-second wait); the response code, -1 without an answer.
    int ask(const std::string& server_ip, const std::string& name);

    const std::string& dir() const noexcept { return dir_; }

    ~dns_lab_t();

private:
    dns_lab_t() = default;
    bool start_servers(std::string& why);
    // Asks a unique marker name and waits until `log_path` shows it.
    void sync_log(const std::string& server_ip, const std::string& log_path);

    bool tried_ = false;
    bool ok_ = false;
    std::string why_;
    bool responder_tried_ = false;
    bool responder_ok_ = false;
    std::string responder_why_;
    std::string dir_;
    child_t dnsmasq_;
    child_t silent_;
    child_t responder_;
    unsigned markers_ = 0;
};

} // namespace test_netns
