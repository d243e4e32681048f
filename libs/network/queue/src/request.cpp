// The request base, the reserved-size request and the release of a request.
#include <cstdarg>
#include <exception>
#include <new>
#include <typeinfo>

#include "network/queue/request.hpp"
#include "network/queue/request_pools.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/logging.hpp"

namespace network {

namespace impl {

bool request_trace_enabled = false;

// The condition passed on is a constant true because the callers test request_trace_enabled first.
// With tracing off, neither the arguments nor class_name() are evaluated.
void request_trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(true, runtime::logging::subsystems::request_debug, runtime::logging::levels::error,
                                format, args);
    va_end(args);
}

} // namespace impl

namespace queue {

// typeid gives the dynamic type, and while a constructor or destructor runs that is the class
// whose body is running. A derived request therefore traces its base's lines under the base's
// name.
const char* request::class_name() const noexcept
{
    const char* name = typeid(*this).name();
    return *name == '*' ? name + 1 : name;
}

// This only sets the flag. The callback learns of it later, as its bool argument, when
// release_request runs.
void request::mark_sent()
{
    sent_ = true;
    if (impl::request_trace_enabled)
        impl::request_trace("%p: marked as send '%s'", this, class_name());
}

void request::set_callback(const callback_t& callback)
{
    callback_ = callback;
    if (impl::request_trace_enabled)
        impl::request_trace("%p: setcb1 '%s'", this, class_name());
}

void request::set_callback(callback_t&& callback)
{
    callback_ = std::move(callback);
    if (impl::request_trace_enabled)
        impl::request_trace("%p: setcb2 '%s'", this, class_name());
}

void request::take_callback(request& other)
{
    // Without this test a request taking its own callback would lose it, since the null assignment
    // below would hit the same member.
    if (&other != this) {
        callback_ = std::move(other.callback_);
        // A moved-from callable may be left in an unspecified state. The explicit null makes sure
        // that releasing the other request calls nothing.
        other.callback_ = nullptr;
    }
    if (impl::request_trace_enabled)
        impl::request_trace("%p: takecb %p '%s'", this, &other, class_name());
}

// The downcast is unchecked, so the request must be one with reserved size, and n must fit in the
// room still left after end_. With room for 10, commit(6) and then consume(2) leave 4 readable
// bytes that start at offset 2.
request& request::commit(std::size_t n) noexcept
{
    static_cast<impl::request_with_reserved_size&>(*this).end_ += n;
    return *this;
}

// The same precondition on the kind holds as for commit. Moving begin_ forward drops bytes from
// the front without copying, and n may not exceed the bytes committed so far.
void request::consume(std::size_t n) noexcept { static_cast<impl::request_with_reserved_size&>(*this).begin_ += n; }

} // namespace queue

namespace impl {

// Both marks start at the area's first byte, so a new request is empty whatever its room. Bytes
// written there count only after commit.
request_with_reserved_size::request_with_reserved_size(std::size_t room, const queue::callback_t& callback)
    : queue::request(callback), size_(room), begin_(area_), end_(area_)
{
    trace_ctor("&c");
}

request_with_reserved_size::request_with_reserved_size(std::size_t room, queue::callback_t&& callback) noexcept
    : queue::request(std::move(callback)), size_(room), begin_(area_), end_(area_)
{
    trace_ctor("&&");
}

// The length traced here is what is still between the marks, while the constructor's line shows
// the whole room.
request_with_reserved_size::~request_with_reserved_size()
{
    if (request_trace_enabled)
        request_trace("%p: dtor %p:%lu '%s'", static_cast<void*>(this), static_cast<void*>(begin_),
                      static_cast<unsigned long>(end_ - begin_), class_name());
}

void request_with_reserved_size::trace_ctor(const char* form) const
{
    if (request_trace_enabled)
        request_trace("%p: ctor%s %p:%lu '%s'", static_cast<const void*>(this), form, static_cast<void*>(begin_),
                      static_cast<unsigned long>(size_), class_name());
}

namespace {

// The storage is sized for the object and its inline room together, and the object is then built
// in place. The returned queue is the sole owner of the request.
template <class Callback> request_queue make_reserved(std::size_t room, Callback&& callback)
{
    void* storage = request_pools::take(request_with_reserved_size::storage_bytes(room));
    // Copying the callback can throw. The storage has no owner yet at that point, so it has to be
    // handed back here before the exception goes on.
    try {
        return request_queue::adopt(new (storage) request_with_reserved_size(room, std::forward<Callback>(callback)));
    } catch (...) {
        request_pools::give(storage);
        throw;
    }
}

} // namespace

request_queue request_alloc(std::size_t room, const queue::callback_t& callback)
{
    return make_reserved(room, callback);
}

request_queue request_alloc(std::size_t room, queue::callback_t&& callback)
{
    return make_reserved(room, std::move(callback));
}

// The order is fixed: the callback first, while the request is still whole, then the destructor,
// then the storage. A request that was never marked as sent reports false.
void release_request(queue::request* r) noexcept
{
    if (r->callback_) {
        // The function is noexcept, so an exception that left the callback would end the process.
        // It is logged instead, and the release goes on.
        try {
            r->callback_(r->sent_);
        } catch (const std::exception& e) {
            exceptions::impl::log_exception(0, runtime::logging::subsystems::network,
                                            "Request callback handler has failed because of %s", &e);
        } catch (...) {
            exceptions::impl::log_exception(0, runtime::logging::subsystems::network,
                                            "Request callback handler has failed because of %s", nullptr);
        }
    }
    // The pointer is a member, so it is read before the destructor ends the object's life. A null
    // value means that there is no pool storage to give back.
    void* storage = r->storage_;
    r->~request();
    if (storage)
        request_pools::give(storage);
}

} // namespace impl
} // namespace network
