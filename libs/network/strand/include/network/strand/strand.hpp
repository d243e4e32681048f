// The strand: a serialising executor over the event loop.
//
// Jobs posted to a strand run later, one at a time, never two of the same
// strand at once, on whichever threads run its event loop.  Every data socket
// runs all its handlers on its own strand; the connection layers above it use
// the same strand.  A strand is itself an executor (it converts to
// boost::asio::any_io_executor), and is held by shared pointer so that
// completions can hold it weakly (strand_post).
//
// Threads: posting may come from any thread.
#pragma once

#include <concepts>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace network {

class strand : public boost::asio::strand<boost::asio::any_io_executor> {
public:
    using base_t = boost::asio::strand<boost::asio::any_io_executor>;

    // A new strand on the executor.  Raises boost::asio::bad_executor when the
    // executor is empty.  Only an any_io_executor binds here: were any type
    // accepted, copying a strand would ask whether a strand converts to an
    // executor, which asks whether a strand can be copied.
    template <std::same_as<boost::asio::any_io_executor> Executor>
    explicit strand(const Executor& executor) : base_t(checked(executor))
    {
    }

private:
    // The executor itself; raises boost::asio::bad_executor when it is empty.
    static const boost::asio::any_io_executor& checked(const boost::asio::any_io_executor& executor);
};

using sh_strand = std::shared_ptr<strand>;

// A new strand on the executor, held by a shared pointer; raises
// boost::asio::bad_executor when the executor is empty.
sh_strand make_strand(const boost::asio::any_io_executor& executor);

// Posts the job onto the strand when the strand still exists, else drops it.
void strand_post(const std::weak_ptr<strand>& target, std::function<void()> job);

} // namespace network
