#pragma once
// The progress link of one support report run: a pipe whose write end becomes descriptor 3 of the
// script (named in COM_ZELVOR_PROGRESS_FD) and whose read end is read on the event loop. The
// script writes whole percentages, one a line ("42\n", optionally signed, at most 3 characters);
// the first valid value is passed on at once, later ones at most once a period (5 s), the last of
// a period winning. Invalid lines are logged and dropped; a line over 64 bytes is invalid.
//
// Both pipe ends are kept above descriptor 3 and close-on-exec, so the child's move of the write
// end onto 3 never closes the other end. Everything but on_exec_setup runs on the event-loop
// thread; destroying the channel closes the pipe and cancels its read and timer, whose handlers
// then touch nothing.

#include <boost/asio/io_context.hpp>
#include <boost/process/environment.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace ov::sysinfo {

// One progress line without its line end: an optional sign and decimal digits, 3 characters at
// most, 0 to 100. False for anything else.
bool parse_progress_line(std::string_view line, int& percent) noexcept;

class progress_channel_t {
public:
    using callback_t = std::function<void(int)>;

    // Opens the pipe; when that fails the failure is logged and the channel stays off.
    progress_channel_t(boost::asio::io_context& io, callback_t callback,
                       std::chrono::steady_clock::duration period = std::chrono::seconds(5));
    ~progress_channel_t();
    progress_channel_t(const progress_channel_t&) = delete;
    progress_channel_t& operator=(const progress_channel_t&) = delete;

    // The pipe was made.
    bool on() const noexcept;
    // 100 has been passed to the callback.
    bool sent_100() const noexcept;

    // In the child between fork and exec (async-signal-safe): the write end onto descriptor 3,
    // the read end closed. False when descriptor 3 does not hold the write end.
    bool on_exec_setup() const noexcept;
    // In the parent once the child runs: closes the child's end (system error "close") and
    // starts reading.
    void on_spawned();
    // The agent's environment with COM_ZELVOR_PROGRESS_FD=3; without it while the channel is off.
    boost::process::environment make_child_environment() const;

private:
    struct state_t;
    std::shared_ptr<state_t> state_;
};

} // namespace ov::sysinfo
