// The discovery explorer: requests, retries, answers and the end.
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <runtime/text/excerpt.hpp>

#include "explorer_cache.hpp"
#include "explorer_impl.hpp"
#include "network/ip/endpoint_text.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/closures.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/text/unicode.hpp"
#include "runtime/time/clock.hpp"

namespace network::discovery {

namespace impl {

namespace {

namespace levels = runtime::logging::levels;
// Explores one target: an unexpired cache entry is replayed to the handler, otherwise a request
// goes out by UDP and is repeated after a timeout without records while attempts remain. create()
// puts the explorer under a shared pointer and calls start(); from then on on_answer() and
// on_timer() drive it through the strand, sharing the records, the senders seen and the handler
// without a lock. The handler gets the records first and then an empty optional as the end, after
// which it is dropped. The outcome, found or empty, is stored for later explorations with the same
// key.
constexpr auto channel = runtime::logging::subsystems::discovery_explorer;

std::string udp_text(const udp::endpoint& e) { return ip::udp_endpoint_text(e, true, false, true); }

// The part of a text before its first NUL byte.
std::string up_to_nul(const std::string& text) { return text.substr(0, text.find('\0')); }

// A station's answer starts 0x00 0x00 or 0x00 0x01.
bool station_answer(const ip::sh_buffer& payload)
{
    // The size is tested first, so an empty or one-byte payload is not read past its end and is no
    // station's answer. Bytes 00 01 pass, 00 02 do not.
    return payload->size() >= 2 && payload->data()[0] == 0 && payload->data()[1] <= 1;
}

} // namespace

explorer_impl::explorer_impl(const sh_strand& strand, const udp::endpoint& target, const settings& options,
                             const handler_t& handler)
    : strand_(strand), target_(target), settings_(options), retries_(options.retries), handler_(handler)
{
    // send_request() decrements before it sends, so a count of 0 would wrap to 4294967295
    // attempts.
    if (options.retries == 0)
        exceptions_namespace::raise_BUG_exception("retries count in settings cannot be zero");
    if (options.timeout == 0)
        exceptions_namespace::raise_BUG_exception("timeout in settings cannot be zero");
    if (options.ttl == 0)
        exceptions_namespace::raise_BUG_exception("ttl in settings cannot be zero");
}

explorer_impl::~explorer_impl() = default;

// On a cache hit neither socket nor timer is made. On a miss both callbacks hold the explorer
// weakly, so the caller must keep the returned pointer for the exploration to go on.
void explorer_impl::start()
{
    auto& cache = explorer_cache::instance();
    {
        runtime::mutex_guard_t guard(cache.mutex);
        // Purging first means that the lookup below cannot hit an expired entry.
        cache.purge_expired();
        const auto found = cache.entries.find(cache_key{target_, settings_});
        if (found != cache.entries.end()) {
            if (handler_) {
                // Copied while the mutex is held, because the entry may be erased or replaced
                // before the posted function runs.
                auto records = found->second.records;
                handler_t handler = std::move(handler_);
                handler_ = nullptr;
                std::shared_ptr<explorer> self = shared_from_this();
                // Posted, not called: the handler runs outside the cache mutex and through the
                // strand like live answers, and self keeps the explorer alive until the end is
                // reported.
                boost::asio::post(*strand_, [records = std::move(records), handler = std::move(handler), self]() {
                    for (const auto& r : records)
                        handler(r, {}, self);
                    handler(std::nullopt, {}, self);
                });
            }
            return;
        }
    }
    // Socket and timer both get the strand's executor, so that on_answer() and on_timer() run one
    // at a time.
    const boost::asio::any_io_executor executor(*strand_);
    timer_ = timers::create_steady(executor);
    const auto answer = runtime::closures::weak::from_this(this, &explorer_impl::on_answer);
    socket_ = udp::create_client(executor,
                                 target_.address().is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6(),
                                 answer, channel, true, true);
    socket_->set_multicast_hops(settings_.ttl);
    // Requests to a group are not looped back to listeners on this host.
    socket_->set_multicast_loop(false);
    sent_at_ = runtime::clock_ns();
    send_request();
    arm_timer();
}

void explorer_impl::send_request()
{
    // Counts this request as spent: with retries = 3 the three requests leave 2, 1 and 0.
    // settings_.retries stays as given, because settings_ is part of the cache key.
    const std::uint32_t left = --retries_;
    records_.clear();
    if (const auto key = runtime::logging::is_enabled(channel, levels::trace))
        runtime::logging::print(key, "Send request to %s@%s, %u attempts left",
                                runtime::excerpt(settings_.name).c_str(), udp_text(target_).c_str(), left);
    auto bytes = std::make_shared<ip::vbuffer>(settings_.name.begin(), settings_.name.end());
    socket_->send(std::make_shared<udp::socket::discovery>(std::move(bytes)), target_);
}

void explorer_impl::arm_timer()
{
    timer_->expires_after(settings_.timeout);
    timer_->async_wait(runtime::closures::weak::from_this(this, &explorer_impl::on_timer));
}

void explorer_impl::report(const std::optional<record>& found, const boost::system::error_code& code)
{
    if (handler_)
        handler_(found, code, shared_from_this());
}

// Ends a round. With retries = 3 and a timeout of 300 ms, silence gives requests at 0, 300 and 600
// ms and the end at 900; a record accepted at 350 ms moves the end to 600, since a round with
// records is not repeated.
void explorer_impl::on_timer(const boost::system::error_code& error)
{
    // Comes from the cancel() in on_answer(), which has already reported the record and the end,
    // so only storing is left.
    if (error == boost::asio::error::operation_aborted) {
        store_results();
        return;
    }
    if (!error && retries_ != 0 && records_.empty()) {
        arm_timer();
        send_request();
        return;
    }
    // Closed before the end is reported, so that no record follows it.
    socket_.reset();
    if (handler_) {
        // Taken out of the member before the call, so the end cannot be reported twice.
        const handler_t handler = std::move(handler_);
        handler_ = nullptr;
        handler(std::nullopt, error, shared_from_this());
    }
    // Stored after the handler returns: an exploration with the same key started inside the
    // handler does not find this result yet.
    store_results();
}

void explorer_impl::on_answer(const ip::sh_buffer& payload, const udp::endpoint& from, const udp::sh_socket&)
{
    if (const auto key = runtime::logging::is_enabled(channel, levels::trace)) {
        runtime::logging::print(
            key, "Received answer from %s <%s>", udp_text(from).c_str(),
            runtime::quoted_excerpt(payload->data(), static_cast<std::size_t>(payload->size())).c_str());
    }
    // A sender counts once for the whole exploration, retries included, even if its first answer
    // is ignored further down.
    for (const auto& e : seen_)
        if (e == from)
            return;
    // Tested after the duplicate check, so only a new sender, the 257th or later, gets here; the
    // warning is logged once.
    if (seen_.size() >= max_senders) {
        if (!senders_bound_told_) {
            senders_bound_told_ = true;
            if (const auto key = runtime::logging::is_enabled(channel, levels::warning))
                runtime::logging::print(key, "Ignore answers of further senders: %zu have answered already",
                                        seen_.size());
        }
        return;
    }
    seen_.push_back(from);

    record found;
    // The address and port the datagram came from are reported as the server's TCP endpoint.
    found.endpoint =
        stream::stream_endpoint(std::in_place_index<0>, boost::asio::ip::tcp::endpoint(from.address(), from.port()));
    found.rtt = static_cast<std::int64_t>((runtime::clock_ns() - sent_at_) / 10);
    found.name.assign(reinterpret_cast<const char*>(payload->data()), static_cast<std::size_t>(payload->size()));

    if (station_answer(payload)) {
        if (const auto key = runtime::logging::is_enabled(channel, levels::trace))
            runtime::logging::print(key, "Ignore this answer because of it not a server answer");
        return;
    }
    // Both names are compared up to their first NUL and without letter case, so "central" accepts
    // "Central"; an empty name accepts any server. An ignored answer adds no record, so retries go
    // on.
    if (!settings_.name.empty() &&
        unicode::local::compare_nocase(up_to_nul(settings_.name).c_str(), up_to_nul(found.name).c_str()) != 0) {
        if (const auto key = runtime::logging::is_enabled(channel, levels::trace))
            runtime::logging::print(key, "Ignore this answer because of we find other server");
        return;
    }
    if (settings_.first) {
        if (const auto key = runtime::logging::is_enabled(channel, levels::debug))
            runtime::logging::print(key, "Stopped listening because of server has found");
        timer_->cancel();
        socket_.reset();
        if (!handler_)
            return;
        const handler_t handler = std::move(handler_);
        handler_ = nullptr;
        const std::shared_ptr<explorer> self = shared_from_this();
        handler(found, {}, self);
        handler(std::nullopt, {}, self);
        records_.push_back(std::move(found));
        return;
    }
    if (!handler_)
        return;
    // The call makes a temporary optional holding a copy, so found can still be moved into
    // records_ afterwards.
    report(found, {});
    records_.push_back(std::move(found));
}

void explorer_impl::store_results() { explorer_cache::instance().store(cache_key{target_, settings_}, records_); }

} // namespace impl

std::shared_ptr<explorer> explorer::create(const sh_strand& strand, const datagram_endpoint& target,
                                           const settings& options, const handler_t& handler)
{
    if (const auto* local = std::get_if<1>(&target)) {
        if (const auto key = runtime::logging::is_enabled(impl::channel, impl::levels::info))
            runtime::logging::print(key, "%s: discovery on unix domain sockets disabled",
                                    ip::local_endpoint_text(*local, "udx", 3, true).c_str());
        auto fake = std::make_shared<impl::fake_explorer_impl>();
        // Nothing is sent: the end is reported at once, as after an
        // exploration without answers, so that the caller moves on.
        if (handler) {
            std::shared_ptr<explorer> self = fake;
            boost::asio::post(*strand, [handler, self]() { handler(std::nullopt, {}, self); });
        }
        return fake;
    }
    auto object = std::make_shared<impl::explorer_impl>(strand, std::get<0>(target), options, handler);
    object->start();
    return object;
}

std::shared_ptr<explorer> explorer::create(const boost::asio::any_io_executor& executor,
                                           const datagram_endpoint& target, const settings& options,
                                           const handler_t& handler)
{
    return create(make_strand(executor), target, options, handler);
}

} // namespace network::discovery
