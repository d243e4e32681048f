#pragma once
// The suite's components that run on the host, from the configuration daemon's application
// information: their starts and stops (CSTART, CEND) and, while a scanning engine is present,
// the BEGIN and END of each run. Every run gets its own run identifier.
//
// Event-loop thread only.

#include <ov/utils/gone_flag.hpp>

#include <application.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace ov::stat {

class component_store_t {
public:
    class callback_t {
    public:
        virtual void on_component_started(zl::Application app, std::uint32_t pid, const std::string& user) = 0;
        virtual void on_begin(zl::Application app, std::uint32_t pid, const std::string& run_id,
                              const std::string& user, std::uint32_t engine_version, std::uint32_t virus_records) = 0;
        virtual void on_end(zl::Application app, std::uint32_t pid, const std::string& run_id,
                            std::uint32_t exit_code) = 0;
        virtual void on_component_stopped(zl::Application app, std::uint32_t pid, std::uint32_t exit_code) = 0;

    protected:
        virtual ~callback_t() = default;
    };

    // What lookup gives of a known run.
    struct run_t {
        std::string run_id;
        std::string user;
    };

    // The stop reports go out on the next turn of the event loop: the delay is negative, so
    // the timer has expired when it is armed.
    static constexpr std::chrono::nanoseconds stop_delay{-294967296};

    component_store_t(callback_t& callback, boost::asio::io_context& io_context);
    ~component_store_t();
    component_store_t(const component_store_t&) = delete;
    component_store_t& operator=(const component_store_t&) = delete;

    void on_connected();
    void on_disconnected();
    void on_app_info(const zl::AppInfo& info);
    // The scanning engine's version number and virus-record total; engine_lost: no engine.
    void engine_info(std::uint32_t engine_version, std::uint32_t virus_records);
    void engine_lost();
    // The run of a component that runs or whose stop is not reported yet (the stopped one when
    // both exist).
    std::optional<run_t> lookup(zl::Application app, std::uint32_t pid) const;

    std::size_t running_count() const noexcept { return running_.size(); }
    std::size_t stopped_count() const noexcept { return stopped_.size(); }

private:
    struct entry_t {
        zl::Application app = zl::APP_SETROND;
        std::uint32_t pid = 0;
        std::uint32_t fork_pid = 0;
        std::string run_id;
        std::string user;
        std::uint64_t stop_time = 0;
        std::int32_t exit_code = 0;
    };
    using key_t = std::pair<int, std::uint32_t>;

    void handle(const zl::AppInfo& info, const std::string* security_context, std::uint32_t fork_pid);
    void stop(entry_t entry);
    void begin_all();
    void arm();
    void on_timer(const boost::system::error_code& ec);

    callback_t& callback_;
    boost::asio::steady_timer timer_;
    bool waiting_ = false;
    bool connected_ = false;
    bool engine_present_ = false;
    std::uint32_t engine_version_ = 0;
    std::uint32_t virus_records_ = 0;
    std::map<key_t, entry_t> running_;
    std::deque<entry_t> stopped_;
    ov::utils::gone_flag_t gone_;
};

} // namespace ov::stat
