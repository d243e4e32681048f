// The strand.
#include "network/strand/strand.hpp"

#include <boost/asio/post.hpp>

namespace network {

namespace {

const boost::asio::executor& checked(const boost::asio::executor& executor)
{
    if (!executor)
        throw boost::asio::bad_executor();
    return executor;
}

} // namespace

strand::strand(const boost::asio::executor& executor) : base_t(checked(executor)) {}

sh_strand make_strand(const boost::asio::executor& executor) { return std::make_shared<strand>(executor); }

void strand_post(const std::weak_ptr<strand>& target, std::function<void()> job)
{
    if (const sh_strand s = target.lock())
        boost::asio::post(*s, std::move(job));
}

} // namespace network
