#include <network/proto/cmd/handler.hpp>

#include <runtime/time/clock.hpp>

#include <algorithm>
#include <ctime>

namespace network::proto::cmd::handler {

namespace {
// The wall clock in ticks, at the resolution of the kernel's tick: a rate in bytes per whole second
// needs no more, and it is read with every block of a body.
std::int64_t now_not_negative() noexcept
{
    timespec ts{};
    std::int64_t t = 0;
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 ||
        __builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), runtime::ticks_per_second, &t) ||
        __builtin_add_overflow(t, static_cast<std::int64_t>(ts.tv_nsec / 10) + runtime::unix_epoch_ticks, &t))
        t = runtime::now();
    return std::max<std::int64_t>(t, 0);
}
} // namespace

base_impl::base_impl() = default;

base_impl::~base_impl() = default;

bool base_impl::on_start(runtime::lstr_t) { return has_body(); }

void base_impl::start_body_clock() noexcept { start_time_ = now_not_negative(); }

void base_impl::on_body_progress(std::uint64_t announced, std::uint64_t received)
{
    const std::int64_t now = now_not_negative();
    // A body's clock starts at its header; progress without one counts from its first block.
    if (start_time_ < 0)
        start_time_ = now;
    const std::int64_t elapsed = std::max<std::int64_t>(now - start_time_, 0);
    const auto seconds = static_cast<std::uint64_t>(elapsed / runtime::ticks_per_second);
    const std::uint64_t rate = seconds ? received / seconds : 0;
    body_progress(announced, received, rate);
    for (const auto& watcher : watchers_) {
        watcher->on_progress(received);
        watcher->on_rate(rate);
    }
}

void base_impl::on_complete(body_bytes_t& body)
{
    body_.swap(body);
    const bool had_body = has_body_;
    execute();
    if (has_body_ != had_body) {
        body_.swap(body);
        has_body_ = had_body;
        return;
    }
    // The body's storage, emptied, goes back for the next command's body.
    body_.clear();
    body_.swap(body);
}

void base_impl::header(std::uint32_t, const std::optional<std::uint64_t>&, runtime::lstr_t) {}

void base_impl::body_progress(std::uint64_t, std::uint64_t, std::uint64_t) {}

bool base_impl::has_body() const { return false; }

} // namespace network::proto::cmd::handler
