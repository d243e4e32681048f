/*
 * Runs DNS servers as child processes in a private network namespace and counts the questions they
 * received by reading their logs. The first start() enters the namespace and starts dnsmasq and
 * the silent socat; later calls return the stored outcome, and start_responder() builds on it in
 * the same way. Before a count, a marker question is sent and awaited in the log, so that earlier
 * questions are already written. Configuration, logs and outputs share one directory, removed at
 * exit after the servers stop. Nothing here takes a lock, so use the lab from one thread.
 */
#include "dns_lab.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace test_netns {

namespace {

// srv-host lists target, port, priority and weight in that order: alpha.test has port 2193,
// priority 10, weight 60. The ptr-record name holds hex digits last first; read backwards it ends
// in ffff:c000:0201, which is ::ffff:192.0.2.1. Tests assert these values, so change both
// together.
const char* const dnsmasq_records =
    "host-record=www.test,192.0.2.1,2001:db8::1\n"
    "host-record=multi.test,192.0.2.3\n"
    "host-record=multi.test,192.0.2.4\n"
    "host-record=multi.test,2001:db8::4\n"
    "host-record=v4only.test,192.0.2.5\n"
    "host-record=v6only.test,2001:db8::6\n"
    "host-record=servfail-ok.test,192.0.2.7\n"
    "host-record=refused-ok.test,192.0.2.8\n"
    "host-record=truncated-ok.test,192.0.2.8\n"
    "host-record=garbage-ok.test,192.0.2.8\n"
    "host-record=noise-ok.test,192.0.2.8\n"
    "host-record=xn--bcher-kva.test,192.0.2.9\n"
    "srv-host=_agent._tcp.test,gamma.test,2195,5,0\n"
    "srv-host=_agent._tcp.test,alpha.test,2193,10,60\n"
    "srv-host=_agent._tcp.test,beta.test,2194,10,20\n"
    "srv-host=_agent._tcp.test,delta.test,2196,10,0\n"
    "srv-host=_agent._tcp.test,omega.test,2199,20,1\n"
    "srv-host=_zlvsr._tcp.srv.test,multi.test,2201,20,0\n"
    "srv-host=_zlvsr._tcp.srv.test,v4only.test,2200,10,0\n"
    "ptr-record=1.0.2.0.0.0.0.c.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa,mapped.test\n"
    "local=/test/\n";

// An SRV name with 40 targets, past the resolver's bound: many-00.test to many-39.test.
std::string many_srv_records()
{
    std::string text;
    for (int i = 0; i < 40; ++i) {
        // A line is 48 characters and a terminator, so 64 bytes are enough as long as the number
        // keeps two digits.
        char line[64];
        std::snprintf(line, sizeof line, "srv-host=_many._tcp.test,many-%02d.test,2200,10,0\n", i);
        text += line;
    }
    return text;
}

// False also covers a file that could not be opened. The stream closes on return, before a server
// is started to read the file.
bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::vector<unsigned char> question(std::uint16_t id, const std::string& name)
{
    std::vector<unsigned char> packet = {
        static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        // Empty labels, as after a final dot, are skipped, because a zero length byte would end
        // the name early.
        if (dot > start) {
            packet.push_back(static_cast<unsigned char>(dot - start));
            packet.insert(packet.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        }
        start = dot + 1;
    }
    // The zero that ends the name, then type 1 (A) and class 1 (IN), two bytes each.
    packet.insert(packet.end(), {0, 0, 1, 0, 1});
    return packet;
}

// Counts occurrences of `part` that do not overlap. `part` must not be empty, since the search
// advances by its length.
std::size_t count_lines(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

} // namespace

dns_lab_t& dns_lab_t::instance()
{
    // Created at first use and destroyed at exit, which is what stops the servers.
    static dns_lab_t lab;
    return lab;
}

dns_lab_t::~dns_lab_t()
{
    dnsmasq_.stop();
    silent_.stop();
    responder_.stop();
    // The directory stays empty as a name if the lab was never started. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool dns_lab_t::start(std::string& why)
{
    // Set before the attempt, so a failure is remembered as well: later calls return the same
    // reason without trying again.
    if (!tried_) {
        tried_ = true;
        files_t files;
        files.hosts = "127.0.0.1 localhost\n::1 localhost\n10.7.7.7 hosts-only.test\n";
        files.resolv_conf = "nameserver 127.0.0.2\n";
        // The order matters: start_servers binds port 53 inside the namespace and writes into
        // dir_, so it runs only after enter() has succeeded.
        ok_ = enter(files, why_, dir_) && start_servers(why_);
    }
    why = why_;
    return ok_;
}

bool dns_lab_t::start_servers(std::string& why)
{
    const std::string conf = dir_ + "/dnsmasq.conf";
    if (!write_text(conf, dnsmasq_records + many_srv_records())) {
        why = "cannot write " + conf;
        return false;
    }
    // --log-queries supplies the lines that dnsmasq_queries counts. --bind-interfaces limits
    // dnsmasq to its own address, leaving port 53 on the neighbouring ones to the other servers.
    // In the foreground, the process started here is the server itself, so stop() reaches it.
    if (!dnsmasq_.start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--log-queries",
                         "--log-facility=" + dir_ + "/dnsmasq.log", "--listen-address=127.0.0.2", "--bind-interfaces",
                         "--port=53", "--user=root", "--pid-file=", "--conf-file=" + conf},
                        dir_ + "/dnsmasq.out", why))
        return false;
    // A bound port that gives no reply makes a client wait for its full deadline; a closed port
    // would be refused at once.
    if (!silent_.start({"socat", "-u", "UDP4-RECV:53,bind=127.0.0.3", "OPEN:/dev/null"}, dir_ + "/socat.out", why))
        return false;
    const struct {
        const char* ip;
        const char* what;
    } servers[] = {{"127.0.0.2", "dnsmasq"}, {"127.0.0.3", "socat"}};
    // A started process is not yet a listening one, so wait for both ports before a test sends its
    // first question.
    for (const auto& s : servers)
        if (!wait_udp_bound(s.ip, 53, 5000)) {
            why = std::string(s.what) + " did not start on " + s.ip + ":53 (see " + dir_ + ")";
            return false;
        }
    return true;
}

bool dns_lab_t::start_responder(std::string& why)
{
    if (!start(why))
        return false;
    if (!responder_tried_) {
        responder_tried_ = true;
        responder_ok_ = responder_.start({"python3", AGENT_DNS_RESPONDER, "--listen", "127.0.0.4", "--listen",
                                          "127.0.0.5", "--log", dir_ + "/responder.log"},
                                         dir_ + "/responder.out", responder_why_);
        // One process serves both addresses, and both have to be bound. If both fail, the reason
        // names the second.
        if (responder_ok_)
            for (const char* ip : {"127.0.0.4", "127.0.0.5"})
                if (!wait_udp_bound(ip, 53, 10000)) {
                    responder_why_ = std::string("the responder did not start on ") + ip + ":53 (see " + dir_ + ")";
                    responder_ok_ = false;
                }
    }
    why = responder_why_;
    return responder_ok_;
}

int dns_lab_t::ask(const std::string& server_ip, const std::string& name)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, server_ip.c_str(), &to.sin_addr);
    const std::uint16_t id = static_cast<std::uint16_t>(std::random_device()());
    const auto packet = question(id, name);
    int rcode = -1;
    if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
        struct pollfd entry = {fd, POLLIN, 0};
        unsigned char buffer[1500];
        // Packets that are too short or carry another id are skipped, and each one starts a new
        // one-second wait.
        while (::poll(&entry, 1, 1000) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n >= 12 && buffer[0] == (id >> 8) && buffer[1] == (id & 0xFF)) {
                // The response code is the low four bits of the fourth byte: 0x83 gives 3,
                // NXDOMAIN.
                rcode = buffer[3] & 0x0F;
                break;
            }
        }
    }
    ::close(fd);
    return rcode;
}

void dns_lab_t::sync_log(const std::string& server_ip, const std::string& log_path)
{
    // A new number each time, so a marker from an earlier call cannot end the wait.
    const std::string marker = "sync-marker-" + std::to_string(++markers_) + ".test";
    ask(server_ip, marker);
    // Another process writes the log, so it is polled every 5 ms. After about two seconds the wait
    // ends without an error and the caller counts what is there.
    for (int waited = 0; waited < 2000; waited += 5) {
        if (read_file(log_path).find(marker) != std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::size_t dns_lab_t::dnsmasq_queries(const std::string& name)
{
    const std::string log = dir_ + "/dnsmasq.log";
    sync_log("127.0.0.2", log);
    return count_lines(read_file(log), "] " + name + " from ");
}

std::size_t dns_lab_t::responder_queries(const std::string& name, const std::string& listen)
{
    const std::string log = dir_ + "/responder.log";
    sync_log("127.0.0.4", log);
    const std::string text = read_file(log);
    if (!listen.empty())
        return count_lines(text, "\n" + listen + " " + name + " ");
    // The spaces on both sides make the whole name match, not a part of a longer one.
    return count_lines(text, " " + name + " ");
}

} // namespace test_netns
