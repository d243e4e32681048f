// The product worker: one thread per job, results posted back to the event loop.
#include <ov/update/async_worker.hpp>

#include "update_log.hpp"

#include <framework/error.hpp>

#include <boost/asio/post.hpp>
#include <boost/thread/exceptions.hpp>

#include <cerrno>

namespace ov::update {

product_t::async_worker_t::async_worker_t(boost::asio::io_context& io) : io_(io), queue_(std::make_shared<queue_t>()) {}

product_t::async_worker_t::~async_worker_t()
{
    if (thread_.joinable())
        thread_.detach();
}

void product_t::async_worker_t::push(job_t job, std::string name, completion_t completion)
{
    queue_->push({std::move(job), std::move(name), std::move(completion)});
    if (queue_->size() == 1)
        async_next();
}

void product_t::async_worker_t::async_next()
{
    if (queue_->empty())
        return;
    // The thread's stored function gives its owning reference away when it runs, so a finished
    // thread kept in thread_ does not keep the worker alive.
    const entry_t& head = queue_->front();
    boost::thread next([self = shared_from_this(), queue = queue_, job = head.job, name = head.name]() mutable {
        run_job(std::move(self), std::move(queue), std::move(job), std::move(name));
    });
    if (thread_.joinable())
        thread_.detach();
    thread_ = std::move(next);
}

void product_t::async_worker_t::run_job(std::shared_ptr<async_worker_t> self, std::shared_ptr<queue_t> queue, job_t job,
                                        std::string name)
{
    try {
        boost::system::error_code ec;
        try {
            job();
        } catch (const std::exception& e) {
            ec = sx_exception_error_code(e);
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (...) {
            ec = sx_make_error_code(zl::EC_UNEXPECTED_ERROR);
        }
        auto& io = self->io_;
        boost::asio::post(io, [self = std::move(self), queue = std::move(queue), ec] { self->on_job_done(queue, ec); });
    } catch (const boost::thread_interrupted&) {
        detail::log_line(SX_LOG_DEBUG, "Product " + detail::in_quotes(name) + " worker thread was interrupted");
    }
}

void product_t::async_worker_t::on_job_done(const std::shared_ptr<queue_t>& queue, const boost::system::error_code& ec)
{
    // A stop replaced the queue: the job's completion was dropped with it.
    if (queue != queue_ || queue_->empty())
        return;
    completion_t completion = queue_->front().completion;
    queue_->pop();
    async_next();
    if (completion)
        completion(ec);
}

bool product_t::async_worker_t::stop()
{
    thread_.interrupt();
    if (thread_.get_id() == boost::this_thread::get_id())
        throw boost::thread_resource_error(EDEADLK, "boost thread: trying joining itself");
    if (thread_.joinable())
        thread_.join();
    const bool dropped = !queue_->empty();
    queue_ = std::make_shared<queue_t>();
    return dropped;
}

} // namespace ov::update
