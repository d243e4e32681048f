// The transformation layer: send batches through the outcoming filters, and
// the filters' chains (transformation_receive.cpp: deliveries through the
// incoming filters and the connection's events on the layer's strand).
#include "network/layers/transformation_layer.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "network/queue/factories.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/closures.hpp"
#include "runtime/sys/startup.hpp"
#include "transformation_trace.hpp"

namespace network {

namespace transformation_impl {

void debug_trace(runtime::logging::level_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(runtime::switches().transport_layer_debug,
                                runtime::logging::subsystems::transport_debug, level, format, args);
    va_end(args);
}

void log_caught(const char* format, const std::exception* error)
{
    exceptions::impl::log_exception(0, runtime::logging::subsystems::transformation, format, error);
}

} // namespace transformation_impl

namespace {

namespace logging = runtime::logging;
using transformation_impl::debug_trace;
using transformation_impl::log_caught;
using transformation_impl::logged;

bool counting_traces() noexcept
{
    return runtime::switches().transport_layer_debug &&
        logging::is_enabled(logging::subsystems::transport_debug, logging::levels::debug);
}

using sh_req_t = transformation_layer::sh_req_t;

// The layer whose batch this thread is handing down, if any.
thread_local const transformation_layer* handing_down = nullptr;
struct handing_down_t {
    explicit handing_down_t(const transformation_layer* layer) : was(std::exchange(handing_down, layer)) {}
    ~handing_down_t() { handing_down = was; }
    handing_down_t(const handing_down_t&) = delete;
    handing_down_t& operator=(const handing_down_t&) = delete;
    const transformation_layer* was;
};

// Send units come and go once per command.  The thread that assembles the
// batches keeps the wrappers it has emptied for the next sends it makes, so a
// burst of answers allocates no wrapper each.  The flag outlives the list at
// the thread's end: a unit released after that is simply freed.
constexpr std::size_t spare_units_kept = 1024;
thread_local bool spare_units_gone = false;
struct spare_units_t {
    std::vector<sh_req_t> units;
    ~spare_units_t() { spare_units_gone = true; }
};
thread_local spare_units_t spare_units;

sh_req_t make_unit(request_queue&& data, bool handshake_after, bool filter_after)
{
    if (!spare_units_gone && !spare_units.units.empty()) {
        sh_req_t unit = std::move(spare_units.units.back());
        spare_units.units.pop_back();
        *unit = transformation_layer::req_wrapper_t{std::move(data), handshake_after, filter_after};
        return unit;
    }
    return std::make_shared<transformation_layer::req_wrapper_t>(
        transformation_layer::req_wrapper_t{std::move(data), handshake_after, filter_after});
}

// Keeps a unit whose data has been taken, when nobody else holds it; else
// releases it.  Never throws: a list that cannot grow releases the unit.
void keep_unit(sh_req_t&& unit) noexcept
{
    if (spare_units_gone || unit.use_count() != 1 || !unit->data.empty() ||
        spare_units.units.size() >= spare_units_kept) {
        unit.reset();
        return;
    }
    try {
        spare_units.units.push_back(std::move(unit));
    } catch (const std::bad_alloc&) {
        unit.reset();
    }
}

std::size_t request_count(const request_queue& q) noexcept
{
    std::size_t n = 0;
    for (const request_queue::request* r = q.front(); r; r = r->next_)
        ++n;
    return n;
}

// A log format whose only conversion is the "%s" of the error text: a '%' of
// the prefix is doubled.
std::string format_with_prefix(const std::string& prefix, const char* rest)
{
    std::string format;
    for (char c : prefix) {
        format.push_back(c);
        if (c == '%')
            format.push_back('%');
    }
    return format + rest;
}

} // namespace

std::shared_ptr<transformation_layer> transformation_layer::create(boost::asio::any_io_executor executor,
                                                                   const layer_common_t& settings)
{
    auto layer = std::make_shared<transformation_layer>(private_tag{}, std::move(executor), settings);
    layer->lower_->subscribe(std::weak_ptr<discovery_layer_events>(layer));
    return layer;
}

transformation_layer::transformation_layer(private_tag, boost::asio::any_io_executor&& executor,
                                           const layer_common_t& settings)
    : outcoming_(std::make_shared<outcoming_chain_t>()),
      incoming_(std::make_shared<incoming_chain_t>()),
      settings_(settings)
{
    send_lock_.init();
    receive_lock_.init();
    subscriber_lock_.init();
    try {
        lower_ = discovery_layer::create(settings.executor ? settings.executor : executor, settings);
        // With an executor of their own the layers below run there, and the
        // events cross onto the caller's executor through a strand of its own.
        strand_ = settings.executor ? make_strand(executor) : lower_->strand();
    } catch (...) {
        subscriber_lock_.destroy();
        receive_lock_.destroy();
        send_lock_.destroy();
        throw;
    }
}

transformation_layer::~transformation_layer()
{
    subscriber_lock_.destroy();
    receive_lock_.destroy();
    send_lock_.destroy();
}

void transformation_layer::set_subscriber(const std::weak_ptr<transformation_layer_events>& subscriber)
{
    runtime::spinlock_guard_t guard(subscriber_lock_);
    subscriber_ = subscriber;
}

std::shared_ptr<transformation_layer_events> transformation_layer::subscriber() const
{
    runtime::spinlock_guard_t guard(subscriber_lock_);
    return subscriber_.lock();
}

void transformation_layer::post(void (transformation_layer::*member)())
{
    boost::asio::post(*strand_, std::bind(runtime::closures::weak::make(weak_from_this(), member)));
}

// ---------------------------------------------------------------- sending

void transformation_layer::async_send(request_queue&& data)
{
    if (counting_traces())
        debug_trace(logging::levels::debug, "%s: async_send have of %s bytes in %s requests", name().c_str(),
                    std::to_string(data.size()).c_str(), std::to_string(request_count(data)).c_str());
    queue_unit(make_unit(std::move(data), false, false));
}

void transformation_layer::async_send_handshake(request_queue&& data)
{
    if (counting_traces())
        debug_trace(logging::levels::debug, "%s: async_send have of %s bytes in %s requests", name().c_str(),
                    std::to_string(data.size()).c_str(), std::to_string(request_count(data)).c_str());
    queue_unit(make_unit(std::move(data), true, false));
}

void transformation_layer::async_send_add_filter(request_queue&& data, const sh_outcoming_filter& filter)
{
    std::weak_ptr<transformation_layer> self = shared_from_this();
    data.append(impl::request_alloc(0, [self, filter](bool sent) {
        if (!sent)
            return;
        if (auto layer = self.lock())
            layer->add_outcoming_filter(filter);
    }));
    queue_unit(make_unit(std::move(data), false, true));
}

void transformation_layer::queue_unit(sh_req_t&& unit)
{
    try {
        process_more_requests(std::move(unit));
    } catch (...) {
        cleanup();
        close();
        throw;
    }
}

transformation_layer::piece_end_t transformation_layer::take_piece(request_queue& piece)
{
    req_wrapper_t& head = *send_queue_.front();
    const std::uint64_t block = settings_.block_size;
    // The unit's last piece is taken: the unit leaves the queue, its flags end the piece.
    const auto unit_done = [&] {
        const piece_end_t end{head.handshake_after, head.handshake_after || head.filter_after};
        keep_unit(std::move(send_queue_.front()));
        send_queue_.pop_front();
        return end;
    };
    const auto take_unit = [&] {
        piece = std::move(head.data);
        return unit_done();
    };
    if (block == 0)
        return take_unit();
    if (!cut_source_ && !head.data.empty() && head.data.front()->length() > block)
        cut_source_ = std::make_shared<request_queue>(head.data.pop_front());
    if (cut_source_) {
        // A slice keeps the request it was cut from alive until it is gone
        // itself: the socket may still be writing it when a cleanup runs.
        queue::request& source = *cut_source_->front();
        const auto [bytes, length] = source.view();
        const std::uint64_t size = std::min<std::uint64_t>(length - cut_offset_, block);
        piece =
            queue::make_sptr_request(std::shared_ptr<void>(cut_source_), const_cast<char*>(bytes) + cut_offset_, size);
        cut_offset_ += size;
        if (cut_offset_ < length)
            return {false, false, true};
        piece.back().take_callback(source);
        cut_offset_ = 0;
        cut_source_.reset();
        piece_end_t end = head.data.empty() ? unit_done() : piece_end_t{};
        end.slice = true;
        return end;
    }
    if (!head.data.empty() && head.data.front()->next_) {
        piece = head.data.pop_front();
        return {};
    }
    return take_unit();
}

void transformation_layer::close_copied_run()
{
    if (copied_used_ == copied_start_)
        return;
    batch_output_.append(queue::make_sptr_request(std::shared_ptr<void>(copied_, copied_.get()),
                                                  copied_.get() + copied_start_, copied_used_ - copied_start_));
    copied_start_ = copied_used_;
}

void transformation_layer::gather(request_queue&& piece)
{
    while (!piece.empty()) {
        request_queue head = piece.pop_front();
        const auto [bytes, length] = head.front()->view();
        if (length > copy_limit) {
            close_copied_run();
            batch_output_.append(std::move(head));
            continue;
        }
        // The buffer holds a whole batch of small requests: a batch closes
        // at max_batch, and no request copied is larger than copy_limit.
        if (!copied_) {
            copied_ = std::shared_ptr<char[]>(new char[max_batch + copy_limit]);
            copied_used_ = copied_start_ = 0;
        }
        std::memcpy(copied_.get() + copied_used_, bytes, length);
        copied_used_ += length;
    }
}

void transformation_layer::process_more_requests(sh_req_t&& unit)
{
    runtime::spinlock_guard_t guard(send_lock_);
    if (unit) {
        const std::uint64_t unsent = unsent_.load(std::memory_order_relaxed) + unit->data.size() + unit_overhead;
        unsent_.store(unsent, std::memory_order_relaxed);
        over_bound_ = over_bound_ || unsent > max_unsent_output;
        send_queue_.push_back(std::move(unit));
    }
    if (sending_ || gathering_ || send_queue_.empty())
        return;
    const std::uint64_t block = settings_.block_size;
    const std::string me = counting_traces() ? name() : std::string();
    if (counting_traces()) {
        std::uint64_t bytes = 0, requests = 0;
        for (const auto& u : send_queue_) {
            bytes += u->data.size();
            requests += request_count(u->data);
        }
        debug_trace(logging::levels::debug, "%s: process_more_requests have of %s bytes in %s requests (%u block)",
                    me.c_str(), std::to_string(bytes).c_str(), std::to_string(requests).c_str(),
                    static_cast<unsigned>(block));
    }

    const outcoming_chain_t& chain = *outcoming_;
    std::uint64_t plain = 0;
    std::uint64_t cost = 0;
    piece_end_t end;
    bool sliced = false;
    if (chain.empty()) {
        // The last batch's buffer is reused unless the socket still holds it.
        if (copied_ && copied_.use_count() != 1)
            copied_.reset();
        copied_used_ = copied_start_ = 0;
    }
    const auto full = [&] { return block != 0 && batch_bytes_ >= (sliced ? block : std::max(block, max_batch)); };
    while (!send_queue_.empty() && !end.ends_batch && !full()) {
        request_queue piece;
        const std::size_t units = send_queue_.size();
        end = take_piece(piece);
        sliced = sliced || end.slice;
        const std::uint64_t size = piece.size();
        plain += size;
        cost += size + (send_queue_.size() < units ? unit_overhead : 0);
        in_flight_.append(piece.take_callbacks());
        if (chain.empty()) {
            batch_bytes_ += size;
            gather(std::move(piece));
        } else if (size != 0) {
            request_queue out = chain.front()->transform(piece);
            for (std::size_t i = 1; i < chain.size(); ++i)
                out = chain[i]->transform(out);
            batch_bytes_ += out.size();
            batch_output_.append(std::move(out));
        }
    }
    if (chain.empty())
        close_copied_run();
    if (!chain.empty() && plain != 0) {
        request_queue out = chain.front()->flush();
        for (std::size_t i = 1; i < chain.size(); ++i) {
            request_queue next = chain[i]->transform(out);
            next.append(chain[i]->flush());
            out = std::move(next);
        }
        batch_bytes_ += out.size();
        batch_output_.append(std::move(out));
    }
    sending_ = true;
    in_flight_cost_ = cost;
    const std::uint64_t serial = ++batch_serial_;
    const std::uint64_t wire = std::exchange(batch_bytes_, 0);
    request_queue batch = std::move(batch_output_);
    guard.release();

    if (counting_traces())
        debug_trace(logging::levels::debug, "%s: transformation_layer have to send %s bytes in %s requests (%u block)",
                    me.c_str(), std::to_string(wire).c_str(), std::to_string(request_count(batch)).c_str(),
                    static_cast<unsigned>(block));
    // The batch's end: a request whose callback runs exactly once, told whether the batch went
    // out.  A batch that never does (no socket below any more, or one that drops it) ends too,
    // else the layer would wait for it through every later connection.
    std::weak_ptr<transformation_layer> self = weak_from_this();
    request_queue batch_end = impl::request_alloc(0, [self, serial](bool sent) {
        if (auto layer = self.lock())
            layer->send_completion(serial, sent);
    });
    const handing_down_t handing(this);
    if (end.handshake) {
        // The transport runs `done` once the batch was taken; released without, the batch is lost.
        auto shared_end = std::make_shared<request_queue>(std::move(batch_end));
        lower_->ssl_handshake(std::move(batch), [shared_end] {
            if (auto* r = static_cast<queue::request*>(shared_end->front()))
                r->mark_sent();
            shared_end->clear();
        });
    } else {
        batch.append(std::move(batch_end));
        lower_->async_send(std::move(batch), {});
    }
    if (auto events = subscriber())
        events->on_send_stat(plain, wire);
    sent_wire_ += wire;
    sent_plain_ += plain;
}

void transformation_layer::send_completion(std::uint64_t serial, bool sent)
{
    HANDLER_TRACE("send_completion_handler");
    // A batch the socket has taken while it walks its queue on the strand after a write (not while
    // this layer hands a batch down): the next batch is made at once, so that the socket gathers it
    // into the write it is making. Any other end is posted: units queued behind the batch handed
    // down join the next one, and a run of dropped batches unwinds one job at a time.
    if (sent && handing_down != this && strand_->running_in_this_thread()) {
        send_completion1(serial, sent);
        return;
    }
    std::weak_ptr<transformation_layer> self = weak_from_this();
    boost::asio::post(*strand_, [self, serial, sent] {
        if (auto layer = self.lock())
            layer->send_completion1(serial, sent);
    });
}

void transformation_layer::send_completion1(std::uint64_t serial, bool sent)
{
    HANDLER_TRACE("send_completion1_handler: mark as read");
    request_queue done;
    {
        runtime::spinlock_guard_t guard(send_lock_);
        // The end of a batch a cleanup has dropped already: the send side is another one's now.
        if (!sending_ || serial != batch_serial_)
            return;
        sending_ = false;
        done = std::move(in_flight_);
        const std::uint64_t unsent = unsent_.load(std::memory_order_relaxed);
        unsent_.store(unsent - std::min(unsent, std::exchange(in_flight_cost_, 0)), std::memory_order_relaxed);
    }
    // A batch that did not go out releases its callbacks without success.
    if (sent)
        for (queue::request* r = done.front(); r; r = static_cast<queue::request*>(r->next_))
            r->mark_sent();
    done.clear();
    HANDLER_TRACE("send requests");
    send_more();
    on_drained_if_so();
    close_when_sent();
}

void transformation_layer::send_more()
{
    try {
        process_more_requests(nullptr);
    } catch (const std::exception& e) {
        log_caught(format_with_prefix(name(), ": unable to process more requests because of %s").c_str(), &e);
        cleanup();
        close();
    } catch (...) {
        log_caught(format_with_prefix(name(), ": unable to process more requests because of %s").c_str(), nullptr);
        cleanup();
        close();
    }
}

void transformation_layer::send_gathered()
{
    {
        runtime::spinlock_guard_t guard(send_lock_);
        gathering_ = false;
    }
    send_more();
}

// ---------------------------------------------------------------- back-pressure

std::uint64_t transformation_layer::unsent_output() const { return unsent_.load(std::memory_order_relaxed); }

bool transformation_layer::output_backlogged() const { return unsent_output() > max_unsent_output; }

void transformation_layer::pause_reading()
{
    if (reading_paused_)
        return;
    reading_paused_ = true;
    lower_->set_reading(false);
    if (auto key = logging::is_enabled(logging::subsystems::transformation, logging::levels::warning))
        logging::print(key, "%s: %s bytes of output wait for the peer (bound %s): reading paused until they are sent",
                       name().c_str(), std::to_string(unsent_output()).c_str(),
                       std::to_string(max_unsent_output).c_str());
}

void transformation_layer::on_drained_if_so()
{
    {
        runtime::spinlock_guard_t guard(send_lock_);
        if (!over_bound_ || unsent_output() > max_unsent_output / 4)
            return;
        over_bound_ = false;
    }
    // The backlog's memory goes back to the system, not only to the allocator.
    ::malloc_trim(0);
    if (reading_paused_ && !violated_) {
        reading_paused_ = false;
        if (auto key = logging::is_enabled(logging::subsystems::transformation, logging::levels::info))
            logging::print(key, "%s: output drained, reading again", name().c_str());
        lower_->set_reading(true);
        post(&transformation_layer::deliver_requests);
    }
    if (auto events = subscriber())
        events->on_output_drained();
}

// ---------------------------------------------------------------- filters

void transformation_layer::add_outcoming_filter(const sh_outcoming_filter& filter)
{
    {
        runtime::spinlock_guard_t guard(send_lock_);
        outcoming_->push_back(filter);
    }
    if (auto key = logging::is_enabled(logging::subsystems::transformation, logging::levels::trace3))
        logging::print(key, "%s: %s added to outcoming stream", name().c_str(), filter->name());
}

void transformation_layer::add_incoming_filter(const sh_incoming_filter& filter)
{
    {
        runtime::spinlock_guard_t guard(receive_lock_);
        incoming_->push_back(filter);
    }
    if (auto key = logging::is_enabled(logging::subsystems::transformation, logging::levels::trace3))
        logging::print(key, "%s: %s added to incoming stream", name().c_str(), filter->name());
}

void transformation_layer::remove_outcoming_filter()
{
    sh_outcoming_filter gone;
    {
        runtime::spinlock_guard_t guard(send_lock_);
        gone = std::move(outcoming_->back());
        outcoming_->pop_back();
    }
    if (auto key = logging::is_enabled(logging::subsystems::transformation, logging::levels::trace3))
        logging::print(key, "%s: %s removed from outcoming stream", name().c_str(), gone->name());
}

void transformation_layer::remove_incoming_filter()
{
    sh_incoming_filter gone;
    {
        runtime::spinlock_guard_t guard(receive_lock_);
        gone = std::move(incoming_->back());
        incoming_->pop_back();
    }
    if (auto key = logging::is_enabled(logging::subsystems::transformation, logging::levels::trace3))
        logging::print(key, "%s: %s removed from incoming stream", name().c_str(), gone->name());
}

void transformation_layer::remove_all_filters()
{
    // A delivery running meanwhile finishes with the chain it holds.
    logged("Unable to remove incoming filters because of %s", [&] {
        auto fresh = std::make_shared<incoming_chain_t>();
        runtime::spinlock_guard_t guard(receive_lock_);
        incoming_.swap(fresh);
    });
    logged("Unable to outcoming all filters because of %s", [&] {
        auto fresh = std::make_shared<outcoming_chain_t>();
        runtime::spinlock_guard_t guard(send_lock_);
        outcoming_.swap(fresh);
    });
    if (auto key = logging::is_enabled(logging::subsystems::transformation, logging::levels::trace3))
        logging::print(key, "%s: all filter removed from incoming and outcoming streams", name().c_str());
}

} // namespace network
