/*
 * Token bucket that limits how many bytes may pass per second, with a rate that can change by
 * quarter hour of the week. consume() takes tokens or tells the caller how long to wait, and
 * give_back() returns unused ones. emit(), driven by a timer, refills the bucket until it is full
 * and then stops; the next consume() from a full bucket restarts it. The rates, the current-rate
 * pointer and the tokens are guarded by lock_ once the channel is shared.
 */
#include <network/proto/shaper/channel.hpp>

#include <runtime/log/logging.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/time/time.hpp>

#include <algorithm>
#include <cstdarg>
#include <string>

namespace network::proto::shaper {

namespace {

constexpr std::uint64_t no_capacity_delay_ms = 10000;

std::string decimal(std::uint64_t value) { return std::to_string(value); }

week_map_t all_set()
{
    week_map_t map;
    map.fill(true);
    return map;
}

} // namespace

// Monday is day 0 because a Julian day number divisible by 7 falls on a Monday. Tuesday 13:50
// gives 96 + 13 * 4 + 3 = 151.
std::int32_t week_point(const runtime::localtime_t& time)
{
    const runtime::split_time_t of_day = time.time_of_day();
    const auto day = static_cast<std::uint32_t>(runtime::julian_day(time.local().ticks()) % 7);
    return static_cast<std::int32_t>(
        week_map_t::point(day, static_cast<std::uint32_t>(of_day.hours), static_cast<std::uint32_t>(of_day.minutes)));
}

const sh_bandwidths_t& default_bandwidths()
{
    static const sh_bandwidths_t defaults = [] {
        auto b = std::make_shared<bandwidths_t>();
        b->queue_size = runtime::switches().shaper_default_queuesize;
        b->bandwidth = runtime::switches().shaper_default_bandwidth;
        return sh_bandwidths_t(std::move(b));
    }();
    return defaults;
}

// Turns b bytes per second and a chunk of c bytes into a refill step. With c = 16384: b = 1000000
// adds 100000 every 100 ms into a bucket of 1000000; b = 100000 adds one chunk every 163 ms into a
// bucket of 100515; b = 10000 adds one chunk every 1638 ms into a bucket of 32768, two chunks,
// since one second's worth would not hold a whole chunk.
rate_t rate_t::make(std::uint64_t b, std::uint64_t c, const week_map_t& map)
{
    rate_t r;
    r.bandwidth = b;
    r.map = map;
    r.unlimited = b == unlimited_bandwidth;
    // The first test keeps 10 * c from overflowing.
    const bool above_ten_chunks = c <= unlimited_bandwidth / 10 && b > 10 * c;
    if (above_ten_chunks) {
        r.interval = 100;
        r.tokens_per_interval = b / 10;
        r.capacity = r.tokens_per_interval * 1000 / 100;
    } else if (b == 0) {
        r.interval = 0;
        r.tokens_per_interval = 0;
        r.capacity = 0;
    } else {
        const std::uint64_t d = c * 1000 / b;
        r.interval = d;
        r.tokens_per_interval = d > 100 ? c : b / 10;
        r.capacity = d > 500 ? 2 * c : r.tokens_per_interval * 1000 / d;
    }
    return r;
}

channel_t::channel_t(const boost::asio::any_io_executor& executor, const bandwidths_t& bandwidths,
                     std::uint64_t chunk_size, std::uint32_t log_subsystem)
    : id_(bandwidths.id),
      timer_(network::timers::create_steady(executor)),
      chunk_size_(chunk_size),
      current_rate_(&default_rate_),
      log_subsystem_(log_subsystem)
{
    lock_.init();
    make_rates(bandwidths);
}

channel_t::~channel_t()
{
    timer_.reset();
    lock_.destroy();
}

sh_channel_t channel_t::make(const boost::asio::any_io_executor& executor, const bandwidths_t& bandwidths,
                             std::uint64_t chunk_size, std::uint32_t log_subsystem)
{
    sh_channel_t channel(new channel_t(executor, bandwidths, chunk_size, log_subsystem));
    // The emitter needs the owning shared_ptr, so it is made after construction, and it must exist
    // before start_waiting() copies it.
    channel->emitter_ = std::make_unique<emitter_t>(runtime::closures::weak::make(channel, &channel_t::emit));
    {
        runtime::spinlock_guard_t guard(channel->lock_);
        channel->set_timer(channel->current());
    }
    channel->start_waiting();
    return channel;
}

void channel_t::make_rates(const bandwidths_t& bandwidths)
{
    default_rate_ = rate_t::make(bandwidths.bandwidth, chunk_size_, all_set());
    scheduled_rates_.clear();
    scheduled_rates_.reserve(bandwidths.schedule.size());
    for (const auto& item : bandwidths.schedule)
        scheduled_rates_.push_back(rate_t::make(item.bandwidth, chunk_size_, item.map));
}

void channel_t::trace(const char* format, ...) const
{
    if (!runtime::switches().shaper_debug)
        return;
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(true, log_subsystem_, runtime::logging::levels::debug3, format, args);
    va_end(args);
}

// Call with lock_ held: a change of slot rewrites the current rate and may cut the tokens.
const rate_t& channel_t::current()
{
    if (scheduled_rates_.empty())
        return default_rate_;
    return current_at(week_point(runtime::localtime_t::now()));
}

const rate_t& channel_t::current_at(std::int32_t point)
{
    if (scheduled_rates_.empty())
        return default_rate_;
    if (point == current_point_)
        return *current_rate_;
    const rate_t* chosen = &default_rate_;
    // Where maps overlap, the first matching item wins; a slot in none of them gets the default
    // rate.
    for (const auto& rate : scheduled_rates_)
        if (rate.map.test(static_cast<std::uint32_t>(point))) {
            chosen = &rate;
            break;
        }
    current_point_ = point;
    current_rate_ = chosen;
    // Tokens saved under a faster rate must not exceed the new bucket.
    tokens_ = std::min(tokens_, chosen->capacity);
    return *chosen;
}

void channel_t::set_timer(const rate_t& rate)
{
    const std::uint64_t ms = rate.interval == 0 ? 1000 : rate.interval;
    timer_->expires_after(static_cast<std::int64_t>(ms) * runtime::ticks_per_millisecond);
}

void channel_t::start_waiting()
{
    timer_->async_wait([emitter = *emitter_](const boost::system::error_code& error) { emitter(error); });
}

// The first member of the result is true when the bytes were refused and the caller has to wait,
// false when they may go; the second is the delay in milliseconds before the next try.
channel_t::consumed_t channel_t::consume(std::uint64_t n)
{
    runtime::spinlock_guard_t guard(lock_);
    const rate_t& r = current();
    if (r.unlimited) {
        trace("%p: consumed=false %sB, unlimited, dalay=0", static_cast<void*>(this), decimal(n).c_str());
        return {false, 0};
    }
    if (r.capacity == 0) {
        trace("%p: consumed=true %sB, no bucket capacity, delay=%s", static_cast<void*>(this), decimal(n).c_str(),
              decimal(no_capacity_delay_ms).c_str());
        return {true, no_capacity_delay_ms};
    }
    if (tokens_ < n) {
        trace("%p: consumed=true %sB, emission interval, delay=%s", static_cast<void*>(this), decimal(n).c_str(),
              decimal(r.interval).c_str());
        return {true, r.interval};
    }
    if (tokens_ >= r.capacity) {
        // The bucket was full, so the emitter was idle.
        set_timer(r);
        start_waiting();
    }
    tokens_ -= n;
    // Less than a chunk left means the next full one would be refused, so the caller is told to
    // wait now: 30000 tokens minus 16384 leaves 13616, under a chunk of 16384.
    const std::uint64_t delay = tokens_ < chunk_size_ ? r.interval : 0;
    trace("%p: consumed=false %sB, free space, delay=%s", static_cast<void*>(this), decimal(n).c_str(),
          decimal(delay).c_str());
    return {false, delay};
}

void channel_t::give_back(std::uint64_t n)
{
    runtime::spinlock_guard_t guard(lock_);
    const std::uint64_t capacity = current().capacity;
    // An unsigned sum below tokens_ has wrapped around, which counts as a full bucket.
    tokens_ = tokens_ + n < tokens_ ? capacity : std::min(capacity, tokens_ + n);
    trace("%p: got back %sB", static_cast<void*>(this), decimal(n).c_str());
}

void channel_t::emit(const boost::system::error_code& error)
{
    // A cancelled wait ends here without adding tokens or waiting again.
    if (error) {
        trace("%p: emit tokens error=%s", static_cast<void*>(this), error.message().c_str());
        return;
    }
    bool again = false;
    {
        runtime::spinlock_guard_t guard(lock_);
        const rate_t& r = current();
        set_timer(r);
        const std::uint64_t sum = tokens_ + r.tokens_per_interval;
        tokens_ = sum < tokens_ ? r.capacity : std::min(r.capacity, sum);
        trace("%p: emit tokens bucket=%sB, interval %s", static_cast<void*>(this), decimal(tokens_).c_str(),
              decimal(r.interval).c_str());
        again = tokens_ < r.capacity;
    }
    if (again)
        start_waiting();
}

// Rates are replaced in place, so current_rate_ stays valid, and the held copy is rebuilt too.
void channel_t::set_chunk_size(std::uint64_t chunk_size)
{
    {
        runtime::spinlock_guard_t guard(lock_);
        default_rate_ = rate_t::make(default_rate_.bandwidth, chunk_size, default_rate_.map);
        for (auto& rate : scheduled_rates_)
            rate = rate_t::make(rate.bandwidth, chunk_size, rate.map);
        if (current_rate_ == &held_rate_)
            held_rate_ = rate_t::make(held_rate_.bandwidth, chunk_size, held_rate_.map);
        chunk_size_ = chunk_size;
        set_timer(current());
    }
    start_waiting();
}

void channel_t::set_bandwidths(const bandwidths_t& bandwidths)
{
    {
        runtime::spinlock_guard_t guard(lock_);
        // make_rates() clears the vector that current_rate_ may point into, so the rate in use is
        // copied out first. As current_point_ is kept, a non-empty new schedule is searched only
        // when the quarter hour changes.
        if (current_rate_ != &default_rate_) {
            held_rate_ = *current_rate_;
            current_rate_ = &held_rate_;
        }
        make_rates(bandwidths);
        set_timer(current());
    }
    start_waiting();
}

std::uint64_t channel_t::tokens()
{
    runtime::spinlock_guard_t guard(lock_);
    return tokens_;
}

} // namespace network::proto::shaper
