// The resolver's settings, call statistics, lookup timer and the set-up of
// the c-ares library.
#include <ares.h>
#include <runtime/text/excerpt.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "network/dns/resolver.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/startup_hooks.hpp"
#include "runtime/time/clock.hpp"
#include "runtime/time/time.hpp"
#include "trace.hpp"

namespace dns {

namespace {

constexpr std::uint32_t default_timeout = 5;
constexpr std::uint32_t default_retry_count = 3;

// The mutex guards servers and domains; the two numbers are atomics, read and written without it.
struct settings_t {
    std::mutex mutex;
    std::string servers;
    std::vector<std::string> domains;
    std::atomic<std::uint32_t> timeout{default_timeout};
    std::atomic<std::uint32_t> retry_count{default_retry_count};
};

// Built at the first call, so it is ready even when a caller runs during static initialisation.
settings_t& settings()
{
    static settings_t s;
    return s;
}

// The timer's destructor updates the two in separate steps, so a reader may catch a call counted
// whose time is not yet added.
std::atomic<std::uint64_t> calls{0};
std::atomic<std::uint64_t> total_milliseconds{0};

} // namespace

void library_init()
{
    // Repeated calls do nothing more, so the clean-up is registered with atexit once. Concurrent
    // callers wait in call_once until the first has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        (void)ares_library_init(ARES_LIB_INIT_ALL);
        std::atexit(&library_cleanup);
    });
}

void library_cleanup() { ares_library_cleanup(); }

void set_servers(const std::string& servers)
{
    {
        // The lock ends before the log line, which uses the parameter and not the shared string.
        std::lock_guard<std::mutex> guard(settings().mutex);
        settings().servers = servers;
    }
    if (servers.empty())
        impl::dns_log(runtime::logging::levels::debug, "Resolver DNS server list cleared");
    else
        impl::dns_log(runtime::logging::levels::debug, "Resolver DNS server list set to \"%s\"", servers.c_str());
}

std::string servers()
{
    std::lock_guard<std::mutex> guard(settings().mutex);
    return settings().servers;
}

// A null array clears the list whatever count says; a null entry inside the array becomes an empty
// string.
void set_domains(const char* const* domains, std::uint32_t count)
{
    std::vector<std::string> copy;
    if (domains != nullptr)
        for (std::uint32_t i = 0; i < count; ++i)
            copy.emplace_back(domains[i] != nullptr ? domains[i] : "");
    // Joined before copy is moved into the settings, since the log line still needs the names:
    // "a.test" and "b.test" give "a.test,b.test".
    std::string joined;
    for (const auto& d : copy)
        joined += (joined.empty() ? "" : ",") + d;
    {
        std::lock_guard<std::mutex> guard(settings().mutex);
        settings().domains = std::move(copy);
    }
    if (domains == nullptr || count == 0)
        impl::dns_log(runtime::logging::levels::trace, "Resolver DNS domains list cleared");
    else
        impl::dns_log(runtime::logging::levels::trace, "Resolver DNS domains list set to \"%s\"", joined.c_str());
}

std::vector<std::string> domains()
{
    std::lock_guard<std::mutex> guard(settings().mutex);
    return settings().domains;
}

// Zero selects the default, for each value on its own: (0, 7) stores 5 seconds and a retry count
// of 7. A non-zero value equal to the stored one changes and logs nothing.
void set_timeout_and_retry_count(std::uint32_t timeout_seconds, std::uint32_t retry_count)
{
    auto& s = settings();
    if (timeout_seconds == 0) {
        s.timeout = default_timeout;
        impl::dns_log(runtime::logging::levels::trace, "Resolver timeout set to it's default value (%u second%s)",
                      default_timeout, runtime::plural_s(default_timeout == 1));
    } else if (timeout_seconds != s.timeout) {
        s.timeout = timeout_seconds;
        impl::dns_log(runtime::logging::levels::trace, "Resolver timeout set to %u second%s", timeout_seconds,
                      runtime::plural_s(timeout_seconds == 1));
    }
    if (retry_count == 0) {
        s.retry_count = default_retry_count;
        impl::dns_log(runtime::logging::levels::trace, "Resolver retry count set to it's default value %u",
                      default_retry_count);
    } else if (retry_count != s.retry_count) {
        s.retry_count = retry_count;
        impl::dns_log(runtime::logging::levels::trace, "Resolver retry count set to %u", retry_count);
    }
}

std::uint32_t timeout()
{
    const std::uint32_t t = settings().timeout;
    return t == 0 ? default_timeout : t;
}

std::uint32_t retry_count()
{
    const std::uint32_t n = settings().retry_count;
    return n == 0 ? default_retry_count : n;
}

void call_statistics(std::uint64_t& count, std::uint64_t& total)
{
    count = calls.load();
    total = total_milliseconds.load();
}

// The average is a whole division: 2 calls with 7 ms in total show 3. Without calls it is given as
// 0, which avoids dividing by zero.
void report_call_statistics()
{
    std::uint64_t count = 0, total = 0;
    call_statistics(count, total);
    impl::dns_log(runtime::logging::levels::notice, "Total %s calls, %s ms average time", std::to_string(count).c_str(),
                  std::to_string(count == 0 ? 0 : total / count).c_str());
}

resolve_timer_t::resolve_timer_t(std::string subject, unsigned version, bool host)
    : subject_(std::move(subject)), start_(runtime::now()), version_(version), host_(host)
{
}

// Runs when the timed scope ends, by return or by exception, and then logs and counts the lookup.
// With local_ set, neither happens.
resolve_timer_t::~resolve_timer_t()
{
    if (local_)
        return;
    std::int64_t elapsed = runtime::now() - start_;
    // A clock that stepped back would give a negative time, which the unsigned total below would
    // take as a huge one.
    if (elapsed < 0)
        elapsed = 0;
    const char* kind = host_ ? "host" : "address";
    // The texts are built only when the level is on; the counters below are updated in either
    // case.
    if (auto key = runtime::logging::is_enabled(runtime::logging::subsystems::dns, runtime::logging::levels::debug3)) {
        runtime::logging::print(key, "Resolve IPv%u %s \"%s\" time is %s", version_, kind,
                                runtime::excerpt(subject_).c_str(), runtime::time_to_string(elapsed).c_str());
        if (impl::dns_debug() && runtime::switches().stack_trace) {
            runtime::logging::print(key, "Resolve IPv%u %s \"%s\" called with following stack", version_, kind,
                                    runtime::excerpt(subject_).c_str());
            if (auto stack = ::exceptions::impl::capture_callstack(1))
                stack->print(0, key, 0);
        }
    }
    calls.fetch_add(1);
    // Ticks per second over 1000 gives ticks per millisecond, and the division drops the rest: a
    // lookup under 1 ms adds one call and 0 ms.
    total_milliseconds.fetch_add(static_cast<std::uint64_t>(elapsed / (runtime::ticks_per_second / 1000)));
}

} // namespace dns

// The runtime's start-up initialises c-ares once the resolver switches were read.
RUNTIME_STARTUP_HOOK(network_dns_startup_hook, runtime::startup::place_t::after_dns_switches, 0, &dns::library_init)
