#pragma once
// Finds the file-check daemon and opens a Unix stream socket to it: asks the configuration
// daemon for the socket path (GET_QUARROX_REQUEST), connects, and hands the socket to its
// delegate. Repeated searches are paced by the retry scheduler.
//
// Event-loop thread only; the connect itself is synchronous (a local connect).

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

    // Searches after the retry delay (unless a search is already under way).
    void get_quarrox();
    // Searches now (unless a request for the socket path is already out).
    void get_quarrox_now();
    // A connection made by this connector broke.
    void on_attempt_failed();

    // The connected socket of a path, or a system error whose text is the path, ": " and the
    // error's message (ENAMETOOLONG for a path of more than 107 bytes, before any socket).
    static std::shared_ptr<sx_local_stream_socket_t> connect(boost::asio::io_context& io, const std::string& path);

    bool searching() const noexcept { return searching_; }
    bool request_pending() const noexcept { return request_pending_; }

private:
    void on_retry() override;
    void on_socket_path(const boost::system::error_code& ec, const std::string& path);

    boost::asio::io_context& io_;
    ov::utils::retry_scheduler_t retry_;
    ask_path_t ask_path_;
    delegate_t* delegate_;
    bool searching_ = false;
    bool request_pending_ = false;
    // The answer to a request comes through the daemon link; it is dropped once the connector
    // is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
