// Helper of the shaper tests, run under faketime: a channel whose schedule limits one quarter hour
// (day hour minute, given as arguments) to another bandwidth. For the given number of
// milliseconds it prints, every time the rate in force changes (and at the start), the local time
// and the rate: "hh:mm:ss bandwidth".
#include <network/proto/shaper/channel.hpp>

#include <runtime/log/logging.hpp>
#include <runtime/time/time.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s day hour minute default scheduled milliseconds\n", argv[0]);
        return 2;
    }
    using namespace network::proto::shaper;
    bandwidths_t bandwidths;
    bandwidths.id = "probe";
    bandwidths.bandwidth = std::strtoull(argv[4], nullptr, 10);
    scheduled_bandwidth_t item;
    item.map.set(static_cast<std::uint32_t>(std::atoi(argv[1])), static_cast<std::uint32_t>(std::atoi(argv[2])),
                 static_cast<std::uint32_t>(std::atoi(argv[3])));
    item.bandwidth = std::strtoull(argv[5], nullptr, 10);
    bandwidths.schedule.push_back(item);

    boost::asio::io_context io;
    const auto channel = channel_t::make(boost::asio::any_io_executor(io.get_executor()), bandwidths, 7168,
                                         runtime::logging::subsystems::text_protocol_shaper);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[6]));
    std::uint64_t shown = 0;
    bool first = true;
    while (std::chrono::steady_clock::now() < end) {
        std::uint64_t bandwidth = 0;
        {
            runtime::spinlock_guard_t guard(channel->lock());
            bandwidth = channel->current().bandwidth;
        }
        if (first || bandwidth != shown) {
            const auto time = runtime::localtime_t::now().time_of_day();
            std::printf("%02d:%02d:%02d %llu\n", time.hours, time.minutes, time.seconds,
                        static_cast<unsigned long long>(bandwidth));
            std::fflush(stdout);
            shown = bandwidth;
            first = false;
        }
        io.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
