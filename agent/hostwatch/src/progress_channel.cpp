// The progress pipe of a support report run: opening above descriptor 3, the child's and the
// parent's steps, line checks and the rate limit.
#include <ov/hostwatch/progress_channel.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/process/environment.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace ov::sysinfo {

namespace {

// Carries percentages from a child process to a callback through a pipe, at most one per period.
// The channel is built before the fork, which opens the pipe; make_child_environment names the
// descriptor, on_exec_setup runs in the child before exec, and on_spawned starts the reading in
// the parent. Each line then goes from read_line through on_line and parse_progress_line to
// accept, which delivers the value or holds it for the timer. The state is shared with the pending
// handlers, so it may outlive the channel, and its closed flag stops them.
const sx_component_log_t log_line{""};

constexpr int child_descriptor = 3;
// The line end counts towards this bound. A valid line takes at most 4 bytes: three characters and
// the line end.
constexpr std::size_t max_line = 64;
const char* const variable = "COM_ZELVOR_PROGRESS_FD";

[[noreturn]] void raise_errno(int error, const char* what)
{
    throw boost::system::system_error(error, boost::system::system_category(), what);
}

// The descriptor moved above 3 (close-on-exec); the original is closed. -1 with errno on failure.
int above_child_descriptor(int fd) noexcept
{
    // The pipe's ends must not sit on 3 itself: dup2 of 3 onto 3 does nothing and would leave
    // close-on-exec set, and a read end there would be overwritten by the child's copy.
    if (fd > child_descriptor)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, child_descriptor + 1);
    // close may change errno, which the caller reads when the move failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

} // namespace

// Accepts 0 to 100 with an optional sign and leaves value untouched on failure. The sign counts
// towards the three characters: "+99" gives 99 and "-0" gives 0, but "+100" is too long and "-5"
// is out of range.
bool parse_progress_line(std::string_view text, int& value) noexcept
{
    if (text.empty() || text.size() > 3)
        return false;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // At most three digits get here, so v stays within 999 and cannot overflow.
        v = v * 10 + (c - '0');
    }
    if (negative)
        v = -v;
    if (v < 0 || v > 100)
        return false;
    value = v;
    return true;
}

struct progress_channel_t::state_t : std::enable_shared_from_this<state_t> {
    state_t(boost::asio::io_context& io, callback_t cb, std::chrono::steady_clock::duration p)
        : callback(std::move(cb)), read_end(io), timer(io), period(p)
    {
        line_buffer.reserve(128);
    }

    void open()
    {
        int fds[2] = {-1, -1};
        try {
            if (::pipe2(fds, O_CLOEXEC) != 0)
                raise_errno(errno, "pipe");
            for (int& fd : fds) {
                // On failure the original is closed already and the entry becomes -1, so the
                // cleanup below does not close it twice.
                fd = above_child_descriptor(fd);
                if (fd == -1)
                    raise_errno(errno, "pipe");
            }
            read_end.assign(fds[0]);
            // Each entry is cleared once its descriptor has a new owner; the cleanup closes just
            // what is still held here.
            fds[0] = -1;
            write_fd = fds[1];
            fds[1] = -1;
            on = true;
        } catch (const std::exception& e) {
            log_line(SX_LOG_ERROR, sx_exception_text(e));
            log_line(SX_LOG_WARNING, "Sending progress while collecting sysinfo is disabled");
            for (int fd : fds)
                if (fd != -1)
                    ::close(fd);
            on = false;
        }
    }

    void close() noexcept
    {
        // Cancelling does not recall handlers already queued with a success code; they see this
        // flag instead.
        closed = true;
        boost::system::error_code ignored;
        read_end.close(ignored);
        timer.cancel();
        if (write_fd != -1)
            ::close(write_fd);
        write_fd = -1;
    }

    void read_line()
    {
        if (closed)
            return;
        auto self = shared_from_this();
        boost::asio::async_read_until(
            read_end, boost::asio::dynamic_buffer(line_buffer, max_line), '\n',
            [self](const boost::system::error_code& ec, std::size_t n) { self->on_line(ec, n); });
    }

    void on_line(const boost::system::error_code& ec, std::size_t n)
    {
        // End of file means that no write end is open any more. Reading stops, and a last line
        // without its line end is dropped.
        if (closed || ec == boost::asio::error::operation_aborted || ec == boost::asio::error::eof)
            return;
        if (ec == boost::asio::error::not_found) {
            // No line end within the bound: the line is invalid, and the rest of it up to its
            // line end is dropped with it.
            log_line(SX_LOG_ERROR,
                     [&] { return "Sysinfo invalid progress received: " + runtime::excerpt(line_buffer); });
            line_buffer.clear();
            // A line of 150 bytes fills the buffer twice, 64 bytes each time, and the remaining 22
            // arrive with the line end; that tail must not be parsed as a line of its own.
            skipping = true;
            read_line();
            return;
        }
        if (ec)
            throw boost::system::system_error(ec, "sysinfo progress async_read");
        const std::string line = line_buffer.substr(0, n);
        // Lines that came with this one are dropped with the buffer.
        line_buffer.clear();
        if (skipping) {
            skipping = false;
        } else {
            std::string_view text(line);
            if (!text.empty() && text.back() == '\n')
                text.remove_suffix(1);
            int value = 0;
            if (parse_progress_line(text, value))
                accept(value);
            else
                log_line(SX_LOG_ERROR, [&] { return "Sysinfo invalid progress received: " + runtime::excerpt(line); });
        }
        read_line();
    }

    // The first value goes out at once and opens a period; later ones overwrite each other until
    // the timer fires. With a period of 5 seconds, 10 at 0 s is sent directly, 11 at 1 s is
    // replaced by 12 at 3 s, and 12 is sent at 5 s.
    void accept(int value)
    {
        if (may_send) {
            may_send = false;
            // The timer is started before the callback runs, so a callback that ends the channel
            // cancels it too.
            start_timer();
            deliver(value);
        } else {
            pending_value = value;
            pending = true;
        }
    }

    void deliver(int value)
    {
        // Noted on delivery, not on arrival: a 100 still held as pending does not count, and the
        // collector uses this to send the missing one itself.
        if (value == 100)
            sent_100 = true;
        if (callback)
            callback(value);
    }

    void start_timer()
    {
        timer.expires_after(period);
        auto self = shared_from_this();
        timer.async_wait([self](const boost::system::error_code& ec) { self->on_timer(ec); });
    }

    void on_timer(const boost::system::error_code& ec)
    {
        if (closed || ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            throw boost::system::system_error(ec, "sysinfo progress timer");
        if (pending) {
            pending = false;
            // Sending the held value opens a new period; may_send returns only after a period in
            // which nothing came.
            start_timer();
            deliver(pending_value);
        } else {
            may_send = true;
        }
    }

    callback_t callback;
    boost::asio::posix::stream_descriptor read_end;
    int write_fd = -1;
    bool on = false;
    std::string line_buffer;
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::duration period;
    bool pending = false;
    int pending_value = 0;
    bool may_send = true;
    bool sent_100 = false;
    // Set by the channel's end: handlers still queued do nothing.
    bool closed = false;
    // The rest of an overlong line is still to come.
    bool skipping = false;
};

progress_channel_t::progress_channel_t(boost::asio::io_context& io, callback_t callback,
                                       std::chrono::steady_clock::duration period)
    : state_(std::make_shared<state_t>(io, std::move(callback), period))
{
    state_->open();
}

progress_channel_t::~progress_channel_t() { state_->close(); }

bool progress_channel_t::on() const noexcept { return state_->on; }

bool progress_channel_t::sent_100() const noexcept { return state_->sent_100; }

// Runs in the child between fork and exec. False means that descriptor 3 does not carry the pipe,
// and the collector then lets it be closed at exec with the rest.
bool progress_channel_t::on_exec_setup() const noexcept
{
    if (!state_->on)
        return false;
    bool ready = true;
    // The copy made by dup2 does not inherit close-on-exec, so 3 stays open in the script while
    // the original ends are closed.
    if (::dup2(state_->write_fd, child_descriptor) < 0) {
        // Only async-signal-safe calls here: the line goes straight to standard error.
        const char* reason = ::strerrordesc_np(errno);
        const char prefix[] = "dup2 failed: ";
        (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
        (void)!::write(STDERR_FILENO, reason ? reason : "?", reason ? std::strlen(reason) : 1);
        (void)!::write(STDERR_FILENO, "\n", 1);
        ready = false;
    }
    ::close(state_->write_fd);
    ::close(state_->read_end.native_handle());
    return ready;
}

void progress_channel_t::on_spawned()
{
    if (state_->write_fd != -1) {
        const int fd = state_->write_fd;
        // Cleared before the close, so that the destructor does not close the same number again if
        // this throws. The parent's copy has to go, or the read end would never see end of file.
        state_->write_fd = -1;
        if (::close(fd) != 0)
            raise_errno(errno, "close");
    }
    if (state_->on)
        state_->read_line();
}

// Works on a copy; the agent's own environment stays as it is. With the channel off, the variable
// is removed, so that a value the agent inherited does not reach the script.
boost::process::environment progress_channel_t::make_child_environment() const
{
    boost::process::environment environment = boost::this_process::environment();
    if (state_->on)
        environment[variable] = std::to_string(child_descriptor);
    else
        environment.erase(variable);
    return environment;
}

} // namespace ov::sysinfo
