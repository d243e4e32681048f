// The transformation layer's receiving side: deliveries through the incoming
// filters, a peer's violation, and the connection's events on the layer's
// strand, with what passes through to the layers below.
#include "network/layers/transformation_layer.hpp"

#include <deque>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "runtime/log/logging.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/time/time.hpp"
#include "transformation_trace.hpp"

namespace network {

namespace {

namespace logging = runtime::logging;
using transformation_impl::debug_trace;
using transformation_impl::logged;

using sh_req_t = transformation_layer::sh_req_t;

} // namespace

// ---------------------------------------------------------------- receiving

void transformation_layer::on_recv(request_queue& data)
{
    // Once on_disconnected has set the flag, late input is dropped here. The job is still posted,
    // so a pending disconnect gets one more chance to be finalized.
    if (!disconnect_pending_.load()) {
        runtime::spinlock_guard_t guard(receive_lock_);
        pending_input_.append(std::move(data));
    }
    post(&transformation_layer::deliver_requests);
}

// Runs in a fixed order: input the subscriber gave back, fresh input through the filters, the
// gathered answers, then a pending disconnect. Swapping the first two would reorder the peer's
// data, and finalizing earlier would lose the answers, since cleanup empties the send queues.
void transformation_layer::deliver_requests()
{
    // After a violation nothing more of the peer's is delivered.
    if (violated_) {
        drop_input();
        // The violation path must finalize too, or a disconnect that follows a violation would not
        // be reported to the subscriber.
        finalize_disconnect();
        return;
    }
    // Input that came while the output backlog is over the bound waits; at a
    // disconnect everything received is delivered, but what the subscriber
    // holds stays held.
    if (!disconnect_pending_.load() && (reading_paused_ || output_backlogged())) {
        // Nothing has been taken from the queues yet and gathering_ is not set, so this return
        // leaves no state to undo.
        pause_reading();
        return;
    }
    // The answers to what is delivered now go down together at the end.
    {
        // From here on no path returns early: failures in the filters and the subscriber are
        // caught, so send_gathered() below is reached after the flag is set.
        runtime::spinlock_guard_t guard(send_lock_);
        gathering_ = true;
    }
    // What the subscriber gave back goes first, as it is: it passed the
    // filters already.
    request_queue data;
    {
        runtime::spinlock_guard_t guard(receive_lock_);
        // Taken out before delivery because the subscriber may call hold_input again meanwhile.
        // What it gives back then lands in held_input_, where the next check finds it.
        data = std::move(held_input_);
    }
    // Counting is off and the wire size is 0, since these bytes were counted when they first came
    // through the filters.
    if (!data.empty())
        deliver_plain(data, 0, false);
    std::shared_ptr<incoming_chain_t> chain;
    bool held = false;
    {
        // If something is held again, the fresh input has to stay behind it, still unfiltered.
        // Chain and input are taken under one lock, and the local pointer keeps the chain alive
        // should a callback replace incoming_. After a violation in the held delivery, drop_input
        // has emptied both queues, so nothing is taken.
        runtime::spinlock_guard_t guard(receive_lock_);
        held = !held_input_.empty();
        if (!held) {
            chain = incoming_;
            data = std::move(pending_input_);
        }
    }
    if (!held && !data.empty()) {
        // Whatever fails here is this connection's violation; it never
        // leaves the strand's job.
        try {
            // Measured before the first filter, because the loop replaces data with each filter's
            // output.
            const std::uint64_t wire = data.size();
            bool empty = false;
            // Incoming filters run from the last to the first, each one fed the output of the one
            // before. A filter that yields nothing ends the loop, and then the subscriber is not
            // called.
            for (auto filter = chain->rbegin(); filter != chain->rend() && !empty; ++filter) {
                request_queue out = (*filter)->transform(data);
                data = std::move(out);
                empty = data.empty();
            }
            if (!empty)
                deliver_plain(data, wire, true);
        } catch (const incoming_filter_error& e) {
            violation(e.what());
        } catch (const std::exception& e) {
            violation(e.what());
        } catch (...) {
            violation("general error");
        }
    }
    // The subscriber's answers may have pushed the output over its bound during this run, so the
    // backlog is tested again. With a disconnect pending, held input is not scheduled again.
    if (output_backlogged()) {
        pause_reading();
    } else if (!disconnect_pending_.load()) {
        // Held for a backlog that has drained meanwhile: on at once.
        bool again = false;
        {
            runtime::spinlock_guard_t guard(receive_lock_);
            again = !held_input_.empty();
        }
        // A new job and not a loop, so that this run's gathered answers go down before more input
        // is delivered.
        if (again)
            post(&transformation_layer::deliver_requests);
    }
    send_gathered();
    finalize_disconnect();
}

// Hands filtered data to the subscriber. An exception thrown by the subscriber is treated like a
// filter failure and becomes a violation, so nothing thrown there reaches deliver_requests.
void transformation_layer::deliver_plain(request_queue& data, std::uint64_t wire, bool count)
{
    try {
        // If data.size() is 100 before the filters and 250 after them, received_wire_ grows by 100
        // and received_plain_ by 250. This happens even when the subscriber is gone.
        if (count) {
            const std::uint64_t plain = data.size();
            received_wire_ += wire;
            received_plain_ += plain;
        }
        if (auto events = subscriber()) {
            if (count)
                events->on_recv_stat(wire, data.size());
            events->on_recv(data);
        }
    } catch (const std::exception& e) {
        violation(e.what());
    } catch (...) {
        violation("general error");
    }
}

void transformation_layer::hold_input(request_queue&& rest)
{
    if (rest.empty())
        return;
    runtime::spinlock_guard_t guard(receive_lock_);
    // The returned rest is older than what is already held, so it goes in front: with C held and
    // A, B given back, the queue becomes A, B, C.
    rest.append(std::move(held_input_));
    held_input_ = std::move(rest);
}

void transformation_layer::violation(const char* reason)
{
    // Only the first violation of a connection is acted on; later ones, including any raised while
    // its answers drain, change nothing.
    if (violated_)
        return;
    // The incoming chain is broken, the outcoming one is not: nothing more is read, and what the
    // subscriber answers (the peer is told of its violation) goes out before the close.
    violated_ = true;
    lower_->set_reading(false);
    drop_input();
    // An exception from the subscriber is logged and swallowed here, so the close below still gets
    // its turn.
    logged("Unable to report violation because of %s", [&] {
        if (auto events = subscriber())
            events->on_violation(reason);
    });
    close_when_sent();
}

// Does nothing without a violation or while output is still queued or being sent, so it can be
// called repeatedly; the close happens on a call that finds the output drained.
void transformation_layer::close_when_sent()
{
    if (!violated_)
        return;
    {
        runtime::spinlock_guard_t guard(send_lock_);
        if (sending_ || !send_queue_.empty())
            return;
    }
    logged("Unable to close connection because of %s", [&] { close(); });
}

void transformation_layer::drop_input()
{
    // Declared before the guard and so destroyed after it: the requests are released once the
    // spinlock is free, and whatever their release runs does not run under it.
    request_queue input, held;
    runtime::spinlock_guard_t guard(receive_lock_);
    input = std::move(pending_input_);
    held = std::move(held_input_);
}

// ---------------------------------------------------------------- connection events

void transformation_layer::on_connected(bool ok, const std::string& reason)
{
    // Reset at once and not in the posted job, so bytes counted before that job runs are not
    // wiped. A failed connect resets them too.
    received_wire_ = 0;
    sent_wire_ = 0;
    received_plain_ = 0;
    sent_plain_ = 0;
    std::weak_ptr<transformation_layer> self = weak_from_this();
    // The job holds a weak reference, so a queued event does not keep the layer alive and is
    // dropped if the layer is gone.
    boost::asio::post(*strand_, [self, ok, reason] {
        if (auto layer = self.lock()) {
            // A new connection reads and delivers, whatever the last one left.
            if (ok)
                layer->violated_ = false;
            if (auto events = layer->subscriber())
                events->on_connected(ok, reason);
        }
    });
}

void transformation_layer::on_handshake_done()
{
    std::weak_ptr<transformation_layer> self = weak_from_this();
    boost::asio::post(*strand_, [self] {
        if (auto layer = self.lock())
            if (auto events = layer->subscriber())
                events->on_handshake_done();
    });
}

void transformation_layer::on_disconnected(const std::string& reason)
{
    const std::string me = runtime::switches().transport_layer_debug ? name() : std::string();
    debug_trace(logging::levels::error, "%s: on_disconnected \"%s\"", me.c_str(), reason.c_str());
    bool expected = false;
    // Only the caller that turns the flag from false to true goes on. Further reports are ignored
    // until finalize_disconnect clears it.
    if (!disconnect_pending_.compare_exchange_strong(expected, true)) {
        debug_trace(logging::levels::error, "%s: %s", me.c_str(), "duplicate on_disconnected");
        return;
    }
    {
        runtime::spinlock_guard_t guard(receive_lock_);
        disconnect_reason_ = reason;
    }
    // The disconnect goes through the same job as the data, so input received before it is
    // delivered first.
    post(&transformation_layer::deliver_requests);
}

void transformation_layer::finalize_disconnect()
{
    bool expected = true;
    // Turning the flag back to false picks one caller, so a disconnect is reported once however
    // many delivery jobs are queued.
    if (!disconnect_pending_.compare_exchange_strong(expected, false))
        return;
    logged("Unable to finalize disconnect because of %s", [&] {
        std::string reason;
        {
            runtime::spinlock_guard_t guard(receive_lock_);
            reason = std::move(disconnect_reason_);
            disconnect_reason_.clear();
        }
        on_disconnected_impl(reason);
    });
}

// The layer is reset before the subscriber hears of the end, so a connection started from that
// callback finds empty queues and no old filters. The statistics are printed first as well,
// because a new on_connected zeroes the counters.
void transformation_layer::on_disconnected_impl(const std::string& reason)
{
    HANDLER_TRACE("on_disconnected_impl");
    cleanup();
    // The next socket reads from the start.
    reading_paused_ = false;
    violated_ = false;
    remove_all_filters();
    print_statistics();
    if (auto events = subscriber())
        events->on_disconnected(reason);
}

void transformation_layer::cleanup()
{
    logged("Unable to cleanup because of %s", [&] {
        std::deque<sh_req_t> units;
        request_queue flight, batch;
        std::shared_ptr<request_queue> cut;
        {
            // All of the send state is reset under one lock. The callbacks released below may send
            // again, and they must find an idle layer with no leftover cost or offset.
            runtime::spinlock_guard_t guard(send_lock_);
            cut_offset_ = 0;
            cut = std::move(cut_source_);
            units.swap(send_queue_);
            flight = std::move(in_flight_);
            batch = std::move(batch_output_);
            batch_bytes_ = 0;
            sending_ = false;
            unsent_.store(0, std::memory_order_relaxed);
            over_bound_ = false;
            in_flight_cost_ = 0;
        }
        // Released outside the lock: callbacks that were never marked sent
        // run now, without success, and may send again.
        units.clear();
        flight.clear();
        batch.clear();
        cut.reset();
        // Declared outside the inner block, so this input is also freed after receive_lock_ is
        // released.
        request_queue input, held;
        {
            runtime::spinlock_guard_t guard(receive_lock_);
            input = std::move(pending_input_);
            held = std::move(held_input_);
        }
    });
}

void transformation_layer::print_statistics()
{
    const auto key = logging::is_enabled(logging::subsystems::transformation, logging::levels::debug3);
    if (!key)
        return;
    const std::uint64_t rw = received_wire_, sw = sent_wire_, rp = received_plain_, sp = sent_plain_;
    const std::int64_t since = connected_since();
    // A start time of 0 means there is no connection time to tell, and the age is left out.
    const std::string alive = since ? " (alive for " + runtime::age_to_string(since) + ")" : std::string();
    const std::string me = name();
    // The percentage is wire bytes over plain bytes, both directions together: 300 + 200 wire
    // against 600 + 400 plain gives 50%. With no plain bytes it is left out, which avoids a
    // division by zero.
    if (rp + sp != 0)
        logging::print(key, "%s: dead %s/%s (%u%% %s/%s)%s", me.c_str(), std::to_string(rw).c_str(),
                       std::to_string(sw).c_str(), static_cast<unsigned>((rw + sw) * 100 / (rp + sp)),
                       std::to_string(rp).c_str(), std::to_string(sp).c_str(), alive.c_str());
    else
        logging::print(key, "%s: dead %s/%s (%s/%s)%s", me.c_str(), std::to_string(rw).c_str(),
                       std::to_string(sw).c_str(), std::to_string(rp).c_str(), std::to_string(sp).c_str(),
                       alive.c_str());
}

// ---------------------------------------------------------------- pass-through

void transformation_layer::connect(const std::string& endpoints) { lower_->connect(endpoints); }
void transformation_layer::attach(const stream::stream_socket_ptrs& socket) { lower_->attach(socket); }
void transformation_layer::reconnect(bool wrap) { lower_->reconnect(wrap); }
void transformation_layer::connect_next(bool wrap, const std::string& reason)
{
    // Leftover input and output of the old connection must not reach the next one. Unlike a
    // finished disconnect, this keeps the filters and the counters.
    cleanup();
    lower_->connect_next(wrap, reason);
}
void transformation_layer::close() { lower_->close(); }
void transformation_layer::set_tls_context(const sh_context& context) { lower_->set_tls_context(context); }
void transformation_layer::set_handshake_failure_handler(std::function<void()> handler)
{
    lower_->set_handshake_failure_handler(std::move(handler));
}
void transformation_layer::set_idle_timeout(std::int64_t timeout) { lower_->set_idle_timeout(timeout); }
void transformation_layer::restart_idle_timer() { lower_->restart_idle_timer(); }
void transformation_layer::update_settings(const discovery::explorer::settings& settings)
{
    lower_->update_settings(settings);
}
void transformation_layer::transport_statistics(transport_stats_t& out) const { lower_->statistics(out); }
std::int64_t transformation_layer::connected_since() const { return lower_->connected_since(); }
std::string transformation_layer::socket_text(bool with_scheme, bool with_name, bool with_port) const
{
    return lower_->socket_text(with_scheme, with_name, with_port);
}
std::string transformation_layer::socket_text(const utils::interface_list& interfaces) const
{
    return lower_->socket_text(interfaces);
}
std::string transformation_layer::name() const { return lower_->name(); }

void transformation_layer::counters(std::uint64_t& received_wire, std::uint64_t& sent_wire,
                                    std::uint64_t& received_plain, std::uint64_t& sent_plain) const
{
    // Four separate reads, so while traffic flows the values need not belong to the same moment.
    received_wire = received_wire_;
    sent_wire = sent_wire_;
    received_plain = received_plain_;
    sent_plain = sent_plain_;
}

} // namespace network
