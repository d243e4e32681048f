// The request queue: splicing, measuring and releasing chains of requests.
#include <string>

#include "network/queue/request.hpp"
#include "runtime/log/exceptions.hpp"

namespace network {

namespace {

// The links are kept as the base type, so each walk casts back. This holds because the chains are
// built from queue::request objects.
queue::request* as_request(request_queue::request* link) noexcept { return static_cast<queue::request*>(link); }

} // namespace

// The requests held so far are released first, which runs their callbacks before the other chain
// is taken over.
request_queue& request_queue::operator=(request_queue&& other) noexcept
{
    if (this != &other) {
        clear();
        head_ = std::exchange(other.head_, nullptr);
        tail_ = std::exchange(other.tail_, nullptr);
    }
    return *this;
}

// The queue becomes the owner of the request. Its link is overwritten, so the request must not be
// part of another chain.
request_queue request_queue::adopt(queue::request* r) noexcept
{
    request_queue q;
    r->next_ = nullptr;
    q.head_ = r;
    q.tail_ = r;
    return q;
}

queue::request* request_queue::front() const noexcept { return as_request(head_); }

queue::request& request_queue::back() const
{
    if (empty())
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "!queue_.empty()");
    return *as_request(tail_);
}

// The chain is spliced by its end pointers, so the cost does not depend on its length and no
// request moves in memory. The other queue ends up empty.
void request_queue::append(request_queue&& other) noexcept
{
    // Appending a queue to itself would link its tail to its own head and then drop both pointers.
    if (other.empty() || &other == this)
        return;
    if (empty()) {
        head_ = other.head_;
    } else {
        tail_->next_ = other.head_;
    }
    tail_ = other.tail_;
    other.head_ = nullptr;
    other.tail_ = nullptr;
}

void request_queue::prepend(request_queue&& other) noexcept
{
    if (other.empty() || &other == this)
        return;
    // An empty queue has no tail yet, so it takes over the other's. Otherwise the old tail stays
    // the last request.
    if (empty()) {
        tail_ = other.tail_;
    } else {
        other.tail_->next_ = head_;
    }
    head_ = other.head_;
    other.head_ = nullptr;
    other.tail_ = nullptr;
}

// The returned queue owns the request and releases it when cleared. An empty queue gives an empty
// result, and taking the last request resets the tail too.
request_queue request_queue::pop_front() noexcept
{
    request_queue first;
    if (!head_)
        return first;
    request* r = head_;
    head_ = r->next_;
    if (!head_)
        tail_ = nullptr;
    r->next_ = nullptr;
    first.head_ = r;
    first.tail_ = r;
    return first;
}

std::uint64_t request_queue::size() const noexcept
{
    std::uint64_t total = 0;
    for (request* r = head_; r; r = r->next_)
        total += as_request(r)->length();
    return total;
}

void request_queue::clear() noexcept
{
    request* r = head_;
    while (r) {
        // The link is read before the release, which destroys the request. Unlinking it first
        // means that its callback sees a request on its own.
        request* next = r->next_;
        r->next_ = nullptr;
        impl::release_request(as_request(r));
        // A request linked to itself ends the walk here instead of being released twice.
        if (next == r)
            break;
        r = next;
    }
    head_ = nullptr;
    tail_ = nullptr;
}

// Each callback moves to a carrier with no bytes, in queue order, while the requests keep their
// data. A callback then runs when its carrier is released, with the carrier's sent flag and not
// that of its old request.
request_queue request_queue::take_callbacks()
{
    request_queue carriers;
    for (request* r = head_; r; r = r->next_) {
        queue::request& source = *as_request(r);
        if (!source.has_callback())
            continue;
        // The carrier is made before the callback is moved, so a failed allocation leaves the
        // callback with its request.
        request_queue carrier = impl::request_alloc(0);
        carrier.back().take_callback(source);
        carriers.append(std::move(carrier));
    }
    return carriers;
}

void request_queue::copy_to(std::string& text) const
{
    text.clear();
    for (request* r = head_; r; r = r->next_) {
        const auto [bytes, count] = as_request(r)->view();
        // Skipping empty views keeps their pointer, whatever it is, away from append.
        if (count != 0)
            text.append(bytes, count);
    }
}

} // namespace network
