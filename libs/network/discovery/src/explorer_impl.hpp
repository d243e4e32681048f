// The explorer of a UDP target, and the one of a Unix-domain target that
// only reports the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/discovery/explorer.hpp"
#include "network/timers/steady.hpp"
#include "network/udp/socket.hpp"

namespace network::discovery::impl {

class explorer_impl final : public explorer, public std::enable_shared_from_this<explorer_impl> {
public:
    // Senders one explorer reports: far more servers than answer on any network.
    static constexpr std::size_t max_senders = 256;

    // Raises BUG_exception for retries, timeout or ttl 0.
    explorer_impl(const sh_strand& strand, const udp::endpoint& target, const settings& options,
                  const handler_t& handler);
    ~explorer_impl() override;
    explorer_impl(const explorer_impl&) = delete;
    explorer_impl& operator=(const explorer_impl&) = delete;

    // Answers from the cache, or makes the socket and the timer and sends the
    // first request.  The object must be owned by a shared pointer.
    void start();

private:
    void send_request();
    void arm_timer();
    void on_timer(const boost::system::error_code& error);
    void on_answer(const ip::sh_buffer& payload, const udp::endpoint& from, const udp::sh_socket& socket);
    void store_results();
    // Calls the handler with a record (or the end) while it is set.
    void report(const std::optional<record>& found, const boost::system::error_code& code);

    sh_strand strand_;
    udp::endpoint target_;
    udp::sh_socket socket_;
    timers::sh_steady timer_;
    std::uint64_t sent_at_ = 0;
    settings settings_;                  // as given: the cache key
    std::atomic<std::uint32_t> retries_; // counted down as requests leave
    // At most max_senders: answers of further senders are ignored (anyone on the network may
    // answer, from as many addresses and ports as it likes).
    std::vector<udp::endpoint> seen_;
    bool senders_bound_told_ = false;
    handler_t handler_;
    std::vector<record> records_;
};

class fake_explorer_impl final : public explorer, public std::enable_shared_from_this<fake_explorer_impl> {};

} // namespace network::discovery::impl
