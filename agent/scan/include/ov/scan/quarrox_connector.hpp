#pragma once
// Finds the file-check daemon and opens a Unix stream socket to it: asks the configuration
// daemon for the socket path (GET_QUARROX_REQUEST), connects, and hands the socket to its
// delegate. Repeated searches are paced by the retry scheduler.
//
// Event-loop thread only. The connect never blocks the loop: the socket is non-blocking, and a
// daemon that cannot take the connection at once (its listen backlog full) fails the attempt,
// which the owner retries after the retry delay.

#include <ov/utils/retry_scheduler.hpp>

#include <framework/ipc_link.hpp>

#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>

class ov_quarrox_connector_t : public ov::utils::retry_scheduler_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_quarrox_connector_connected(std::shared_ptr<sx_local_stream_socket_t> socket) = 0;
        virtual void on_connector_error(std::exception_ptr error) = 0;
    };

    // The answer to a socket path request: the error, or the path.
    using path_answer_t = std::function<void(const boost::system::error_code&, const std::string&)>;
    // Sends GET_QUARROX_REQUEST to the configuration daemon; the answer comes later, once.
    using ask_path_t = std::function<void(path_answer_t answer)>;

    // The delegate must outlive the connector.
    ov_quarrox_connector_t(boost::asio::io_context& io, ask_path_t ask_path, delegate_t* delegate);
    ~ov_quarrox_connector_t() override;

    ov_quarrox_connector_t(const ov_quarrox_connector_t&) = delete;
    ov_quarrox_connector_t& operator=(const ov_quarrox_connector_t&) = delete;

    // Searches after the retry delay (unless a search or a connect is already under way).
    void get_quarrox();
    // Searches now (unless a request for the socket path is already out or a connect is under
    // way).
    void get_quarrox_now();
    // A connection made by this connector broke.
    void on_attempt_failed();

    // The connected socket, or the failure: a system error whose text is the path, ": " and the
    // error's message.
    using connected_t = std::function<void(std::exception_ptr error, std::shared_ptr<sx_local_stream_socket_t>)>;
    // Connects a non-blocking Unix stream socket to the path; `done` runs on the event loop, never
    // inside this call. Fails with ENAMETOOLONG for a path of more than 107 bytes (before any
    // socket) and with EAGAIN when the daemon's listen backlog is full. Returns the socket while
    // its connect is under way (closing it ends the attempt), else none.
    static std::shared_ptr<sx_local_stream_socket_t> connect(boost::asio::io_context& io, const std::string& path,
                                                             connected_t done);

    bool searching() const noexcept { return searching_; }
    bool request_pending() const noexcept { return request_pending_; }
    // A connect to the path the configuration daemon gave is under way.
    bool connecting() const noexcept { return connecting_; }

private:
    void on_retry() override;
    void on_socket_path(const boost::system::error_code& ec, const std::string& path);
    void on_connect_done(std::exception_ptr error, std::shared_ptr<sx_local_stream_socket_t> socket);

    boost::asio::io_context& io_;
    ov::utils::retry_scheduler_t retry_;
    ask_path_t ask_path_;
    delegate_t* delegate_;
    bool searching_ = false;
    bool request_pending_ = false;
    bool connecting_ = false;
    // The socket of the connect under way, closed when the connector goes.
    std::shared_ptr<sx_local_stream_socket_t> connecting_socket_;
    // The answer to a request comes through the daemon link; it is dropped once the connector
    // is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
