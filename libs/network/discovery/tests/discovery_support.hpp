// What the discovery tests share: an event loop that runs in bounded steps, a
// plain UDP socket that records what reaches it and can answer, and a
// recorder of explorer handler calls.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <unicode/ucnv.h>
#include <unicode/uloc.h>

#include "network/discovery/explorer.hpp"
#include "network/discovery/server.hpp"

namespace discovery_test {

namespace asio = boost::asio;
using udp_endpoint = asio::ip::udp::endpoint;

struct datagram {
    std::string payload;
    udp_endpoint from;
};

// A plain UDP socket (not the transport under test) that keeps every
// datagram it receives and answers through `reply` when that is set.
class probe {
public:
    probe(asio::io_context& io, const udp_endpoint& at) : socket_(io, at) { receive(); }
    ~probe()
    {
        boost::system::error_code ec;
        socket_.close(ec);
    }

    udp_endpoint endpoint() const { return socket_.local_endpoint(); }
    void send(const std::string& payload, const udp_endpoint& to) { socket_.send_to(asio::buffer(payload), to); }

    std::vector<datagram> got;
    std::function<void(probe&, const datagram&)> reply;

private:
    void receive()
    {
        socket_.async_receive_from(asio::buffer(buffer_), from_,
                                   [this](const boost::system::error_code& ec, std::size_t n) {
                                       if (ec)
                                           return;
                                       got.push_back({std::string(buffer_.data(), n), from_});
                                       if (reply)
                                           reply(*this, got.back());
                                       receive();
                                   });
    }

    asio::ip::udp::socket socket_;
    std::array<char, 65536> buffer_{};
    udp_endpoint from_;
};

// The handler calls of one explorer.
struct calls {
    struct call {
        std::optional<network::discovery::explorer::record> found;
        boost::system::error_code code;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<call> list;

    network::discovery::explorer::handler_t handler()
    {
        return [this](const std::optional<network::discovery::explorer::record>& found,
                      const boost::system::error_code& code, const std::shared_ptr<network::discovery::explorer>& e) {
            EXPECT_TRUE(e != nullptr);
            list.push_back({found, code, std::chrono::steady_clock::now()});
        };
    }
    // True once the end (a call without record) was reported.
    bool ended() const { return !list.empty() && !list.back().found; }
    std::size_t records() const
    {
        std::size_t n = 0;
        for (const auto& c : list)
            n += c.found.has_value();
        return n;
    }
};

// 10-ns ticks of milliseconds.
constexpr std::int64_t ms(std::int64_t n) { return n * 100'000; }

class loop_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        network::discovery::explorer::clear_cache();
        // Names with non-ASCII letters are UTF-8 here, and collation is that
        // of an ordinary locale, as under the agent's UTF-8 locale (the POSIX
        // locale's collation orders letters by code, case included).
        ucnv_setDefaultName("UTF-8");
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("en_US", &status);
    }
    void TearDown() override { network::discovery::explorer::clear_cache(); }

    // Runs the loop until the predicate holds, at most `limit_ms`.
    bool run_until(const std::function<bool()>& done, int limit_ms = 3000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    void run_for(int limit_ms)
    {
        run_until([] { return false; }, limit_ms);
    }

    // A port of 127.0.0.1 that was free a moment ago.
    unsigned short free_port()
    {
        asio::ip::udp::socket s(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
        return s.local_endpoint().port();
    }

    static network::ip::sh_vbuffer bytes(const std::string& text)
    {
        return std::make_shared<network::ip::vbuffer>(text.begin(), text.end());
    }

    asio::io_context io;
};

} // namespace discovery_test
