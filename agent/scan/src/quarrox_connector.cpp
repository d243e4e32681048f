#include <ov/scan/quarrox_connector.hpp>

#include <framework/error.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A system error whose text is the path, ": " and the code's message.
[[noreturn]] void raise_path_error(int error, const std::string& path)
{
    const boost::system::error_code ec(error, boost::system::system_category());
    throw sx_exception_t(ec, path + ": " + ec.message());
}

// Closes the descriptor unless it was handed over.
struct fd_guard_t {
    int fd = -1;
    ~fd_guard_t()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() noexcept { return std::exchange(fd, -1); }
};

} // namespace

ov_quarrox_connector_t::ov_quarrox_connector_t(boost::asio::io_context& io, ask_path_t ask_path, delegate_t* delegate)
    : io_(io), retry_(io, this), ask_path_(std::move(ask_path)), delegate_(delegate)
{
}

ov_quarrox_connector_t::~ov_quarrox_connector_t()
{
    *alive_ = false;
    retry_.cancel();
}

void ov_quarrox_connector_t::get_quarrox()
{
    if (searching_)
        return;
    searching_ = true;
    retry_.schedule_retry();
}

void ov_quarrox_connector_t::get_quarrox_now()
{
    if (request_pending_)
        return;
    retry_.cancel();
    request_pending_ = true;
    std::weak_ptr<bool> alive = alive_;
    ask_path_([this, alive](const boost::system::error_code& ec, const std::string& path) {
        const auto flag = alive.lock();
        if (!flag || !*flag)
            return;
        on_socket_path(ec, path);
    });
}

void ov_quarrox_connector_t::on_attempt_failed() { retry_.on_attempt_failed(); }

void ov_quarrox_connector_t::on_retry() { get_quarrox_now(); }

void ov_quarrox_connector_t::on_socket_path(const boost::system::error_code& ec, const std::string& path)
{
    searching_ = false;
    request_pending_ = false;
    if (ec) {
        retry_.on_attempt_failed();
        delegate_->on_connector_error(std::make_exception_ptr(sx_exception_t(ec, ec.message())));
        return;
    }
    std::shared_ptr<sx_local_stream_socket_t> socket;
    try {
        socket = connect(io_, path);
    } catch (const sx_exception_t&) {
        retry_.on_attempt_failed();
        delegate_->on_connector_error(std::current_exception());
        return;
    }
    retry_.on_attempt_started();
    delegate_->on_quarrox_connector_connected(std::move(socket));
}

std::shared_ptr<sx_local_stream_socket_t> ov_quarrox_connector_t::connect(boost::asio::io_context& io,
                                                                          const std::string& path)
{
    sockaddr_un address{};
    // sun_path keeps room for a terminating zero.
    if (path.size() > sizeof(address.sun_path) - 1)
        raise_path_error(ENAMETOOLONG, path);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(path.size() + 2);

    fd_guard_t fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0)
        raise_path_error(errno, path);
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // An interrupted connect goes on in the background, like one in progress.
        if (errno != EINPROGRESS && errno != EINTR)
            raise_path_error(errno, path);
        pollfd wait{fd.fd, POLLOUT, 0};
        while (::poll(&wait, 1, -1) < 0)
            if (errno != EINTR)
                raise_path_error(errno, path);
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            raise_path_error(errno, path);
        if (error != 0)
            raise_path_error(error, path);
    }
    auto socket = std::make_shared<sx_local_stream_socket_t>(io.get_executor());
    boost::system::error_code ec;
    socket->assign(boost::asio::local::stream_protocol(), fd.fd, ec);
    if (ec)
        raise_path_error(ec.value(), path);
    fd.release();
    return socket;
}
