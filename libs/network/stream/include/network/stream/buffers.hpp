// The kinds of data buffers: one string, one given block, a received input
// block, a request queue (with or without a completion function), and the
// markers that carry no bytes.  Made by the makers of data_buffer.hpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "network/queue/request.hpp"
#include "network/stream/data_buffer.hpp"

namespace network::stream {

class string_buffer final : public data_buffer {
public:
    string_buffer(std::string&& text);
    string_buffer(runtime::lstr_t text);
    ~string_buffer() override;

    shared_block next() override;
    void seek_start() override;
    std::uint64_t size() const override { return text_->size(); }
    bool is_signal() const override { return false; }
    std::string& content(std::string& out, std::uint64_t max) const override;

    // A block that keeps the string alive.
    class string_data_data_block : public basic_block {
    public:
        explicit string_data_data_block(std::shared_ptr<std::string> text)
            : basic_block(text->data(), text->size()), text_(std::move(text))
        {
        }

    private:
        std::shared_ptr<std::string> text_;
    };

private:
    std::shared_ptr<std::string> text_;
    bool taken_ = false;
};

class data_block_buffer final : public data_buffer {
public:
    explicit data_block_buffer(shared_block&& block);
    ~data_block_buffer() override;

    shared_block next() override;
    void seek_start() override;
    std::uint64_t size() const override { return block_ ? block_->len : 0; }
    bool is_signal() const override { return false; }
    std::string& content(std::string& out, std::uint64_t max) const override;

private:
    shared_block block_;
    bool taken_ = false;
};

class shbuffer_buffer final : public data_buffer {
public:
    explicit shbuffer_buffer(std::shared_ptr<ip::detail::buffer_base> input);
    ~shbuffer_buffer() override;

    shared_block next() override;
    void seek_start() override;
    std::uint64_t size() const override;
    bool is_signal() const override { return false; }
    std::string& content(std::string& out, std::uint64_t max) const override;

private:
    std::shared_ptr<ip::detail::buffer_base> input_;
    bool taken_ = false;
};

// Hands out the bytes of each request in turn, marking it sent; requests
// without bytes are marked and skipped.  Releasing the buffer releases the
// queue, so each request's callback learns whether its bytes were taken.
class request_buffer_base : public virtual data_buffer {
public:
    explicit request_buffer_base(request_queue&& queue);
    ~request_buffer_base() override;

    shared_block next() override;
    void seek_start() override;
    std::uint64_t size() const override { return queue_.size(); }
    bool is_signal() const override { return false; }
    std::string& content(std::string& out, std::uint64_t max) const override;

protected:
    request_queue queue_;
    queue::request* current_;
};

class request_buffer final : public request_buffer_base {
public:
    using request_buffer_base::request_buffer_base;
};

// Carries no bytes: the first `next` runs the function, every `next` gives
// an empty block.
class signal_buffer_base : public virtual data_buffer {
public:
    explicit signal_buffer_base(std::function<void()> signal);
    ~signal_buffer_base() override;

    shared_block next() override;
    void seek_start() override;
    std::uint64_t size() const override { return 0; }
    bool is_signal() const override { return true; }
    std::string& content(std::string& out, std::uint64_t) const override { return out; }

protected:
    std::function<void()> signal_;
    bool fired_ = false;
};

class signal_buffer final : public signal_buffer_base {
public:
    using signal_buffer_base::signal_buffer_base;
};

// A request buffer whose function runs when its last block has been taken
// (not written).  It is data, not a signal, to the send queue.
class request_buffer_and_callback final : public request_buffer_base, public signal_buffer_base {
public:
    request_buffer_and_callback(request_queue&& queue, std::function<void()> done);
    ~request_buffer_and_callback() override;

    shared_block next() override;
    void seek_start() override;
    std::uint64_t size() const override { return request_buffer_base::size(); }
    bool is_signal() const override { return false; }
    std::string& content(std::string& out, std::uint64_t max) const override
    {
        return request_buffer_base::content(out, max);
    }
};

// Sets its event when it is destroyed, reached by the stream or not: the
// data socket's flush waits for it.
class signal_event_on_destroy_buffer final : public data_buffer {
public:
    explicit signal_event_on_destroy_buffer(std::shared_ptr<runtime::event_t> event);
    ~signal_event_on_destroy_buffer() override;

    shared_block next() override;
    void seek_start() override;
    std::uint64_t size() const override { return 0; }
    bool is_signal() const override { return true; }
    std::string& content(std::string& out, std::uint64_t) const override { return out; }

private:
    std::shared_ptr<runtime::event_t> event_;
};

} // namespace network::stream
