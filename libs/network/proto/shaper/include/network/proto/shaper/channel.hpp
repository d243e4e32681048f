#pragma once
// One token bucket for one bandwidth-limit ID, shared by every shaper instance that serves a
// transfer naming that ID.
//
// The bucket's refill rate follows the bandwidth that applies at the present local quarter hour of
// the week: the first schedule item whose map covers it, else the default bandwidth. The emission
// timer adds tokens_per_interval every interval until the bucket is full and then stays idle until
// a consume finds the bucket full.
//
// Threads: consume, give_back, set_chunk_size and set_bandwidths may be called from any thread
// (each instance's strand); the emission runs on the executor the channel was made with. `lock`
// guards the rates, the cached week point, the chunk size and the tokens.
//
// Trace lines (DEBUG3, only with ZLVSRD_SHAPER_DEBUG) go to the given log subsystem.

#include <network/proto/shaper/week_map.hpp>
#include <network/timers/steady.hpp>

#include <runtime/sys/closures.hpp>
#include <runtime/sys/lock.hpp>
#include <runtime/time/time.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network::proto::shaper {

inline constexpr std::uint64_t unlimited_bandwidth = ~std::uint64_t{0};

struct scheduled_bandwidth_t {
    week_map_t map;
    std::uint64_t bandwidth = 0; // bytes per second while the map covers the present quarter hour
};

// The bandwidth description that a transfer names.
struct bandwidths_t {
    std::string id;                                // the bandwidth-limit ID; empty for the default
    std::uint64_t queue_size = 0;                  // transfers served per pass by each shaper instance; 0 = no limit
    std::uint64_t bandwidth = unlimited_bandwidth; // bytes per second outside every schedule item
    std::vector<scheduled_bandwidth_t> schedule;   // first covering item wins
};
using sh_bandwidths_t = std::shared_ptr<const bandwidths_t>;

// The week point (0..671) of a local time: weekday from the Julian day number of the local date
// (Monday 0), hour and minute.
std::int32_t week_point(const runtime::localtime_t& time);

// The process-wide default bandwidths: empty id, queue size from ZLVSRD_SHAPER_DEFAULT_QUEUESIZE,
// bandwidth from ZLVSRD_SHAPER_DEFAULT_BANDWIDTH (as the start-up read them), no schedule. Made
// once, on first use.
const sh_bandwidths_t& default_bandwidths();

// The bucket parameters of one bandwidth.
struct rate_t {
    std::uint64_t bandwidth = 0;           // bytes per second
    bool unlimited = false;                // bandwidth is unlimited_bandwidth
    std::uint64_t interval = 0;            // emission interval, milliseconds
    std::uint64_t tokens_per_interval = 0; // bytes added at each emission
    std::uint64_t capacity = 0;            // largest bucket content, bytes
    week_map_t map;                        // when this rate applies

    // The parameters of bandwidth b with chunk size c: about one second of traffic in the bucket,
    // or two chunks when one chunk takes more than half a second.
    static rate_t make(std::uint64_t b, std::uint64_t c, const week_map_t& map);
};

class channel_t;
using sh_channel_t = std::shared_ptr<channel_t>;

class channel_t : public std::enable_shared_from_this<channel_t> {
public:
    struct consumed_t {
        bool must_wait = false;
        std::uint64_t delay_ms = 0;
    };

    // A channel for the bandwidths, its bucket empty and its emission timer started.
    static sh_channel_t make(const boost::asio::any_io_executor& executor, const bandwidths_t& bandwidths,
                             std::uint64_t chunk_size, std::uint32_t log_subsystem);

    channel_t(const channel_t&) = delete;
    channel_t& operator=(const channel_t&) = delete;
    ~channel_t();

    const std::string& id() const noexcept { return id_; }

    // The rate that applies now (the week point and the chosen rate are cached). Callers hold
    // lock(). A move into a slot whose rate holds less lowers the tokens to its capacity.
    const rate_t& current();
    // The same for a given week point (0..671).
    const rate_t& current_at(std::int32_t point);

    // Takes n bytes' worth of tokens, or says how long to wait (10000 ms without bucket capacity).
    consumed_t consume(std::uint64_t n);
    // Returns n bytes' worth of tokens, up to the capacity.
    void give_back(std::uint64_t n);
    // The completion of the emission wait.
    void emit(const boost::system::error_code& error);
    // Recomputes the rates for another chunk size.
    void set_chunk_size(std::uint64_t chunk_size);
    // Replaces the rates (the id, the tokens and the cached week point stay).
    void set_bandwidths(const bandwidths_t& bandwidths);

    runtime::spinlock_t& lock() noexcept { return lock_; }
    // The bucket content now.
    std::uint64_t tokens();

private:
    using emitter_t =
        runtime::closures::weak::closure<channel_t, void (channel_t::*)(const boost::system::error_code&)>;

    channel_t(const boost::asio::any_io_executor& executor, const bandwidths_t& bandwidths, std::uint64_t chunk_size,
              std::uint32_t log_subsystem);

    // Sets the timer for the rate's interval (1000 ms for interval 0). Callers hold lock_.
    void set_timer(const rate_t& rate);
    void start_waiting();
    void make_rates(const bandwidths_t& bandwidths);
    void trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    const std::string id_;
    network::timers::sh_steady timer_;
    std::unique_ptr<emitter_t> emitter_;
    rate_t default_rate_;
    std::vector<rate_t> scheduled_rates_;
    std::uint64_t chunk_size_;
    runtime::spinlock_t lock_;
    const rate_t* current_rate_;
    // The rate chosen before set_bandwidths replaced the schedule: kept until the week point
    // changes, so the cached choice never points into a replaced list.
    rate_t held_rate_;
    std::int32_t current_point_ = -1;
    std::uint64_t tokens_ = 0;
    std::uint32_t log_subsystem_;
};

} // namespace network::proto::shaper
