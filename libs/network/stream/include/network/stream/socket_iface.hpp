// What a data socket needs of one connected stream descriptor
// (socket_iface), and what a listening socket needs of one listening
// descriptor (acceptor_iface).  Each has one implementation over a TCP and
// one over a Unix-domain socket of the event loop (socket_impl.hpp); the
// sockets above hold the interface by shared pointer and never see which.
//
// Threads: the operations of a socket_iface run on the strand of its data
// socket, those of an acceptor_iface on the executor of its listening
// socket; completions run on the executor the implementation was made with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "network/ip/interfaces.hpp"
#include "network/ip/sockaddr.hpp"
#include "runtime/log/logging.hpp"

namespace network::tls {
class context;
} // namespace network::tls

namespace network::stream {

class plain_socket;

// One completion function shared by reference count: the data socket makes
// it once and every asynchronous operation it starts holds one reference
// (through a `completion_ref`) until the operation is over.
template <class... Args> class shared_completion {
public:
    explicit shared_completion(std::function<void(Args...)> function) : function_(std::move(function)) {}
    shared_completion(const shared_completion&) = delete;
    shared_completion& operator=(const shared_completion&) = delete;

    void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Whoever drops the count to zero destroys the holder.
    void release() noexcept
    {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    bool has_function() const noexcept { return static_cast<bool>(function_); }
    void operator()(Args... args) const { function_(args...); }

    // Made with one reference, owned by the caller.
    static shared_completion* make(std::function<void(Args...)> function)
    {
        return new shared_completion(std::move(function));
    }

private:
    ~shared_completion() = default;

    std::function<void(Args...)> function_;
    std::atomic<std::uint64_t> refs_{1};
};

// One counted reference to a shared completion; the form asynchronous
// operations take and keep.
template <class... Args> class completion_ref {
public:
    completion_ref() noexcept = default;
    explicit completion_ref(shared_completion<Args...>* target, bool adopt = false) noexcept : target_(target)
    {
        if (target_ && !adopt)
            target_->add_ref();
    }
    completion_ref(const completion_ref& other) noexcept : completion_ref(other.target_) {}
    completion_ref(completion_ref&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
    completion_ref& operator=(completion_ref other) noexcept
    {
        std::swap(target_, other.target_);
        return *this;
    }
    ~completion_ref()
    {
        if (target_)
            target_->release();
    }

    explicit operator bool() const noexcept { return target_ != nullptr; }
    bool has_function() const noexcept { return target_ && target_->has_function(); }
    void operator()(Args... args) const
    {
        if (target_)
            (*target_)(args...);
    }

private:
    shared_completion<Args...>* target_ = nullptr;
};

using wait_completion = completion_ref<const boost::system::error_code&>;
using send_completion = completion_ref<const boost::system::error_code&, std::size_t>;
using read_completion = completion_ref<const boost::system::error_code&, std::size_t>;

// One entry of a gathered write: bytes that a block owns.
struct sending_buf {
    const char* data;
    std::uint64_t length;
    std::shared_ptr<void> owner;
};
// The buffer sequence one write takes, in order.
class sending_bufs_seq : public std::vector<sending_buf> {
public:
    // The entries as the event loop's buffer sequence (at most `limit`).
    std::vector<boost::asio::const_buffer> buffers(std::size_t limit) const;
};

class socket_iface {
public:
    explicit socket_iface(runtime::logging::subsystem_id_t subsystem);
    socket_iface(const socket_iface&) = delete;
    socket_iface& operator=(const socket_iface&) = delete;
    virtual ~socket_iface();

    // Reads the peer and the own address into the caches; a failed query
    // empties that cache.
    virtual void update_endpoints() = 0;
    // Opens the descriptor (TCP: the target's family); already_open when open.
    virtual void open(boost::system::error_code& ec) = 0;
    // Closes the descriptor; closing a closed one succeeds.
    virtual void close(boost::system::error_code& ec) = 0;
    // shutdown(2): 0 receive, 1 send, 2 both.
    virtual void shutdown(int how, boost::system::error_code& ec) = 0;
    // Completes every pending operation with operation_aborted.
    virtual void cancel() = 0;
    // Opens when closed (a failure is posted to the handler), then connects
    // to the target endpoint.
    virtual void async_connect(std::function<void(const boost::system::error_code&)> handler) = 0;
    // Waits until the descriptor is readable, without reading.
    virtual void async_wait_for_data(const wait_completion& handler) = 0;
    // One gathered write of the sequence; the handler gets the byte count.
    virtual void async_send(const sending_bufs_seq& buffers, const send_completion& handler) = 0;
    // One gathered write of the sequence now, without waiting: the byte count written, or
    // would_block when the socket takes nothing now (or cannot be written without waiting).
    virtual std::size_t write_some(const sending_bufs_seq& buffers, boost::system::error_code& ec) = 0;
    // A receive into the buffer, made at once and waited for only while nothing is there; the
    // handler gets the byte count (eof at end of stream). `owner` keeps the buffer until then.
    virtual void async_read_some(char* buffer, std::size_t size, std::shared_ptr<void> owner,
                                 const read_completion& handler) = 0;
    // A receive into the buffer: eof at end of stream, would_block after
    // set_non_blocking when nothing is there.
    virtual std::size_t read_some(void* buffer, std::size_t size, boost::system::error_code& ec) = 0;
    // Readable bytes now (FIONREAD; ENOTTY reported as not_socket).
    virtual std::size_t available(boost::system::error_code& ec) = 0;

    // Option setters: failures are logged with the name, never raised.  The
    // TCP-only ones do nothing on a Unix-domain socket.
    virtual void set_non_blocking(const std::string& name) = 0;
    virtual void set_linger(const std::string& name, int on, int seconds) = 0;
    virtual void set_syn_count(const std::string& name, int count) = 0;
    virtual void set_ttl(const std::string& name, int ttl) = 0;
    virtual void set_no_delay(const std::string& name, bool on) = 0;

    // "tcp://" / "ssl://" or "unx://" / "ussl://".
    virtual std::string_view spec_prefix(bool tls) const = 0;
    // Text of the cached local or remote endpoint.
    virtual std::string endpoint_text(bool local, bool with_proto, bool with_name, bool with_port) const = 0;
    // MAC of the interface carrying the own address (TCP); empty for Unix.
    // boost::system::system_error "local_endpoint" when the address cannot be read.
    virtual std::string local_mac_address(const network::utils::interface_list& interfaces) const = 0;
    // Live text of the peer.
    virtual std::string remote_endpoint_text(bool with_name) const = 0;
    virtual std::shared_ptr<sockaddr_t> remote_address() const = 0;
    // The endpoint the implementation was made for.
    virtual std::string target_text() const = 0;

    runtime::logging::subsystem_id_t log_subsystem() const noexcept { return subsystem_; }

private:
    const runtime::logging::subsystem_id_t subsystem_;
};

class acceptor_iface {
public:
    explicit acceptor_iface(runtime::logging::subsystem_id_t subsystem);
    acceptor_iface(const acceptor_iface&) = delete;
    acceptor_iface& operator=(const acceptor_iface&) = delete;
    virtual ~acceptor_iface();

    virtual void open(boost::system::error_code& ec) = 0;
    virtual void close(boost::system::error_code& ec) = 0;
    virtual void cancel() = 0;
    virtual void set_reuse_address(boost::system::error_code& ec) = 0;
    virtual void bind(boost::system::error_code& ec) = 0;
    virtual void listen(int backlog, boost::system::error_code& ec) = 0;
    // Accepts the next connection into the peer's (closed) descriptor; the
    // operation keeps the peer alive until it completes.
    virtual void async_accept(const std::shared_ptr<plain_socket>& peer,
                              std::function<void(const boost::system::error_code&)> handler) = 0;
    // TCP: the bound address and port (the configured ones for a wildcard);
    // Unix: the bound path.
    virtual std::string listen_text() const = 0;
    // TCP: "tcp://", the looked-up name and the port; Unix: the bound path.
    virtual std::string local_endpoint_text() const = 0;
    // The bound endpoint once bound, else the configured one.
    virtual std::string endpoint_text() const = 0;
    // Unix: removes the bound socket file (stale-socket rules); TCP: nothing.
    virtual void remove_socket_file() = 0;
    // The closed data socket the next accept fills.
    virtual std::shared_ptr<plain_socket> make_peer_socket(const boost::asio::any_io_executor& executor,
                                                           const std::shared_ptr<tls::context>& context,
                                                           bool ssl_enabled, runtime::logging::subsystem_id_t subsystem,
                                                           bool no_peer_name_lookup, std::uint64_t max_read,
                                                           std::uint64_t max_send_chunk) = 0;

    runtime::logging::subsystem_id_t log_subsystem() const noexcept { return subsystem_; }

private:
    const runtime::logging::subsystem_id_t subsystem_;
};

// The line of a failed asynchronous operation ("read", "accept connection"),
// chosen by the error value alone; nothing unless the subsystem logs at
// that level.
void log_operation_result(runtime::logging::subsystem_id_t subsystem, runtime::logging::level_t level,
                          std::string_view operation, const std::string& name, const boost::system::error_code& ec);

// Runs the completion later on the executor with the error, never inside
// the call that failed.
void post_error(const boost::asio::any_io_executor& executor,
                std::function<void(const boost::system::error_code&)> handler, const boost::system::error_code& ec);

} // namespace network::stream
