/*
 * Steps queued transfers through rate limits: a download record acknowledges one piece once its
 * tokens are taken, and an upload record cuts a request queue into chunks and sends them one by
 * one. The base class resolves the weak client reference in try_step and hands over to the derived
 * step. Both kinds of step take tokens through take_tokens, from the instance's channel and then
 * from the record's own. The return value reports progress, done reports that the record is
 * finished, and delay_ms carries the wait a channel asked for.
 */
#include <network/proto/shaper/instance.hpp>
#include <network/proto/shaper/record.hpp>

#include "shaper_log.hpp"

#include <network/queue/factories.hpp>

#include <algorithm>
#include <exception>

namespace network::proto::shaper {

if_record_t::if_record_t(std::weak_ptr<if_client_t> client, const void* client_address, sh_metadata_t metadata,
                         sh_channel_t channel, std::weak_ptr<controller_impl> instance, std::uint64_t chunk_size,
                         std::uint32_t log_subsystem)
    : client_(std::move(client)),
      metadata_(std::move(metadata)),
      channel_(std::move(channel)),
      instance_(std::move(instance)),
      client_address_(client_address),
      chunk_size_(chunk_size),
      log_subsystem_(log_subsystem)
{
}

if_record_t::~if_record_t() = default;

bool if_record_t::same(const void* client_address, const metadata_t& metadata) const
{
    // The address serves for comparison alone, so a record can still be matched after its client
    // has expired.
    return client_address == client_address_ && metadata_->equals(metadata);
}

bool if_record_t::try_step(const sh_channel_t& instance_channel, std::uint64_t& delay_ms, bool& done)
{
    const auto client = client_.lock();
    // A client that is gone or not ready ends the record: done without progress, and nothing is
    // sent.
    if (!client) {
        done = true;
        return false;
    }
    if (client->ready_override || client->is_ready())
        return step(client, instance_channel, delay_ms, done);
    detail::log(log_subsystem_, runtime::logging::levels::debug3, "%s: client is not in ready state",
                client->name().c_str());
    done = true;
    return false;
}

// Takes n tokens from both channels or from neither, so a refusal costs the caller nothing.
bool if_record_t::take_tokens(const sh_channel_t& instance_channel, std::uint64_t n, std::uint64_t& delay_ms)
{
    const auto first = instance_channel->consume(n);
    if (first.must_wait) {
        delay_ms = first.delay_ms;
        return false;
    }
    // A record whose own channel is the instance's must not pay twice for the same bytes.
    if (channel_ && channel_ != instance_channel) {
        const auto second = channel_->consume(n);
        if (second.must_wait) {
            // The first channel has already granted n; without this the instance would lose tokens
            // for bytes that did not move.
            instance_channel->give_back(n);
            delay_ms = second.delay_ms;
            return false;
        }
        // A granted take can still carry a delay, as when little is left in the bucket, so the
        // longer of the two counts.
        delay_ms = std::max(first.delay_ms, second.delay_ms);
        return true;
    }
    delay_ms = first.delay_ms;
    return true;
}

void if_record_t::kick_instance() const
{
    if (const auto instance = instance_.lock())
        instance->kick();
}

// ---------------------------------------------------------------- download

record_in_t::record_in_t(const wk_client_in_t& client, const void* client_address, sh_metadata_t metadata,
                         sh_channel_t channel, std::weak_ptr<controller_impl> instance, std::uint64_t chunk_size,
                         std::uint32_t log_subsystem, std::uint64_t piece_size)
    : if_record_t(client, client_address, std::move(metadata), std::move(channel), std::move(instance), chunk_size,
                  log_subsystem),
      size(piece_size),
      untaken_(piece_size)
{
}

bool record_in_t::step(const std::shared_ptr<if_client_t>& client, const sh_channel_t& instance_channel,
                       std::uint64_t& delay_ms, bool& done)
{
    // Up to two chunks at once; a larger piece in chunk-sized steps, each kept once taken.
    const std::uint64_t step_size = chunk_size_ != 0 && size > 2 * chunk_size_ ? chunk_size_ : untaken_;
    // With 7168-byte chunks, 14336 bytes are taken at once, but 14337 as 7168, 7168 and 1. A piece
    // of size zero skips the loop and is acknowledged straight away.
    while (untaken_ != 0) {
        const std::uint64_t n = std::min(step_size, untaken_);
        if (!take_tokens(instance_channel, n, delay_ms))
            return false;
        // Kept in the record, so a step that has to wait resumes here and does not pay again for
        // earlier chunks.
        untaken_ -= n;
    }
    static_cast<if_client_in_t&>(*client).send_ack(metadata_);
    kick_instance();
    done = true;
    return true;
}

// ---------------------------------------------------------------- upload

record_out_t::record_out_t(const wk_client_out_t& client, const void* client_address, sh_metadata_t metadata,
                           sh_channel_t channel, std::weak_ptr<controller_impl> instance, std::uint64_t chunk_size,
                           std::uint32_t log_subsystem, network::sh_request_queue data)
    : if_record_t(client, client_address, std::move(metadata), std::move(channel), std::move(instance), chunk_size,
                  log_subsystem),
      data_(std::move(data)),
      total_(data_->size())
{
    // An empty queue leaves current_ null, and get_chunk then reports the end at once.
    current_ = data_->front();
    if (current_) {
        const auto view = current_->view();
        read_ = view.first;
        left_ = view.second;
    }
}

network::sh_request_queue record_out_t::get_chunk(if_client_out_t& client)
{
    // The read position moves on when a chunk is built, so an unsent chunk must be offered again;
    // building another would skip its bytes.
    if (pending_chunk_)
        return pending_chunk_;
    // A loop, because several empty requests may follow one another.
    while (current_ && left_ == 0) {
        current_ = static_cast<const network::queue::request*>(current_->next_);
        if (current_) {
            const auto view = current_->view();
            read_ = view.first;
            left_ = view.second;
        }
    }
    if (!current_)
        return nullptr;
    // Limited by what is left of the current request, so a chunk never spans two requests.
    const std::uint64_t b = std::min(left_, chunk_size_);
    detail::log(log_subsystem_, runtime::logging::levels::debug3,
                "%s: preparing entity \"%.*s\" chunk %lu-%lu [%lu] to client", client.name().c_str(),
                static_cast<int>(metadata_->entity.len), metadata_->entity.ptr, static_cast<unsigned long>(offset_),
                static_cast<unsigned long>(offset_ + b), static_cast<unsigned long>(total_));
    const bool last = offset_ + b == total_;
    auto request = network::queue::make_const_request(
        read_, b, [instance = instance_, data = std::weak_ptr<network::request_queue>(data_), last](bool sent) {
            // The original requests are marked only when the final chunk is reported sent. Both
            // references are weak, so the callback keeps neither the queue nor the instance alive.
            if (sent && last)
                if (const auto queue = data.lock())
                    for (auto* r = queue->front(); r; r = static_cast<network::queue::request*>(r->next_))
                        r->mark_sent();
            if (const auto target = instance.lock())
                target->kick();
        });
    pending_chunk_ = std::make_shared<network::request_queue>(
        client.make_chunk(client, std::move(request), metadata_, offset_, b, total_));
    read_ += b;
    offset_ += b;
    left_ -= b;
    return pending_chunk_;
}

bool record_out_t::step(const std::shared_ptr<if_client_t>& client, const sh_channel_t& instance_channel,
                        std::uint64_t& delay_ms, bool& done)
{
    auto& out = static_cast<if_client_out_t&>(*client);
    // A full window returns without touching done or delay_ms; the record stays unfinished.
    if (out.in_flight.load() >= chunk_window())
        return false;
    const auto chunk = get_chunk(out);
    if (!chunk) {
        detail::log(log_subsystem_, runtime::logging::levels::debug3, "%s: entity \"%.*s\" chunks sent to client",
                    out.name().c_str(), static_cast<int>(metadata_->entity.len), metadata_->entity.ptr);
        done = true;
        return false;
    }
    if (!take_tokens(instance_channel, chunk->size() + 5, delay_ms))
        return false;
    // Counted before the send, so an acknowledgement handled before send returns finds its place
    // already taken.
    ++out.in_flight;
    try {
        if (out.send(chunk)) {
            // Dropped only after an accepted send; a refusal or an exception leaves the same chunk
            // for the next step.
            pending_chunk_.reset();
            return true;
        }
        --out.in_flight;
        return false;
    } catch (const std::exception& e) {
        // The place goes back as for a refused send, so failing sends cannot use up the window.
        --out.in_flight;
        detail::log(log_subsystem_, runtime::logging::levels::error,
                    "%s: unable to send scheduled updates to client because of %s", out.name().c_str(), e.what());
        return false;
    }
}

} // namespace network::proto::shaper
