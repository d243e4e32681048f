/*
 * Finds the daemon's socket and connects to it, with attempts paced by retry_. get_quarrox
 * schedules an attempt and get_quarrox_now starts one at once; both lead to ask_path_, whose
 * answer goes to on_socket_path, then connect, then on_connect_done, which hands the open socket
 * or an error to the delegate. The flags searching_, request_pending_ and connecting_ keep a
 * second attempt from running beside the first. Callbacks hold a weak reference to alive_ and do
 * nothing once the connector is destroyed.
 */
#include <ov/scan/quarrox_connector.hpp>

#include <framework/error.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A system error whose text is the path (an excerpt), ": " and the code's message.
std::exception_ptr path_error(int error, const std::string& path)
{
    const boost::system::error_code ec(error, boost::system::system_category());
    // The daemon's path is cut in the line (a socket path is at most 107 bytes anyway).
    return std::make_exception_ptr(sx_exception_t(ec, runtime::excerpt(path) + ": " + ec.message()));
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

// Callbacks that are still queued check alive_ before they touch this object. Closing the
// connecting socket makes its pending wait finish with an error instead of lingering.
ov_quarrox_connector_t::~ov_quarrox_connector_t()
{
    *alive_ = false;
    retry_.cancel();
    if (connecting_socket_) {
        boost::system::error_code ignored;
        connecting_socket_->close(ignored);
    }
}

void ov_quarrox_connector_t::get_quarrox()
{
    if (searching_ || connecting_)
        return;
    searching_ = true;
    retry_.schedule_retry();
}

void ov_quarrox_connector_t::get_quarrox_now()
{
    if (request_pending_ || connecting_)
        return;
    // A retry that is already scheduled would only ask for the path a second time.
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
    // Both flags are reset before the delegate is called, so the delegate may ask for a new
    // attempt from inside that call.
    searching_ = false;
    request_pending_ = false;
    if (ec) {
        retry_.on_attempt_failed();
        delegate_->on_connector_error(std::make_exception_ptr(sx_exception_t(ec, ec.message())));
        return;
    }
    connecting_ = true;
    std::weak_ptr<bool> alive = alive_;
    // Non-null only while a connect is in progress. connect does not run the callback from inside
    // the call, so on_connect_done cannot reset this member before it is assigned.
    connecting_socket_ =
        connect(io_, path, [this, alive](std::exception_ptr error, std::shared_ptr<sx_local_stream_socket_t> socket) {
            const auto flag = alive.lock();
            if (!flag || !*flag)
                return;
            on_connect_done(error, std::move(socket));
        });
}

void ov_quarrox_connector_t::on_connect_done(std::exception_ptr error, std::shared_ptr<sx_local_stream_socket_t> socket)
{
    connecting_ = false;
    connecting_socket_.reset();
    if (error) {
        retry_.on_attempt_failed();
        delegate_->on_connector_error(error);
        return;
    }
    retry_.on_attempt_started();
    delegate_->on_quarrox_connector_connected(std::move(socket));
}

// Delivers the result through io and not from inside the call, even for failures known at once.
// Returns the socket only while the connect is still in progress, so that the caller can close it
// to give up; otherwise it returns null.
std::shared_ptr<sx_local_stream_socket_t> ov_quarrox_connector_t::connect(boost::asio::io_context& io,
                                                                          const std::string& path, connected_t done)
{
    // Moves done away, so it can be used once; each branch that calls it returns straight after.
    const auto finish = [&io, &done](std::exception_ptr error, std::shared_ptr<sx_local_stream_socket_t> socket) {
        boost::asio::post(io, [done = std::move(done), error, socket = std::move(socket)] { done(error, socket); });
    };

    sockaddr_un address{};
    // sun_path keeps room for a terminating zero.
    if (path.size() > sizeof(address.sun_path) - 1) {
        finish(path_error(ENAMETOOLONG, path), nullptr);
        return nullptr;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The 2 covers sun_family: a 20-byte path gives 22. The terminating zero is not counted.
    const auto length = static_cast<socklen_t>(path.size() + 2);

    // The guard closes the descriptor on the early returns below, until the asio socket has taken
    // it over.
    fd_guard_t fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) {
        finish(path_error(errno, path), nullptr);
        return nullptr;
    }
    // Non-blocking: a local connect completes or fails at once (EAGAIN when the backlog is full).
    const int rc =
        runtime::retry_on_eintr([&] { return ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), length); });
    // errno is saved at once, before later calls can change it.
    const int connect_error = rc == 0 ? 0 : errno;
    if (connect_error != 0 && connect_error != EINPROGRESS) {
        finish(path_error(connect_error, path), nullptr);
        return nullptr;
    }
    auto socket = std::make_shared<sx_local_stream_socket_t>(io.get_executor());
    boost::system::error_code ec;
    socket->assign(boost::asio::local::stream_protocol(), fd.fd, ec);
    if (ec) {
        finish(path_error(ec.value(), path), nullptr);
        return nullptr;
    }
    // The asio socket owns the descriptor now; without the release it would be closed twice. Had
    // assign failed, the guard would still have closed it.
    fd.release();
    if (connect_error == 0) {
        finish(nullptr, socket);
        return nullptr;
    }
    // Still in progress: the result comes when the socket becomes writable.
    socket->async_wait(boost::asio::socket_base::wait_write,
                       [socket, path, done = std::move(done)](const boost::system::error_code& waited) {
                           int error = waited.value();
                           // Writable only means that the attempt is over. SO_ERROR tells how it
                           // ended, with 0 for connected; when the wait itself failed, its own
                           // error is used instead.
                           if (!waited) {
                               socklen_t size = sizeof error;
                               if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                                   error = errno;
                           }
                           if (error != 0) {
                               boost::system::error_code ignored;
                               socket->close(ignored);
                               done(path_error(error, path), nullptr);
                               return;
                           }
                           done(nullptr, socket);
                       });
    return socket;
}
