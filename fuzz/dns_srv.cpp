// DNS SRV answers: the resolver asks a DNS server on loopback for the SRV records of a name, and
// the server answers with the query's id and question and the input as the rest: its first ten
// bytes the header after the id (the answer bit and one question forced), the rest the records.
// Holds: the lookup gives targets or fails with the library's own error, never a crash or a leak,
// and every target is "host:port".
#include "fuzz_support.hpp"

#include <network/dns/resolver.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// The DNS server: one UDP socket and a thread that answers every query with the current input.
class server_t {
public:
    server_t()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        fuzz::require(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) == 0,
                      "the DNS server's socket is made");
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~server_t()
    {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    unsigned short port() const { return port_; }
    void set_input(std::string input)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        input_ = std::move(input);
    }

private:
    void serve()
    {
        unsigned char query[4096];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 12)
                continue;
            // The question: the name's labels up to the root, then type and class.
            std::size_t end = 12;
            while (end < static_cast<std::size_t>(n) && query[end] != 0)
                end += 1 + query[end];
            end += 5;
            if (end > static_cast<std::size_t>(n))
                continue;
            std::string input;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                input = input_;
            }
            input.resize(std::max<std::size_t>(input.size(), 10));
            std::string answer(reinterpret_cast<const char*>(query), 2);
            answer += input.substr(0, 10);
            answer[2] = static_cast<char>(answer[2] | 0x80);
            answer[4] = 0;
            answer[5] = 1;
            answer.append(reinterpret_cast<const char*>(query) + 12, end - 12);
            answer += input.substr(10);
            ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string input_;
    std::thread thread_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static server_t server;
    static const bool configured = [] {
        dns::library_init();
        dns::set_servers("127.0.0.1:" + std::to_string(server.port()));
        dns::set_timeout_and_retry_count(1, 1);
        dns::set_domains(nullptr, 0);
        return true;
    }();
    (void)configured;
    server.set_input(fuzz::text_of(data, size));
    std::vector<std::string> targets;
    if (!fuzz::own_errors_only([&] { dns::resolve_srv("_ovserver._tcp.example.org", targets); }))
        return 0;
    for (const auto& target : targets) {
        const std::size_t colon = target.rfind(':');
        fuzz::require(colon != std::string::npos && colon + 1 < target.size(), "a target is host:port");
    }
    return 0;
}
