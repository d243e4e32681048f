// The one-shot timer.
#include "network/timers/impl/steady.hpp"

#include <cstdarg>
#include <limits>
#include <memory>

#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/executor.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/log/logging.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/time/clock.hpp"
#include "runtime/time/time.hpp"

namespace network::timers {

namespace impl {

namespace {

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The switch is passed down to vprint_if, so callers format their arguments, such as the time
// strings, even when tracing is off.
void trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(runtime::switches().network_stimer_debug, runtime::logging::subsystems::timer_debug,
                                runtime::logging::levels::error, format, args);
    va_end(args);
}

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit was passed: largest + 1 stays largest.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b < 0 ? smallest : largest;
}

// One tick is 10 ns, so 3 ticks give 30. The "never" value overflows the product and becomes the
// largest nanosecond count.
std::int64_t ticks_to_ns(std::int64_t ticks) noexcept
{
    std::int64_t ns;
    if (!__builtin_mul_overflow(ticks, std::int64_t{10}, &ns))
        return ns;
    return ticks < 0 ? smallest : largest;
}

std::int64_t wall_clock() noexcept
{
    const std::int64_t t = runtime::now();
    // Never negative, which expires_at relies on: with time > wall >= 0 the difference time - wall
    // cannot overflow.
    return t < 0 ? 0 : t;
}

// Re-throws a failure of the timer service under the operation's name.
[[noreturn]] void rethrow(const boost::system::system_error& e, const char* location)
{
    boost::asio::detail::throw_error(e.code(), location);
    throw; // not reached: throw_error throws for every error
}

// The executor itself; boost.asio would end the process on an empty one.
const boost::asio::any_io_executor& checked(const boost::asio::any_io_executor& executor)
{
    if (!executor)
        throw boost::asio::bad_executor();
    return executor;
}

} // namespace

steady::steady(const boost::asio::any_io_executor& executor) : timer_(checked(executor)), executor_(executor)
{
    trace("Steady %p: ctor", static_cast<void*>(this));
}

steady::~steady()
{
    // An exception that left the destructor would end the process, so a failed cancel is dropped
    // here.
    try {
        timer_.cancel();
    } catch (const boost::system::system_error&) {
    }
    trace("Steady %p: dtor", static_cast<void*>(this));
}

std::uint64_t steady::expire_in(std::int64_t nanoseconds, const char* location)
{
    // The sum saturates, so a "never" duration stays at the far end instead of wrapping into the
    // past. A negative duration gives an expiry already reached, and the next wait completes at
    // once.
    const std::int64_t at = saturating_add(steady_clock::now().time_since_epoch().count(), nanoseconds);
    try {
        return timer_.expires_at(steady_clock::time_point(steady_clock::duration(at)));
    } catch (const boost::system::system_error& e) {
        rethrow(e, location);
    }
}

std::uint64_t steady::expires_after(std::int64_t duration)
{
    trace("Steady %p: expires_after %s", static_cast<void*>(this), runtime::time_to_string(duration).c_str());
    return expire_in(ticks_to_ns(duration), "expires_after");
}

std::uint64_t steady::expires_at(std::int64_t time)
{
    trace("Steady %p: expires_at %s", static_cast<void*>(this), runtime::time_string(time, true).c_str());
    const std::int64_t wall = wall_clock();
    // With the wall clock at 1000 and time at 1300, 300 ticks remain, or 3000 ns. Later changes of
    // the wall clock do not move the expiry.
    const std::int64_t relative = time > wall ? time - wall : 0;
    return expire_in(ticks_to_ns(relative), "expires_from_now");
}

std::int64_t steady::time_left() const
{
    const std::int64_t now = steady_clock::now().time_since_epoch().count();
    const std::int64_t at = timer_.expiry().time_since_epoch().count();
    // The division drops the rest: 25 ns left reads as 2 ticks, and 9 ns as 0 although the timer
    // has not expired yet.
    return now < at ? (at - now) / 10 : 0;
}

// Added to the wall clock of this call, so the result follows a clock change made after the expiry
// was set.
std::int64_t steady::expiry() const { return saturating_add(wall_clock(), time_left()); }

void steady::async_wait(wait_handler_t f)
{
    trace("Steady %p: async_wait", static_cast<void*>(this));
    // self is kept only to be printed and must not be dereferenced: an aborted wait can complete
    // after the timer is destroyed.
    timer_.async_wait([f = std::move(f), self = static_cast<void*>(this)](const boost::system::error_code& ec) {
        trace("Steady %p: async_wait done '%s'", self, ec.message().c_str());
        f(ec);
    });
}

std::uint64_t steady::cancel()
{
    std::size_t n;
    try {
        n = timer_.cancel();
    } catch (const boost::system::system_error& e) {
        rethrow(e, "cancel");
    }
    trace("Steady %p: cancel rc=%u", static_cast<void*>(this), static_cast<unsigned>(n));
    return n;
}

std::uint64_t steady::cancel(boost::system::error_code& ec)
{
    // Stays 0 when the cancel throws, so a failure is reported as no waits cancelled together with
    // the code in ec.
    std::size_t n = 0;
    // Clears an error left from an earlier call, as the code below writes ec only on failure.
    ec.clear();
    try {
        n = timer_.cancel();
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    }
    trace("Steady %p: cancel rc=%u error=%s", static_cast<void*>(this), static_cast<unsigned>(n), ec.message().c_str());
    return n;
}

} // namespace impl

sh_steady create_steady(const boost::asio::any_io_executor& executor)
{
    return std::make_shared<impl::steady>(executor);
}

} // namespace network::timers
