// The strand.
#include "network/strand/strand.hpp"

#include <boost/asio/executor.hpp>
#include <boost/asio/post.hpp>

namespace network {

// Makes strands and posts to them weakly. The check runs while the strand's base is being
// initialised, so an empty executor raises before any strand exists.
const boost::asio::any_io_executor& strand::checked(const boost::asio::any_io_executor& executor)
{
    if (!executor)
        throw boost::asio::bad_executor();
    return executor;
}

sh_strand make_strand(const boost::asio::any_io_executor& executor) { return std::make_shared<strand>(executor); }

void strand_post(const std::weak_ptr<strand>& target, std::function<void()> job)
{
    // The locked pointer keeps the strand alive until the post returns.
    if (const sh_strand s = target.lock())
        boost::asio::post(*s, std::move(job));
}

} // namespace network
