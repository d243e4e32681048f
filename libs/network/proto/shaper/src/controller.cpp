/*
 * Spreads transfer requests over several instances and shares bandwidth channels between them. A
 * client is tied to one instance, picked in turn when it is created; enqueue calls wrap the
 * request in a job and post it there, so the work itself runs later on that instance. Channels are
 * looked up by bandwidth ID and held weakly in the map, so one lives only as long as something
 * uses it. The lock covers the channel map and the turn counter; the instance list is filled
 * before the controller is handed out and is also read without it.
 */
#include <network/proto/shaper/controller.hpp>
#include <network/proto/shaper/instance.hpp>

#include "shaper_log.hpp"

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/env.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/numbers.hpp>

#include <algorithm>
#include <tuple>

namespace network::proto::shaper {

namespace detail {

void log(std::uint32_t subsystem, runtime::logging::level_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(true, subsystem, level, format, args);
    va_end(args);
}

void trace(std::uint32_t subsystem, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(runtime::switches().shaper_debug, subsystem, runtime::logging::levels::debug3, format,
                                args);
    va_end(args);
}

} // namespace detail

std::uint32_t chunk_window() noexcept { return runtime::switches().shaper_chunk_window; }

// ---------------------------------------------------------------- hidden

controller_hidden::controller_hidden(const boost::asio::any_io_executor& ex, std::uint32_t subsystem)
    : executor(ex), log_subsystem(subsystem)
{
    lock.init();
}

controller_hidden::~controller_hidden()
{
    instances.clear();
    channels.clear();
    lock.destroy();
}

// A live channel with the same ID is returned as it is, and the given bandwidths and chunk size
// are then ignored; set_bandwidths() is the way to change it. Looking up and creating under one
// lock keeps two callers from making two channels for one ID.
sh_channel_t controller_hidden::get_channel(const bandwidths_t& bandwidths, std::uint64_t chunk_size)
{
    runtime::spinlock_guard_t guard(lock);
    const auto found = channels.find(bandwidths.id);
    if (found != channels.end())
        if (sh_channel_t live = found->second.lock())
            return live;
    // A miss is also the moment to drop entries whose channel is gone.
    std::erase_if(channels, [](const auto& entry) { return entry.second.expired(); });
    sh_channel_t made = channel_t::make(executor, bandwidths, chunk_size, log_subsystem);
    channels[bandwidths.id] = made;
    return made;
}

// Round robin; the list is not empty, as instance_queue_sizes() returns at least one size, so the
// modulo is defined.
std::shared_ptr<controller_impl> controller_hidden::next()
{
    runtime::spinlock_guard_t guard(lock);
    auto instance = instances[next_instance];
    next_instance = (next_instance + 1) % instances.size();
    return instance;
}

// ---------------------------------------------------------------- controller

std::vector<std::uint64_t> controller::instance_queue_sizes(std::uint64_t q, std::int64_t n)
{
    if (n <= 0)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "instances");
    const auto cpus = static_cast<std::uint64_t>(n);
    // Zero stands for no limit, so each instance gets 0.
    if (q == 0)
        return std::vector<std::uint64_t>(cpus, 0);
    if (cpus == 1)
        return {q};
    // Fewer slots than processors make fewer instances, as a size of 0 would mean no limit: q = 3
    // on 8 processors gives 1, 1, 1.
    if (q <= cpus)
        return std::vector<std::uint64_t>(q, 1);
    // The remainder goes one each to the first instances: q = 10 on 4 processors gives 3, 3, 2, 2.
    std::vector<std::uint64_t> sizes(cpus, q / cpus);
    for (std::uint64_t i = 0; i < q % cpus; ++i)
        ++sizes[i];
    return sizes;
}

controller controller::make(const boost::asio::any_io_executor& executor, const sh_bandwidths_t& bandwidths,
                            std::uint32_t log_subsystem, std::uint64_t chunk_size)
{
    if (log_subsystem == 0)
        log_subsystem = runtime::logging::subsystems::text_protocol_shaper;
    const sh_bandwidths_t& bw = bandwidths ? bandwidths : default_bandwidths();
    auto h = std::make_shared<controller_hidden>(executor, log_subsystem);
    h->self = h;
    for (const auto size : instance_queue_sizes(bw->queue_size, runtime::cpu_count()))
        h->instances.push_back(std::make_shared<controller_impl>(executor, log_subsystem, size, chunk_size));
    // Binding needs an owned instance and the owner, so it follows construction. The first bind
    // creates the default channel and the others find it by ID, so the instances draw on the same
    // tokens.
    for (const auto& instance : h->instances)
        instance->bind(h, *bw);
    h->next_instance = 0;
    return controller(std::move(h));
}

namespace {

// The client's instance, and the enqueue trace.
std::shared_ptr<controller_impl> instance_of(const if_client_t* client, const std::weak_ptr<controller_impl>& weak,
                                             std::uint32_t subsystem, const char* direction, std::uint64_t bytes)
{
    auto instance = weak.lock();
    if (client)
        detail::trace(subsystem, "%s: enqueue %s (%s, %s bytes)", const_cast<if_client_t*>(client)->name().c_str(),
                      direction, instance ? "ok" : "expired", runtime::to_grouped_string(bytes).c_str());
    return instance;
}

} // namespace

void controller::enqueue_down(const wk_client_in_t& client, const sh_metadata_t& metadata, std::uint64_t size,
                              const sh_bandwidths_t& bandwidths) const
{
    const auto subsystem = hidden_->log_subsystem;
    const auto live = client.lock();
    if (!live) {
        detail::log(subsystem, runtime::logging::levels::debug2, "No client (down, %s bytes queue)",
                    runtime::to_grouped_string(size).c_str());
        return;
    }
    auto instance = instance_of(live.get(), live->instance_, subsystem, "down", size);
    if (!instance)
        return;
    // The job carries the weak client, so waiting in the queue does not keep the client alive; the
    // instance checks it again.
    controller_impl::job_t job;
    job.kind = controller_impl::job_t::kind_t::down;
    job.client_in = client;
    job.metadata = metadata;
    job.size = size;
    job.bandwidths = bandwidths;
    instance->post_job(std::move(job));
}

void controller::enqueue_up(const wk_client_out_t& client, const sh_metadata_t& metadata, network::request_queue data,
                            const sh_bandwidths_t& bandwidths) const
{
    // Shared so that the job and the record made from it refer to one queue; its size is also
    // needed for the log if the client is gone.
    auto shared = std::make_shared<network::request_queue>(std::move(data));
    const auto subsystem = hidden_->log_subsystem;
    const auto live = client.lock();
    if (!live) {
        detail::log(subsystem, runtime::logging::levels::debug2, "No client (up, %s bytes queue)",
                    runtime::to_grouped_string(shared->size()).c_str());
        return;
    }
    auto instance = instance_of(live.get(), live->instance_, subsystem, "up", shared->size());
    if (!instance)
        return;
    controller_impl::job_t job;
    job.kind = controller_impl::job_t::kind_t::up;
    job.client_out = client;
    job.metadata = metadata;
    job.data = std::move(shared);
    job.bandwidths = bandwidths;
    instance->post_job(std::move(job));
}

// Changes the live channel with the same ID, for all its users at once. Without one, nothing
// happens and the values are not kept.
void controller::set_bandwidths(const sh_bandwidths_t& bandwidths) const
{
    if (!bandwidths)
        return;
    sh_channel_t target;
    {
        runtime::spinlock_guard_t guard(hidden_->lock);
        for (auto it = hidden_->channels.begin(); it != hidden_->channels.end();) {
            sh_channel_t live = it->second.lock();
            if (!live) {
                it = hidden_->channels.erase(it);
                continue;
            }
            if (live->id() == bandwidths->id) {
                target = std::move(live);
                break;
            }
            ++it;
        }
    }
    // Applied outside the controller's lock: the channel takes its own.
    if (target)
        target->set_bandwidths(*bandwidths);
}

// Channels change at once, outside the controller's lock, while each instance changes its own size
// and records later, when it runs the job.
void controller::set_chunk_size(std::uint64_t chunk_size) const
{
    std::vector<sh_channel_t> live;
    {
        runtime::spinlock_guard_t guard(hidden_->lock);
        for (auto it = hidden_->channels.begin(); it != hidden_->channels.end();) {
            if (sh_channel_t channel = it->second.lock()) {
                live.push_back(std::move(channel));
                ++it;
            } else {
                it = hidden_->channels.erase(it);
            }
        }
    }
    for (const auto& channel : live)
        channel->set_chunk_size(chunk_size);
    for (const auto& instance : hidden_->instances) {
        controller_impl::job_t job;
        job.kind = controller_impl::job_t::kind_t::chunk_size;
        job.size = chunk_size;
        instance->post_job(std::move(job));
    }
}

bool controller::is_queued(const if_client_t& client, const metadata_t& metadata) const
{
    for (const auto& instance : hidden_->instances)
        if (instance->is_queued(&client, metadata))
            return true;
    return false;
}

// Figures are copied first, so fn is called with no instance lock held. Instances with the fewest
// records come first; equal ones keep their order.
void controller::for_each_instance(const instance_fn_t& fn) const
{
    // (record_count, chunk_size, queue_size, number)
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> rows;
    for (const auto& instance : hidden_->instances) {
        std::uint64_t count = 0, chunk = 0, queue = 0, number = 0;
        instance->counts(count, chunk, queue, number);
        rows.emplace_back(count, chunk, queue, number);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (const auto& [count, chunk, queue, number] : rows)
        fn(number, queue, chunk, count);
}

// ---------------------------------------------------------------- client

if_client_t::if_client_t(const controller& shaper) : instance_(shaper.hidden_->next()) {}

if_client_t::~if_client_t() = default;

// 0 means the instance is gone; real numbers start at 1.
std::uint64_t if_client_t::instance_number() const
{
    const auto instance = instance_.lock();
    return instance ? instance->number() : 0;
}

// The loop subtracts one without going below zero, even when acknowledgements arrive on several
// threads; a failed exchange reloads before.
void if_client_t::on_ack_range(std::uint32_t sequence_number)
{
    std::uint32_t before = in_flight.load();
    do {
        if (before == 0)
            ::exceptions_namespace::raise_BUG_exception("unexpected ACK_RANGE received (sequence number %u)",
                                                        sequence_number);
    } while (!in_flight.compare_exchange_weak(before, before - 1));
    // Only an acknowledgement that finds the window full wakes the instance: with a window of 4,
    // going from 4 to 3 kicks and going from 3 to 2 does not.
    if (before >= chunk_window())
        if (const auto instance = instance_.lock())
            instance->kick();
}

} // namespace network::proto::shaper
