#pragma once
// The keep-alive sender of a long-running incoming command: attached to the command's handler as a
// progress watcher, it sends every interval
//
//   ALIVE <count> <per second> <name>
//
// with the latest body byte count and rate the handler reported (each sent as its low 32 bits)
// and the quoted activity name. The first ALIVE goes out one interval after make; the handler
// holds the only shared reference, and once it drops the sender no ALIVE follows (the pending
// wait finds the sender gone).
//
// Threads: everything runs on the executor given to make (the connection's); count and rate are
// atomic because progress reports and the timer come by different paths.

#include <network/proto/cmd/handler.hpp>
#include <network/queue/request.hpp>
#include <network/timers/steady.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace network::proto {

class alive_sender : public cmd::handler::progress_watcher::iface, public std::enable_shared_from_this<alive_sender> {
public:
    // Hands a finished command on (the queue is cleared afterwards, whatever the function did).
    using send_fn = std::function<void(network::request_queue&)>;
    using listener_fn = std::function<void(std::uint64_t count, std::uint64_t per_second)>;

    // A started sender; interval in 10-ns ticks.
    static std::shared_ptr<alive_sender> make(const boost::asio::any_io_executor& executor, std::string name,
                                              send_fn send, std::int64_t interval);

    alive_sender(const alive_sender&) = delete;
    alive_sender& operator=(const alive_sender&) = delete;
    ~alive_sender() override;

    // Arms the timer for one interval from now.
    void start();
    // The end of a wait: re-arms and sends an ALIVE; a cancelled or failed wait ends the cycle.
    void on_timer(const boost::system::error_code& error);

    void on_progress(std::uint64_t count) override;
    void on_rate(std::uint64_t per_second) override;

    // Called on every progress update with (count, per second); nothing adds one in the agent.
    std::deque<listener_fn> listeners;

private:
    alive_sender(const boost::asio::any_io_executor& executor, std::string name, send_fn send, std::int64_t interval);
    void notify();
    void send_alive();

    network::timers::sh_steady timer_;
    const std::string name_;
    send_fn send_;
    const std::int64_t interval_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> per_second_{0};
};

} // namespace network::proto
