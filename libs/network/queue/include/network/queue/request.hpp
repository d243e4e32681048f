// Requests and request queues: the carriers of every byte that the network
// library sends or receives.
//
// A request is a small polymorphic buffer object (request_kinds.hpp has the
// kinds) built in one block of storage from the request pools
// (request_pools.hpp).  Requests are made only by factories, each of which
// returns a new queue holding just the new request; from then on the request
// lives in exactly one queue at a time and ends only when a queue releases it
// (clear, the destructor or a move assignment).  Nothing deletes a request.
//
// A request may carry a completion callback.  It runs exactly once, when the
// request is released, and is told whether the request's bytes were handed on
// (mark_sent) before that.
//
// Threads: requests and queues have no locks; a queue and its requests are
// used by one thread at a time (the connection's strand).  Callbacks run on
// the thread that releases the request.  The storage pools behind the
// factories are shared by all threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace network {

namespace queue {
class request;
// The completion callback: called with true when the request was marked sent.
using callback_t = std::function<void(bool)>;
} // namespace queue

// A singly linked chain of requests {head, tail}; owns its requests.  Moved,
// never copied.
class request_queue {
public:
    // The link part of every request: its place in a queue and the block it
    // was built in.  Only the queue code and the factories touch these.
    class request {
    public:
        request(const request&) = delete;
        request& operator=(const request&) = delete;

        // The next request of the same queue; null for the last one.
        request* next_ = nullptr;
        // The block that the object was built in (the object's own address);
        // handed back to the pools when the request is released.
        void* storage_ = nullptr;

    protected:
        request() noexcept : storage_(this) {}
        virtual ~request() = default;
    };

    request_queue() noexcept = default;
    request_queue(request_queue&& other) noexcept
        : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr))
    {
    }
    // Nothing for the queue itself; else releases this queue's requests
    // (their callbacks run) and takes over the other's, leaving it empty.
    request_queue& operator=(request_queue&& other) noexcept;
    request_queue(const request_queue&) = delete;
    request_queue& operator=(const request_queue&) = delete;
    ~request_queue() { clear(); }

    // A queue holding just r (factories only; r must be in no queue).
    static request_queue adopt(queue::request* r) noexcept;

    bool empty() const noexcept { return head_ == nullptr && tail_ == nullptr; }
    // The first request, null when the queue is empty.
    queue::request* front() const noexcept;
    // The last request.  Raises BUG_exception "assertion failed: !queue_.empty()"
    // on an empty queue.
    queue::request& back() const;

    // Splices the other queue's requests behind this queue's last one; the
    // other queue becomes empty.
    void append(request_queue&& other) noexcept;
    // Splices the other queue's requests in front of this queue's first one;
    // the other queue becomes empty.
    void prepend(request_queue&& other) noexcept;
    // The first request alone in a new queue (an empty queue gives an empty one).
    request_queue pop_front() noexcept;
    // The used bytes of all requests (walks the whole queue).
    std::uint64_t size() const noexcept;
    // Releases every request, head to tail: their callbacks run in queue order.
    // A callback must not touch the queue being cleared.
    void clear() noexcept;
    // A new queue with one empty request per request of this queue that has a
    // callback, each taking that callback over; this queue keeps its requests
    // and bytes.  A failure to make a request passes on (the result made so
    // far is released, the callbacks taken into it run with false).
    request_queue take_callbacks();
    // Replaces the text by the used bytes of every request, in order.
    void copy_to(std::string& text) const;

private:
    request* head_ = nullptr;
    request* tail_ = nullptr;
};

using sh_request_queue = std::shared_ptr<request_queue>;

namespace impl {
void release_request(queue::request* r) noexcept;
}

namespace queue {

// The base of every request kind: the completion callback and the sent flag.
class request : public request_queue::request {
public:
    using const_view = std::pair<const char*, std::size_t>;
    using mutable_view = std::pair<char*, std::size_t>;

    // The used bytes (pointer to the first one, count).
    virtual const_view data() const = 0;
    // The same, writable; the constant kinds raise BUG_exception instead.
    virtual mutable_view data() = 0;

    const_view view() const { return data(); }
    std::size_t length() const { return data().second; }
    char* mutable_data() { return data().first; }

    // Marks the bytes as handed on: the callback will be told true.
    void mark_sent();
    bool sent() const noexcept { return sent_; }
    bool has_callback() const noexcept { return static_cast<bool>(callback_); }
    // Replaces the callback (the old one is destroyed without being called).
    void set_callback(const callback_t& callback);
    void set_callback(callback_t&& callback);
    // Moves the other request's callback into this one.
    void take_callback(request& other);

    // Reserved-size requests only (impl::request_with_reserved_size; made by
    // impl::request_alloc).  commit marks n more bytes, written just behind the
    // used ones, as used; consume drops n bytes from the front.  Neither checks
    // the room: the caller reserved enough.
    request& commit(std::size_t n) noexcept;
    void consume(std::size_t n) noexcept;

protected:
    explicit request(const callback_t& callback) : callback_(callback) {}
    explicit request(callback_t&& callback) noexcept : callback_(std::move(callback)) {}
    ~request() override = default;

    // The class name of the trace lines: the type information's name of the
    // dynamic class, a leading '*' dropped.
    const char* class_name() const noexcept;

private:
    friend void impl::release_request(request* r) noexcept;

    callback_t callback_;
    bool sent_ = false;
};

} // namespace queue

namespace impl {

// A request with room for a fixed number of bytes inside its own storage: the
// library's writable buffer, into which callers format text directly.
//
// Filling it: take the queue's back(), write at mutable_data() + length() and
// commit the count written.  For a prefix whose length is known only at the
// end, commit a worst-case prefix first, write the rest behind it, then
// consume the unneeded front and write the prefix at the new start.
class request_with_reserved_size final : public queue::request {
public:
    // The bytes of storage that a request with room bytes takes.
    static constexpr std::size_t storage_bytes(std::size_t room) noexcept;

    request_with_reserved_size(std::size_t room, const queue::callback_t& callback);
    request_with_reserved_size(std::size_t room, queue::callback_t&& callback) noexcept;

    const_view data() const override { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
    mutable_view data() override { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
    std::size_t capacity() const noexcept { return size_; }

private:
    friend class queue::request;
    ~request_with_reserved_size() override;
    void trace_ctor(const char* form) const;

    std::uint64_t size_;
    char* begin_;
    char* end_;
    char area_[1]; // the first of size_ bytes that follow inside the block
};

constexpr std::size_t request_with_reserved_size::storage_bytes(std::size_t room) noexcept
{
    return sizeof(request_with_reserved_size) - 1 + room;
}

// A new queue holding one reserved-size request with room bytes and the
// callback.  Allocation failures pass on.
request_queue request_alloc(std::size_t room, const queue::callback_t& callback);
request_queue request_alloc(std::size_t room, queue::callback_t&& callback = {});

// Ends a request: calls its callback with the sent flag (a failure of the
// callback is logged on "Network" and the release goes on), destroys it and
// gives its storage back.
void release_request(queue::request* r) noexcept;

// The trace switch of requests (ZLVSRD_NETWORK_REQUEST_DEBUG), copied at
// start-up; and the writer of their trace lines ("Request/Debug", level 2).
extern bool request_trace_enabled;
void request_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace impl
} // namespace network
