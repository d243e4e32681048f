// The strand: a serialising executor over the event loop.
//
// Jobs posted to a strand run later, one at a time, never two of the same
// strand at once, on whichever threads run its event loop.  Every data socket
// runs all its handlers on its own strand; the connection layers above it use
// the same strand.  A strand is itself an executor (it converts to the
// polymorphic boost::asio::executor), and is held by shared pointer so that
// completions can hold it weakly (strand_post).
//
// Threads: posting may come from any thread.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/executor.hpp>
#include <boost/asio/strand.hpp>

namespace network {

class strand : public boost::asio::strand<boost::asio::executor> {
public:
    using base_t = boost::asio::strand<boost::asio::executor>;

    // A new strand on the executor.  Raises boost::asio::bad_executor when the
    // executor is empty.
    explicit strand(const boost::asio::executor& executor);
};

using sh_strand = std::shared_ptr<strand>;

// A new strand on the executor, held by a shared pointer; raises
// boost::asio::bad_executor when the executor is empty.
sh_strand make_strand(const boost::asio::executor& executor);

// Posts the job onto the strand when the strand still exists, else drops it.
void strand_post(const std::weak_ptr<strand>& target, std::function<void()> job);

} // namespace network
