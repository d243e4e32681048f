// The data socket's receive path: wait, read what is there (bounded), hand
// the block to the owner, and the read error report.
#include <cstdlib>
#include <new>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "buffer_trace.hpp"
#include "network/stream/buffers.hpp"
#include "network/stream/input.hpp"
#include "network/stream/plain_socket.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "socket_trace.hpp"

namespace network::stream {

// ---- input blocks

input::input(std::uint64_t length) : length_(length) { detail::trace_bytes(this, "ctor", sizeof(input) + length_); }

input::~input() { detail::trace_bytes(this, "dtor", sizeof(input) + length_); }

// Payload and object share one allocation: the block asks for sizeof(input) plus room, so bytes
// can be read in behind the place where adopt later builds the object. The memory is raw until
// then, and the caller must free it or pass it to adopt.
void* input::reserve(std::uint64_t room)
{
    const std::uint64_t total = sizeof(input) + room;
    void* memory = std::malloc(static_cast<std::size_t>(total));
    if (memory == nullptr)
        throw std::bad_alloc();
    detail::trace("Buffer %p: allocate %s", memory, std::to_string(total).c_str());
    return memory;
}

// Takes over memory from reserve whose payload is already filled in, trims it to the length really
// read and builds the object in front of those bytes. Ownership passes at the call: if the
// constructor throws, the memory is freed here, so the caller must not free it again.
std::shared_ptr<input> input::adopt(void* memory, std::uint64_t length)
{
    // Shrinking keeps the bytes where they are; should it fail, the larger room is kept.
    if (void* shrunk = std::realloc(memory, static_cast<std::size_t>(sizeof(input) + length)))
        memory = shrunk;
    input* block = nullptr;
    try {
        block = new (memory) input(length);
    } catch (...) {
        detail::trace("Buffer %p: deallocate %s", memory, std::to_string(sizeof(input) + length).c_str());
        std::free(memory);
        throw;
    }
    // The object was built by placement new in malloc memory, so a plain delete would be wrong.
    // The deleter runs the destructor by hand and then calls free.
    return std::shared_ptr<input>(block, [](input* b) {
        b->~input();
        detail::trace("Buffer %p: deallocate unknown", static_cast<void*>(b));
        std::free(b);
    });
}

std::shared_ptr<input> input::allocate(std::uint64_t length) { return adopt(reserve(length), length); }

// Only lowers the recorded length; the allocation keeps its size. A larger length raises, since
// adopt has already given back the room beyond the old one.
void input::resize(std::uint64_t length)
{
    if (length > length_)
        exceptions_namespace::raise_BUG_exception("input buffer cannot be resized");
    length_ = length;
    detail::trace_bytes(this, "resize", sizeof(input) + length_);
}

// ---- the receive path

plain_socket::read_room_t::~read_room_t() { std::free(memory); }

// The read is made at once; only when nothing is there does it wait until the socket is readable.
void plain_socket::start_reading()
{
    SOCKET_TRACE("data socket start asynchronous read");
    if (!read_ready_handler_)
        return; // closed
    try {
        // An unset limit of 0 gives 8 bytes, and 65536 is the ceiling: 4096 stays 4096, while
        // 100000 becomes 65536.
        const std::uint64_t room = std::min<std::uint64_t>(max_read_ == 0 ? 8 : max_read_, 65536);
        auto reading = std::make_shared<read_room_t>();
        reading->memory = input::reserve(room);
        SOCKET_TRACE("data socket try to read %lu bytes (%lu available)", static_cast<unsigned long>(room), 0ul);
        char* const into = input::data_in(reading->memory);
        // The room gets two holders: reading_ lets on_read_done find it, and the reference moved
        // into the read keeps the memory valid while the operation can still write there.
        reading_ = reading;
        socket_->async_read_some(into, static_cast<std::size_t>(room), std::move(reading),
                                 read_completion(read_ready_handler_.get()));
    } catch (const std::exception& e) {
        // No read is under way after a failure, so the room is dropped and the socket disconnected
        // before the error goes on to the caller as a network exception.
        reading_.reset();
        on_disconnect();
        exceptions_namespace::raise_network_exception("unable to start reading because of %s", e.what());
    }
}

void plain_socket::on_read_done(const boost::system::error_code& ec, std::size_t got)
{
    // Moving the room into a local leaves reading_ free for the start_reading calls below, and
    // releases the memory on the returns that never adopt it.
    const std::shared_ptr<read_room_t> reading = std::move(reading_);
    // A read that succeeds with zero bytes counts as end of stream, and both forms are reported as
    // eof.
    if (ec == boost::asio::error::eof || (!ec && got == 0)) {
        SOCKET_TRACE("data socket EOF (%lu bytes was expected)", 0ul);
        on_read_error(boost::asio::error::eof);
        return;
    }
    if (ec) {
        on_read_error(ec);
        return;
    }
    if (!reading || !reading->memory)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "reading");
    SOCKET_TRACE("data socket read %lu %s bytes", static_cast<unsigned long>(got),
                 is_secure(true) ? "crypted" : "plain");
    bytes_received_ += got;
    // The exchange nulls the room's pointer before adopt owns the memory, so the destructor of
    // read_room_t then frees nothing and the block is not freed twice.
    std::shared_ptr<input> block = input::adopt(std::exchange(reading->memory, nullptr), got);
    SOCKET_TRACE("data socket has %lu bytes (%luB buffer, error=%u) for application receive handler",
                 static_cast<unsigned long>(got), static_cast<unsigned long>(block->length()),
                 has_error_.load() ? 1u : 0u);
    try {
        // The result has three cases: an empty buffer means there is nothing for the owner yet and
        // reading goes on, a filled one goes to the callback, and a null one falls through to the
        // disconnect below.
        const shared_data delivery = is_secure(true) ? tls_receive(block) : make_shbuffer_buffer(std::move(block));
        if (delivery && delivery->size() == 0) {
            SOCKET_TRACE("data socket had only SSL data");
            start_reading();
            return;
        }
        if (delivery && !has_error_.load()) {
            const std::shared_ptr<on_recv_callback> callback = recv_callback_.load();
            if (!callback) {
                SOCKET_TRACE("data socket do not have receive handler");
            } else if ((*callback)(delivery)) {
                // The pause is looked at only after a delivery, so a block already being read
                // still reaches the owner. Parking records that no read is running, which
                // set_reading needs to know before it starts one.
                if (read_paused_.load()) {
                    SOCKET_TRACE("data socket reading paused");
                    read_parked_ = true;
                    return;
                }
                start_reading();
                return;
            }
        }
    } catch (const exceptions_namespace::SSL_invalid_certificate_exception::shell& e) {
        detail::log_at(log_subsystem_, runtime::logging::levels::error,
                       "%s: unable to exec SSL handshake because of %s", name().c_str(), e.what());
        set_error("invalid certificate");
    } catch (const exceptions_namespace::SSL_exception::shell& e) {
        exceptions::log_error(0, log_subsystem_, "%s: unable to execute application receive handler because of %s",
                              name().c_str(), &e);
        // A failed TLS step tells the owner why.
        if (!has_error_.load())
            set_error(e.what());
    } catch (const std::exception& e) {
        exceptions::log_error(0, log_subsystem_, "%s: unable to execute application receive handler because of %s",
                              name().c_str(), &e);
    } catch (...) {
        exceptions::log_error(0, log_subsystem_, "%s: unable to execute application receive handler because of %s",
                              name().c_str(), nullptr);
    }
    SOCKET_TRACE("data socket wants disconnect");
    // Reached when the callback is absent, returns false or throws, when delivery is null, or when
    // an error is already set. This start_reading stands outside the try, so what it throws goes
    // to the caller.
    on_disconnect();
    start_reading();
}

// Pausing just sets the flag. Resuming posts a job to the strand, which holds only a weak
// reference and so doesn't keep a socket alive that its owner has let go.
void plain_socket::set_reading(bool on)
{
    read_paused_.store(!on);
    if (!on)
        return;
    boost::asio::post(*strand_, [weak = weak_from_this()] {
        const auto self = weak.lock();
        // A pause set again before the job ran leaves the read parked. If nothing is parked, a
        // read may still be under way, and starting another would put two on the socket at once.
        if (!self || self->read_paused_.load() || !self->read_parked_)
            return;
        // Cleared before the read starts, so that two resumes in a row start one read: the second
        // job finds nothing parked and returns.
        self->read_parked_ = false;
        try {
            self->start_reading();
        } catch (const std::exception& e) {
            exceptions::log_error(0, self->log_subsystem_, "%s: unable to read on because of %s", self->name().c_str(),
                                  &e);
        }
    });
}

void plain_socket::on_read_error(const boost::system::error_code& ec)
{
    log_operation_result(log_subsystem_, runtime::logging::levels::debug3, "read", name(), ec);
    // Once the socket is closed, a read that fails is expected and leaves no error behind; the
    // disconnect below happens either way.
    if (!closed_.load()) {
        // The category is compared too, because the same number can mean something else in another
        // category.
        const bool aborted = (ec.value() == ECONNABORTED && ec.category() == boost::system::system_category()) ||
            ec == boost::asio::error::eof;
        set_error(aborted ? std::string("connection aborted") : error_text(ec));
    }
    on_disconnect();
}

} // namespace network::stream
