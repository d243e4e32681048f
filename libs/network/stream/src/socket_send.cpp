// The data socket's send path: the queue, gathered writes, acknowledgement
// and flush.
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/core/demangle.hpp>

#include <utility>

#include "network/stream/buffers.hpp"
#include "network/stream/plain_socket.hpp"
#include "network/tls/engine.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/time/time.hpp"
#include "socket_report.hpp"
#include "socket_trace.hpp"

namespace network::stream {

namespace utils {

// A chunk of 0 is raised to 1. With 0 the gathering loop in prepare_block would count itself full
// before taking a byte, and queued data would never leave.
socket_queue::socket_queue(std::uint64_t max_chunk, std::uint32_t key)
    : sending(std::make_shared<sending_bufs_seq>()), max_send_chunk(max_chunk == 0 ? 1 : max_chunk), log_key(key)
{
}

// Drops what is queued, half gathered or handed to a write. The cleared flag tells acknowledge
// that a write begun earlier may still report bytes whose entries are gone, which would otherwise
// look like a corrupt queue.
void socket_queue::clear()
{
    pending.clear();
    sending->clear();
    current_buffer.reset();
    current_block.reset();
    cleared = true;
}

} // namespace utils

namespace {

// The buffer's class without a leading "network::stream::".
std::string class_name(const shared_data& data)
{
    if (!data)
        return "none";
    const auto& object = *data;
    return short_type_name(boost::core::demangle(typeid(object).name()).c_str());
}

} // namespace

// The arguments are evaluated only while deep debugging is on, so costly ones such as class_name
// cost nothing otherwise. The do/while form makes the macro one statement, usable in an if without
// braces.
#define DEEP_TRACE(...)                                                                                                \
    do {                                                                                                               \
        if (detail::socket_deep_debug())                                                                               \
            trace(__VA_ARGS__);                                                                                        \
    } while (0)

void plain_socket::send(const shared_data& data)
{
    SOCKET_TRACE_AT(runtime::logging::levels::notice, "send %lu bytes (opened=%u error='%s')",
                    static_cast<unsigned long>(data ? data->size() : 0), opened_.load() ? 1u : 0u, error().c_str());
    // Data is dropped without an exception when the socket is not open or has failed. flush relies
    // on this: its marker is then released at once instead of being waited for.
    if (!data || !opened_.load() || has_error_.load())
        return;
    // From the strand the data joins the queue at once, and a write may start in this job; from
    // inside the queue's own walk (a callback it ran), the walk takes it into the write it gathers.
    if (strand_->running_in_this_thread()) {
        send_later_guarded(data, false);
        return;
    }
    // The job keeps the data alive but not the socket; if the socket is gone by then, the data is
    // simply released. Data sent from the strand itself can go ahead of a job still waiting here.
    boost::asio::post(*strand_, [weak = weak_from_this(), data] {
        if (const auto self = weak.lock())
            self->send_later_guarded(data, false);
    });
}

// Turns an exception from queuing or writing into a failed socket, so that it reaches neither the
// caller of send nor the strand's job. With raw set, data skips both the handshake hold and
// encryption.
void plain_socket::send_later_guarded(const shared_data& data, bool raw)
{
    try {
        send_later(data, raw);
    } catch (const std::exception& e) {
        send_failed(&e);
    } catch (...) {
        send_failed(nullptr);
    }
}

// Common end for a send path that threw; a null error is reported as "general error". An earlier
// error text is kept, since the first cause tells more than what follows from it.
void plain_socket::send_failed(const std::exception* error)
{
    const std::string text = error ? exceptions::impl::exception_text(*error) : std::string("general error");
    detail::log_at(log_subsystem_, runtime::logging::levels::error, "%s: unable to send data because of %s",
                   name().c_str(), text.c_str());
    if (!has_error_.load())
        set_error(text);
    queue_.clear();
    writing_ = false;
    on_disconnect();
}

void plain_socket::send_later(const shared_data& data, bool raw)
{
    // While the handshake holds data back, signals are held along with it, so a flush marker can't
    // overtake the bytes queued before it.
    if (!raw && pending_after_handshake_) {
        auto& held = pending_after_handshake_->pending;
        const std::size_t before = held.size();
        held.push_back(data);
        SOCKET_TRACE("send_later after handshake %lu bytes qlen=%lu:%lu (%s)", static_cast<unsigned long>(data->size()),
                     static_cast<unsigned long>(before), static_cast<unsigned long>(held.size()),
                     class_name(data).c_str());
        return;
    }
    const std::size_t before = queue_.pending.size();
    bool crypted = false;
    // Signals go in unwrapped even on a secure socket, because prepare_block asks the queued
    // buffer itself whether it is a signal.
    if (!is_secure(true) || raw || data->is_signal()) {
        queue_.pending.push_back(data);
    } else {
        std::shared_ptr<tls::engine> engine = engine_.load();
        // Raising here ends in send_failed by way of send_later_guarded, so the data is not sent
        // in plain when the engine is missing.
        if (!engine)
            exceptions_namespace::raise_network_exception(
                "unable to encrypt sending data because of there is no active SSL engine");
        queue_.pending.push_back(make_tls_wrapper(std::move(engine), data));
        crypted = true;
    }
    SOCKET_TRACE("send_later %s data %lu bytes qlen=%lu:%lu (%s)", crypted ? "crypted" : "plain",
                 static_cast<unsigned long>(data->size()), static_cast<unsigned long>(before),
                 static_cast<unsigned long>(queue_.pending.size()), class_name(data).c_str());
    prepare_block(true);
}

// Gathers queued blocks into one write, tries it at once and repeats until the queue is empty, the
// socket would block or the send fails. Pass true after queuing data and false when a write has
// completed.
void plain_socket::prepare_block(bool after_new_data)
{
    // A callback the walk below runs has queued data: the walk takes it.
    if (preparing_) {
        SOCKET_TRACE("data socket send queue - already active");
        return;
    }
    // A write is outstanding, and its completion walks the queue, so new data just waits there.
    // With an error or no handler the walk goes on instead, to reach the branches that empty the
    // queue.
    if (after_new_data && writing_ && !has_error_.load() && write_handler_) {
        SOCKET_TRACE("data socket send queue - already active");
        return;
    }
    // Restores the former value on each way out, exceptions included; a flag left set would make
    // later calls return before sending anything.
    struct preparing_t {
        bool& flag;
        bool was;
        explicit preparing_t(bool& f) : flag(f), was(std::exchange(f, true)) {}
        ~preparing_t() { flag = was; }
    } preparing(preparing_);
    // Each write is made at once; only one the socket cannot take now waits for it to become
    // writable, and one made at once is acknowledged here and the queue walked on.
    for (;;) {
        if (has_error_.load()) {
            SOCKET_TRACE_AT(runtime::logging::levels::notice, "data socket send queue set error to '%s'",
                            error().c_str());
            queue_.clear();
            writing_ = false;
            return;
        }
        if (!write_handler_) {
            queue_.clear();
            writing_ = false;
            SOCKET_TRACE("data socket send queue no socket");
            return;
        }
        sending_bufs_seq& seq = *queue_.sending;
        const std::uint64_t chunk = queue_.max_send_chunk;
        DEEP_TRACE("%s queue=%u bufs=%u", "prepare_block begin", static_cast<unsigned>(queue_.pending.size()),
                   static_cast<unsigned>(seq.size()));
        // Entries left by a partial write go out before anything new is gathered. If 1000 of 1500
        // bytes were taken, the next write offers just the remaining 500.
        if (!seq.empty()) {
            DEEP_TRACE("prepare_block abort, bufs=%u", static_cast<unsigned>(seq.size()));
        } else {
            std::uint64_t sum = 0;
            for (;;) {
                bool full = false;
                while (queue_.current_block && queue_.current_block->len > 0) {
                    // The limit is checked before a piece is added, so a write can exceed one
                    // chunk but stays below two. With a chunk of 1000 and blocks of 600 and 1500,
                    // it takes 600 and then 1000, 1600 in all, and leaves 500 in the block for
                    // later.
                    if (sum >= chunk) {
                        DEEP_TRACE("%s queue=%u bufs=%u", "prepare_block full chunk accumulated",
                                   static_cast<unsigned>(queue_.pending.size()), static_cast<unsigned>(seq.size()));
                        full = true;
                        break;
                    }
                    basic_block& block = *queue_.current_block;
                    const std::uint64_t len = std::min<std::uint64_t>(block.len, chunk);
                    // The entry carries its block along, because current_block moves on to other
                    // blocks while these bytes may still be waiting for the socket.
                    seq.push_back(sending_buf{block.ptr, len, queue_.current_block});
                    block.ptr += len;
                    block.len -= len;
                    sum += len;
                    DEEP_TRACE("prepare_block emplaced data, len=%u, bufs=%u", static_cast<unsigned>(len),
                               static_cast<unsigned>(seq.size()));
                }
                // current_block keeps its unsent rest here, and the next round starts from it.
                if (full)
                    break;
                queue_.current_block.reset();
                if (!queue_.current_buffer) {
                    if (queue_.pending.empty()) {
                        DEEP_TRACE("%s queue=%u bufs=%u", "prepare_block empty queue", 0u,
                                   static_cast<unsigned>(seq.size()));
                        break;
                    }
                    queue_.current_buffer = std::move(queue_.pending.front());
                    queue_.pending.pop_front();
                    DEEP_TRACE("prepare_block take front, len=%u, signal=%u (%s)",
                               static_cast<unsigned>(queue_.current_buffer->size()),
                               queue_.current_buffer->is_signal() ? 1u : 0u, class_name(queue_.current_buffer).c_str());
                } else {
                    DEEP_TRACE("%s queue=%u bufs=%u", "prepare_block sending data already set up",
                               static_cast<unsigned>(queue_.pending.size()), static_cast<unsigned>(seq.size()));
                }
                // A signal must not run before the bytes ahead of it are written. With 10 bytes
                // and then a marker queued, the first round sends the 10 and leaves the marker in
                // current_buffer; it is walked once acknowledge has emptied the sequence.
                if (queue_.current_buffer->is_signal() && !seq.empty()) {
                    DEEP_TRACE("%s queue=%u bufs=%u", "prepare_block got signal and data",
                               static_cast<unsigned>(queue_.pending.size()), static_cast<unsigned>(seq.size()));
                    break;
                }
                // The buffer stays while it runs its callbacks, whatever they do to the queue.
                const shared_data current = queue_.current_buffer;
                // Asking for the next block can run callbacks that call send. preparing_ is set,
                // so their data only joins pending, and this loop picks it up later.
                queue_.current_block = current->next();
                const bool has_bytes = queue_.current_block && queue_.current_block->len > 0;
                DEEP_TRACE("prepare_block new now_sending_block status=%s len=%u", has_bytes ? "ok" : "empty",
                           static_cast<unsigned>(has_bytes ? queue_.current_block->len : 0));
                // No block, or one of zero length, means the buffer is used up, so the loop turns
                // to the next one in pending.
                if (!has_bytes) {
                    queue_.current_block.reset();
                    queue_.current_buffer.reset(); // a signal fires here
                }
            }
        }
        DEEP_TRACE("%s queue=%u bufs=%u", "prepare_block end", static_cast<unsigned>(queue_.pending.size()),
                   static_cast<unsigned>(seq.size()));
        if (seq.empty()) {
            writing_ = false;
            SOCKET_TRACE("data socket send queue has nothing to do");
            return;
        }
        // A callback the walk ran may have closed the socket.
        if (!write_handler_) {
            queue_.clear();
            writing_ = false;
            SOCKET_TRACE("data socket send queue no socket");
            return;
        }
        // Set before the attempt, so that a send made by the sent callback only queues its data,
        // whether block_sent runs from this loop or from on_block_sent.
        writing_ = true;
        SOCKET_TRACE("data socket send queue activates async write");
        boost::system::error_code ec;
        const std::size_t written = socket_->write_some(seq, ec);
        // Nothing was taken, so the same sequence is handed to an asynchronous send and the walk
        // ends with writing_ still true. Other errors fall through to block_sent, which records
        // them.
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again || (!ec && written == 0)) {
            socket_->async_send(seq, send_completion(write_handler_.get()));
            return;
        }
        if (!block_sent(ec, written))
            return;
    }
}

void plain_socket::on_block_sent(const boost::system::error_code& ec, std::size_t bytes)
{
    // writing_ is still true here, so false is passed to get past the check that stops new data
    // during a write.
    if (block_sent(ec, bytes))
        prepare_block(false);
}

// Settles one finished write, immediate or asynchronous: tells the owner, then either acknowledges
// the bytes or ends sending. True means the queue may be walked on; on the false returns writing_
// has been reset.
bool plain_socket::block_sent(const boost::system::error_code& ec, std::size_t bytes)
{
    SOCKET_TRACE("data block sent size=%u err=%d (%s)", static_cast<unsigned>(bytes), ec.value(),
                 error_text(ec).c_str());
    const std::shared_ptr<on_sent_callback> callback = sent_callback_.load();
    bool go = true;
    try {
        if (ec) {
            // A broken pipe or a reset connection is an ordinary way for a peer to leave, so
            // neither is logged here, nor is a failure after closing.
            if (log_errors_ && ec.value() != EPIPE && ec.value() != ECONNRESET && !closed_.load())
                detail::log_at(log_subsystem_, runtime::logging::levels::error, "%s: unable to send data because of %s",
                               name().c_str(), error_text(ec).c_str());
            // The largest unsigned long stands for a failed write, since no byte count reaches it.
            // The callback's answer is ignored, as sending ends anyway.
            if (callback)
                (*callback)(~0UL);
        } else {
            bytes_sent_ += bytes;
            // Without a callback sending goes on; one that returns false stops it with "aborted by
            // callback".
            go = callback ? (*callback)(bytes) : true;
            SOCKET_TRACE("call on_sent_callback=%u size=%u", callback ? 1u : 0u, static_cast<unsigned>(bytes));
        }
    } catch (const std::exception& e) {
        detail::report_callback_failure(log_subsystem_, name(), "application sent handler failed", &e);
        on_disconnect();
        writing_ = false;
        return false;
    } catch (...) {
        detail::report_callback_failure(log_subsystem_, name(), "application sent handler failed", nullptr);
        on_disconnect();
        writing_ = false;
        return false;
    }
    if (ec) {
        if (!closed_.load())
            set_error(error_text(ec));
    } else if (!go) {
        set_error("aborted by callback");
    } else if (!opened_.load()) {
        // The callback may have closed the socket, so opened_ is looked at only after it has run.
        set_error("socket closed");
    } else {
        try {
            acknowledge(bytes);
            return true;
        } catch (const std::exception& e) {
            send_failed(&e);
        } catch (...) {
            send_failed(nullptr);
        }
        return false;
    }
    queue_.clear();
    writing_ = false;
    SOCKET_TRACE("data socket send aborted (%s)", error().c_str());
    return false;
}

// Removes the written bytes from the front of the sequence. With entries of 100, 200 and 300 and
// 250 bytes written, the first is erased, the second moves on by 150 and keeps 50, and the third
// is untouched.
void plain_socket::acknowledge(std::uint64_t bytes)
{
    sending_bufs_seq& seq = *queue_.sending;
    DEEP_TRACE("%s queue=%u bufs=%u", "acknowledge begin", static_cast<unsigned>(queue_.pending.size()),
               static_cast<unsigned>(seq.size()));
    if (queue_.cleared) {
        DEEP_TRACE("sent %uB after clear all", static_cast<unsigned>(bytes));
        return;
    }
    // Only the count is traced: the bytes may carry credentials.
    DEEP_TRACE("sent %uB", static_cast<unsigned>(bytes));
    std::uint64_t left = bytes;
    std::size_t done = 0;
    while (left > 0) {
        // More bytes reported than were handed over means the queue and the socket disagree. The
        // exception makes block_sent fail the socket.
        if (done == seq.size())
            exceptions_namespace::raise_BUG_exception("socket output queue corrupt");
        sending_buf& entry = seq[done];
        if (entry.length > left) {
            entry.data += left;
            entry.length -= left;
            left = 0;
        } else {
            left -= entry.length;
            ++done;
        }
    }
    seq.erase(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(done));
    DEEP_TRACE("%s queue=%u bufs=%u", "acknowledge end", static_cast<unsigned>(queue_.pending.size()),
               static_cast<unsigned>(seq.size()));
}

namespace {

// Sets the event when the marker (and with it this object) is released,
// whether the stream reached it or not.
struct flush_state {
    flush_state() { event.make(false, true); }
    runtime::event_t event;
    // Tells the two ways of waking apart: true if the stream came to the marker, still false if
    // the marker was thrown away.
    std::atomic<bool> reached{false};
};
struct flush_setter {
    explicit flush_setter(std::shared_ptr<flush_state> s) : state(std::move(s)) {}
    // A copy would set the event when it was destroyed, though the marker was still queued, so the
    // object is shared by pointer only.
    flush_setter(const flush_setter&) = delete;
    flush_setter& operator=(const flush_setter&) = delete;
    ~flush_setter()
    {
        // An exception leaving a destructor would end the process, so a failure to set the event
        // is swallowed.
        try {
            state->event.set();
        } catch (...) {
            // The flush that waits times out.
        }
    }
    std::shared_ptr<flush_state> state;
};

} // namespace

// Waits until the data queued before the call has been taken by the socket, which doesn't mean the
// peer has received it. False covers both a timeout and a marker dropped by a closed or failed
// socket.
bool plain_socket::flush(const std::int64_t& timeout)
{
    // The event loop's scheduler knows whether this thread runs it.
    auto& loop = boost::asio::use_service<boost::asio::detail::scheduler>(
        boost::asio::query(*strand_, boost::asio::execution::context));
    // Waiting on a thread that runs the loop could block the very jobs that must write the data
    // and reach the marker. A thread running the loop outside this strand is refused as well.
    if (strand_->running_in_this_thread() || loop.can_dispatch())
        exceptions_namespace::raise_BUG_exception("dont call this function in socket executor thread");
    // Shared with the marker, which can outlive this call: after a timeout it is still queued and
    // sets the event later.
    auto state = std::make_shared<flush_state>();
    {
        // The inner scope drops the local setter and marker before the wait. Kept alive, they
        // would hold the last reference to a dropped marker, and the event would not be set until
        // the timeout had passed.
        auto setter = std::make_shared<flush_setter>(state);
        shared_data marker = make_signal_buffer([setter] { setter->state->reached.store(true); });
        SOCKET_TRACE("flush for %s", runtime::time_to_string(timeout).c_str());
        send(marker);
    }
    const bool signalled = state->event.wait(timeout);
    const bool reached = signalled && state->reached.load();
    SOCKET_TRACE("flush %s", reached ? "OK" : signalled ? "dropped" : "timed out");
    return reached;
}

} // namespace network::stream
