/*
 * Drives an event loop from the calling thread and gives the shaper clients that record what it
 * asks of them. A test passes the executor of its io_context to the code under test, builds
 * settings and metadata with the small factories, then runs the loop with run_until or run_for.
 * The fakes keep acknowledgements, chunk positions and sent bytes under a mutex and return copies,
 * so results can be read while the shaper still calls in. Their atomic switches change the answers
 * in the middle of a run.
 */
#pragma once
// Fake clients of the shaper and a bounded run of the event loop.

#include <network/proto/a2s/metadata.hpp>
#include <network/proto/shaper/controller.hpp>
#include <network/queue/factories.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace shaper_test {

using namespace network::proto;
using clock_t_ = std::chrono::steady_clock;

inline boost::asio::any_io_executor executor_of(boost::asio::io_context& io)
{
    return boost::asio::any_io_executor(io.get_executor());
}

// Runs the loop until done() holds or the limit passes; whether done() held.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    // An io_context that ran out of work stays stopped, and without the restart a second run would
    // return at once with no handler run.
    io.restart();
    const auto end = clock_t_::now() + limit;
    // done() is tested before the first handler, so a condition that already holds runs nothing.
    // Each wait is at most 10 ms, which keeps the limit in force on an idle loop.
    while (!done() && clock_t_::now() < end)
        io.run_one_for(std::chrono::milliseconds(10));
    // Asked once more, so a condition met in the last slice counts even if the limit has passed.
    return done();
}

// Runs the loop for the whole time; the handlers run.
inline std::size_t run_for(boost::asio::io_context& io, std::chrono::milliseconds time)
{
    io.restart();
    // Returns the number of handlers run, and comes back early when the loop runs out of work.
    return io.run_for(time);
}

inline shaper::sh_bandwidths_t bandwidths(std::uint64_t bandwidth, std::string id = {}, std::uint64_t queue_size = 0)
{
    auto b = std::make_shared<shaper::bandwidths_t>();
    b->id = std::move(id);
    b->bandwidth = bandwidth;
    b->queue_size = queue_size;
    return b;
}

inline shaper::sh_metadata_t piece(std::uint32_t sequence, std::string name = "entity")
{
    return std::make_shared<a2s::metadata_t>(std::move(name), sequence);
}

// A download client that keeps every acknowledgement.
class fake_in_client : public shaper::if_client_in_t {
public:
    // The time is taken inside send_ack, so a test can measure the pace of the acknowledgements.
    struct ack_t {
        std::uint32_t sequence;
        clock_t_::time_point at;
    };

    explicit fake_in_client(const shaper::controller& c, std::string n = "in") : if_client_in_t(c), name_(std::move(n))
    {
    }

    bool is_ready() override
    {
        // Counted before the answer, so polls answered with false count too.
        ++ready_calls;
        return ready;
    }
    std::string name() override { return name_; }
    void send_ack(const shaper::sh_metadata_t& metadata) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The cast is unchecked: the metadata must be an a2s::metadata_t, as piece() makes.
        acks_.push_back({static_cast<const a2s::metadata_t&>(*metadata).sequence_number, clock_t_::now()});
    }

    std::vector<ack_t> acks()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return acks_;
    }
    std::size_t ack_count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return acks_.size();
    }

    std::atomic<bool> ready{true};
    std::atomic<int> ready_calls{0};

private:
    std::string name_;
    std::mutex mutex_;
    std::vector<ack_t> acks_;
};

// An upload client: chunk commands are "CHUNK <offset> <length> <total>\r\n" and the bytes; send
// keeps them, refuses them or raises, as told.
class fake_out_client : public shaper::if_client_out_t {
public:
    enum class mode_t { accept, refuse, raise };
    struct chunk_t {
        std::uint64_t offset, length, total;
        std::string bytes;
    };

    explicit fake_out_client(const shaper::controller& c, std::string n = "out")
        : if_client_out_t(c), name_(std::move(n))
    {
    }

    bool is_ready() override { return true; }
    std::string name() override { return name_; }
    network::request_queue make_chunk(if_client_out_t&, network::request_queue&& data, const shaper::sh_metadata_t&,
                                      std::uint64_t offset, std::uint64_t length, std::uint64_t total) override
    {
        // Offset 0, length 5 and total 12 give "CHUNK 0 5 12\r\n", with the data appended behind
        // it.
        const std::string head =
            "CHUNK " + std::to_string(offset) + " " + std::to_string(length) + " " + std::to_string(total) + "\r\n";
        auto command = network::queue::make_cloned_request(head.data(), head.size());
        command.append(std::move(data));
        std::lock_guard<std::mutex> guard(mutex_);
        // Only the position is kept here and bytes stays empty; the payload shows up in sent()
        // once the chunk is accepted.
        made_.push_back({offset, length, total, {}});
        return command;
    }
    bool send(const network::sh_request_queue& chunk) override
    {
        // Counted before the mode is looked at, so refused and raising calls count as well, while
        // sent_ grows only on accept.
        ++send_calls;
        if (mode == mode_t::raise)
            throw std::runtime_error("connection reset");
        if (mode == mode_t::refuse)
            return false;
        std::string bytes;
        chunk->copy_to(bytes);
        std::lock_guard<std::mutex> guard(mutex_);
        sent_.push_back(std::move(bytes));
        return true;
    }

    std::vector<std::string> sent()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_;
    }
    std::size_t sent_count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_.size();
    }
    std::vector<chunk_t> made()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return made_;
    }

    std::atomic<mode_t> mode{mode_t::accept};
    std::atomic<int> send_calls{0};

private:
    std::string name_;
    std::mutex mutex_;
    std::vector<std::string> sent_;
    std::vector<chunk_t> made_;
};

} // namespace shaper_test
