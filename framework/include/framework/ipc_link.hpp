#pragma once
// Framing of the local protobuf links: each message travels as a 4-byte length in host byte
// order followed by the serialised message. The link reads frames one after the other and
// queues outgoing ones; everything runs on the event-loop thread.

#include <framework/error.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/system_error.hpp>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

// A growable byte buffer that keeps its storage when emptied.
class sx_ipc_buffer_t {
public:
    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

    // Grows to the larger of one and a half times the capacity and the size needed, keeping
    // the bytes held.
    void reserve(std::size_t needed)
    {
        if (needed <= capacity_)
            return;
        const std::size_t grown = std::max(capacity_ + capacity_ / 2, needed);
        std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[grown]);
        if (size_ != 0)
            std::memcpy(fresh.get(), data_.get(), size_);
        data_ = std::move(fresh);
        capacity_ = grown;
    }

    void resize(std::size_t n)
    {
        reserve(n);
        size_ = n;
    }

    // Extends the buffer by n bytes and returns where they begin.
    std::uint8_t* append(std::size_t n)
    {
        reserve(size_ + n);
        std::uint8_t* at = data_.get() + size_;
        size_ += n;
        return at;
    }

    void clear() noexcept { size_ = 0; }

    // Empties the buffer and gives its storage back.
    void release() noexcept
    {
        data_.reset();
        size_ = 0;
        capacity_ = 0;
    }

    void swap(sx_ipc_buffer_t& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

template <class Socket> struct basic_socket_traits {
    static auto native_handle(Socket& socket) { return socket.native_handle(); }
};

template <class Socket, class SocketTraits = basic_socket_traits<Socket>>
class sx_basic_ipc_link_t : private boost::noncopyable {
public:
    using socket_type = Socket;
    using socket_ptr = std::shared_ptr<Socket>;

    static constexpr std::uint64_t default_max_message_size = 67108864; // 64 MiB
    // The input buffer is reused between messages up to this size; a larger one is given back
    // once its message is handled, so that one large frame does not stay in memory for good.
    static constexpr std::size_t kept_input_capacity = 1048576; // 1 MiB
    // The same for the output buffers: once a write of more is done its storage is given back.
    static constexpr std::size_t kept_output_capacity = 1048576; // 1 MiB
    // What one read asks the socket for at least, so that small frames come several at a time.
    static constexpr std::size_t read_chunk = 65536;

    virtual ~sx_basic_ipc_link_t() = default;

    // True when the socket exists and its descriptor is valid.
    bool is_open() const { return socket_ && SocketTraits::native_handle(*socket_) != -1; }

    // Starts the read cycle; called once after the socket is assigned or connected.
    void start_read()
    {
        input_.clear();
        handed_ = 0;
        read_more(4);
    }

    // Frames the message and queues it; a size of 0 or above the maximum is refused here with
    // EC_BAD_MESSAGE_SIZE, since the receiving side would refuse the frame and drop the link.
    void async_send_message(const google::protobuf::Message& message)
    {
        const std::size_t size = message.ByteSizeLong();
        if (size == 0 || size > max_message_size_)
            throw boost::system::system_error(sx_make_error_code(zl::EC_BAD_MESSAGE_SIZE), "async_send_message");
        const std::uint32_t length = static_cast<std::uint32_t>(size);
        std::uint8_t* at = pending_.append(4 + size);
        std::memcpy(at, &length, 4);
        message.SerializeWithCachedSizesToArray(at + 4);
        start_write();
    }

    // True when the next message is here whole, in the bytes read and not yet handed on with
    // those the socket holds behind them; a frame still arriving may take long to complete.
    // Meant for on_message, to see whether another message follows right away.
    bool next_frame_here() const
    {
        if (!is_open())
            return false;
        const int fd = SocketTraits::native_handle(*socket_);
        const std::size_t held = input_.size() - handed_;
        std::uint8_t header[4];
        if (held >= 4)
            std::memcpy(header, input_.data() + handed_, 4);
        else {
            if (held != 0)
                std::memcpy(header, input_.data() + handed_, held);
            const std::size_t want = 4 - held;
            if (::recv(fd, header + held, want, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(want))
                return false;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, header, 4);
        if (length == 0 || length > max_input_size())
            return false;
        if (held >= 4 + static_cast<std::size_t>(length))
            return true;
        int available = 0;
        if (::ioctl(fd, FIONREAD, &available) != 0 || available < 0)
            return false;
        return held + static_cast<std::size_t>(available) >= 4 + static_cast<std::size_t>(length);
    }

    // Bytes queued for the peer and not yet written.
    std::size_t unsent_size() const noexcept { return pending_.size() + inflight_.size(); }

    // Back-pressure. Once the message being handled returns, no further frame is handed on and
    // nothing more is read until resume_reading; the frames already read wait in the input
    // buffer, the rest in the socket. While reading waits the link keeps itself alive: an owner
    // that closes the socket then calls resume_reading to let it go.
    void hold_reading() noexcept { hold_ = true; }
    // Hands on the frames waiting and reads on, later from the event loop (never inside the
    // caller). A link whose socket was closed meanwhile only lets itself go.
    void resume_reading()
    {
        hold_ = false;
        if (!parked_)
            return;
        auto self = std::move(parked_);
        boost::asio::post(socket_->get_executor(), [this, self] {
            if (!is_open())
                return;
            if (hold_)
                parked_ = self;
            else
                hand_on();
        });
    }
    bool reading_held() const noexcept { return hold_; }

    socket_ptr& socket() noexcept { return socket_; }
    // The storage the input buffer holds between messages, and the output buffers.
    std::size_t input_capacity() const noexcept { return input_.capacity(); }
    std::size_t output_capacity() const noexcept { return pending_.capacity() + inflight_.capacity(); }
    std::uint64_t max_message_size() const noexcept { return max_message_size_; }
    void set_max_message_size(std::uint64_t size) noexcept { max_message_size_ = size; }
    // The largest frame accepted from the peer: the smaller of the maximum message size and the
    // link's own input limit, which each user sets to what its peer's messages need.
    std::uint64_t max_input_size() const noexcept { return std::min(max_message_size_, max_input_size_); }
    void set_max_input_size(std::uint64_t size) noexcept { max_input_size_ = size; }

protected:
    sx_basic_ipc_link_t() = default;

    // One received message, as a stream over its bytes in one block.
    virtual void on_message(google::protobuf::io::ZeroCopyInputStream& input) = 0;
    // Read and write errors other than cancellation, end of file included.
    virtual void on_error(const boost::system::error_code& ec) = 0;
    // Keeps the object alive while an asynchronous operation runs.
    virtual std::shared_ptr<sx_basic_ipc_link_t> shared_self() = 0;
    virtual void before_write() {}
    virtual void after_write() {}
    virtual void on_drained() {}

private:
    void start_write()
    {
        if (!inflight_.empty())
            return;
        if (!pending_.empty()) {
            if (!socket_)
                return;
            pending_.swap(inflight_);
            before_write();
            auto self = shared_self();
            boost::asio::async_write(
                *socket_, boost::asio::buffer(inflight_.data(), inflight_.size()),
                [this, self](const boost::system::error_code& ec, std::size_t) { handle_write(ec); });
            return;
        }
        on_drained();
    }

    void handle_write(const boost::system::error_code& ec)
    {
        if (!is_open())
            return;
        if (ec) {
            report(ec);
            return;
        }
        if (inflight_.capacity() > kept_output_capacity)
            inflight_.release();
        else
            inflight_.clear();
        after_write();
        start_write();
    }

    // Reads what the socket holds, at least up to `needed` bytes held in all.
    void read_more(std::size_t needed)
    {
        input_.reserve(std::max(needed, read_chunk));
        const std::size_t held = input_.size();
        auto self = shared_self();
        socket_->async_read_some(
            boost::asio::buffer(input_.data() + held, input_.capacity() - held),
            [this, self](const boost::system::error_code& ec, std::size_t n) { handle_read(ec, n); });
    }

    void handle_read(const boost::system::error_code& ec, std::size_t n)
    {
        if (!is_open())
            return;
        if (ec) {
            report(ec);
            return;
        }
        input_.resize(input_.size() + n);
        hand_on();
    }

    // Hands on every whole frame held, then reads on, unless reading is held.
    void hand_on()
    {
        std::size_t at = 0;
        std::size_t needed = 4;
        while (!hold_ && input_.size() - at >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, input_.data() + at, 4);
            if (length == 0 || length > max_input_size()) {
                report(sx_make_error_code(zl::EC_BAD_MESSAGE_SIZE));
                return;
            }
            if (input_.size() - at - 4 < length) {
                needed = 4 + length;
                break;
            }
            handed_ = at + 4 + length;
            {
                google::protobuf::io::ArrayInputStream input(input_.data() + at + 4, static_cast<int>(length));
                on_message(input);
            }
            at = handed_;
            if (!is_open())
                return;
        }
        handed_ = 0;
        const std::size_t rest = input_.size() - at;
        if (rest == 0 && input_.capacity() > kept_input_capacity)
            input_.release();
        else if (at != 0) {
            std::memmove(input_.data(), input_.data() + at, rest);
            input_.resize(rest);
        }
        if (hold_)
            parked_ = shared_self();
        else
            read_more(needed);
    }

    void report(const boost::system::error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted)
            return;
        on_error(ec);
    }

    std::uint64_t max_message_size_ = default_max_message_size;
    std::uint64_t max_input_size_ = default_max_message_size;
    socket_ptr socket_;
    sx_ipc_buffer_t input_;
    std::size_t handed_ = 0; // bytes at the start of the input already handed on
    sx_ipc_buffer_t pending_;
    sx_ipc_buffer_t inflight_;
    bool hold_ = false;
    std::shared_ptr<sx_basic_ipc_link_t> parked_; // set while reading waits for resume_reading
};

// The local stream socket of the event loop, and the link over it.
using sx_local_stream_socket_t =
    boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, boost::asio::any_io_executor>;
using sx_ipc_link_t = sx_basic_ipc_link_t<sx_local_stream_socket_t, basic_socket_traits<sx_local_stream_socket_t>>;
