#pragma once
// One queued transfer of the bandwidth shaper: a received piece waiting for its acknowledgement
// (record_in_t) or an entity being cut into upload chunks (record_out_t).
//
// A record is stepped by its instance's record pass (on the instance's strand, records lock held):
// step moves data when the client is ready and the buckets allow, and sets done when the record
// has finished (piece acknowledged, every chunk cut); try_step also finishes the record of a
// client that is gone or not ready.
//
// Tokens follow the two-channel rule: first the instance's default channel, then, when the record
// names another limit ID, the record's own channel as well (what that refuses goes back to the
// first).

#include <network/proto/shaper/channel.hpp>
#include <network/proto/shaper/client.hpp>

#include <network/queue/request.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace network::proto::shaper {

class controller_impl;

class if_record_t : public std::enable_shared_from_this<if_record_t> {
public:
    if_record_t(std::weak_ptr<if_client_t> client, const void* client_address, sh_metadata_t metadata,
                sh_channel_t channel, std::weak_ptr<controller_impl> instance, std::uint64_t chunk_size,
                std::uint32_t log_subsystem);
    virtual ~if_record_t();
    if_record_t(const if_record_t&) = delete;
    if_record_t& operator=(const if_record_t&) = delete;

    // Moves what the buckets allow; true when data moved. delay_ms: how long the record wants to
    // wait (0: no wish); done: the record is finished.
    virtual bool step(const std::shared_ptr<if_client_t>& client, const sh_channel_t& instance_channel,
                      std::uint64_t& delay_ms, bool& done) = 0;

    // step when the client lives and is ready; else done.
    bool try_step(const sh_channel_t& instance_channel, std::uint64_t& delay_ms, bool& done);

    // The same client (by address) with equal metadata.
    bool same(const void* client_address, const metadata_t& metadata) const;
    bool client_gone() const noexcept { return client_.expired(); }
    // The client's address and the metadata's hash: where the instance's index keeps the record.
    std::pair<const void*, std::size_t> key() const noexcept { return {client_address_, metadata_->hash()}; }
    void set_chunk_size(std::uint64_t chunk_size) noexcept { chunk_size_ = chunk_size; }

protected:
    // Takes n bytes' worth of tokens by the two-channel rule; false with the delay to wait.
    bool take_tokens(const sh_channel_t& instance_channel, std::uint64_t n, std::uint64_t& delay_ms);
    void kick_instance() const;

    std::weak_ptr<if_client_t> client_;
    sh_metadata_t metadata_;
    sh_channel_t channel_;
    std::weak_ptr<controller_impl> instance_;
    const void* client_address_;
    std::uint64_t chunk_size_;
    std::uint32_t log_subsystem_;
};

// A received piece: its ACK_RANGE goes out once the buckets gave its size.
class record_in_t final : public if_record_t {
public:
    record_in_t(const wk_client_in_t& client, const void* client_address, sh_metadata_t metadata, sh_channel_t channel,
                std::weak_ptr<controller_impl> instance, std::uint64_t chunk_size, std::uint32_t log_subsystem,
                std::uint64_t size);

    bool step(const std::shared_ptr<if_client_t>& client, const sh_channel_t& instance_channel, std::uint64_t& delay_ms,
              bool& done) override;

    const std::uint64_t size;

private:
    // Bytes whose tokens are still to be taken. A piece of up to two chunks takes them at once, a
    // larger one in chunk-sized steps (a bucket may hold no more than two chunks).
    std::uint64_t untaken_;
};

// An entity to upload, cut into chunks that never span two requests of its queue.
class record_out_t final : public if_record_t {
public:
    record_out_t(const wk_client_out_t& client, const void* client_address, sh_metadata_t metadata,
                 sh_channel_t channel, std::weak_ptr<controller_impl> instance, std::uint64_t chunk_size,
                 std::uint32_t log_subsystem, network::sh_request_queue data);

    bool step(const std::shared_ptr<if_client_t>& client, const sh_channel_t& instance_channel, std::uint64_t& delay_ms,
              bool& done) override;

    std::uint64_t total() const noexcept { return total_; }

private:
    // The pending chunk, or the next one cut from data; null when all is cut.
    network::sh_request_queue get_chunk(if_client_out_t& client);

    network::sh_request_queue data_;
    const network::queue::request* current_ = nullptr;
    const char* read_ = nullptr;
    std::uint64_t total_;
    std::uint64_t left_ = 0;
    std::uint64_t offset_ = 0;
    network::sh_request_queue pending_chunk_;
};

} // namespace network::proto::shaper
