#pragma once
// A product's worker: runs the product's disk-bound jobs away from the event loop, one at a time
// and in the order they were queued, each on a thread made for it, and hands each job's outcome
// back to the event loop, where the job's completion runs.
//
// Threads: push, stop and the completions run on the event loop; a job runs on its own thread
// and uses only its own copies of the job and the name.

#include <ov/update/product.hpp>

#include <boost/thread/thread.hpp>

#include <deque>
#include <memory>
#include <queue>
#include <string>

namespace ov::update {

class product_t::async_worker_t : public std::enable_shared_from_this<product_t::async_worker_t> {
public:
    using job_t = boost::function<void()>;
    struct entry_t {
        job_t job;
        std::string name;
        completion_t completion;
    };
    using queue_t = std::queue<entry_t, std::deque<entry_t>>;

    explicit async_worker_t(boost::asio::io_context& io);
    // Detaches a thread still running; its result is dropped.
    ~async_worker_t();
    async_worker_t(const async_worker_t&) = delete;
    async_worker_t& operator=(const async_worker_t&) = delete;

    // Queues a job; it starts at once when the worker is idle. The completion gets success, or
    // the framework's error code of the exception the job raised.
    void push(job_t job, std::string name, completion_t completion);
    // Interrupts the running job (it ends at its next interruption point), waits for its thread
    // and drops every queued entry: no completion of them runs. True when an entry was dropped.
    // Called on the job's own thread it raises boost::thread_resource_error.
    bool stop();
    bool idle() const noexcept { return queue_->empty(); }

private:
    void async_next();
    static void run_job(std::shared_ptr<async_worker_t> self, std::shared_ptr<queue_t> queue, job_t job,
                        std::string name);
    void on_job_done(const std::shared_ptr<queue_t>& queue, const boost::system::error_code& ec);

    boost::asio::io_context& io_;
    std::shared_ptr<queue_t> queue_;
    boost::thread thread_;
};

} // namespace ov::update
