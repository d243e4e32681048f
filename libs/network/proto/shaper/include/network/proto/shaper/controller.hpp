#pragma once
// The bandwidth shaper: paces entity transfers between the agent and the server so that the
// traffic of each bandwidth-limit ID keeps to its token bucket (channel.hpp).
//
//   download: every received piece is handed in with enqueue_down; its ACK_RANGE goes out (the
//             client's send_ack) only when the bucket has room for its size, so the pace of the
//             acknowledgements sets the server's sending rate.
//   upload:   enqueue_up hands in an entity's bytes; they are cut into chunks of the chunk size and
//             sent through the client when the bucket has room, at most the window
//             (ZLVSRD_SHAPER_CHUNK_WINDOW) of them unacknowledged per client.
//
// The work is split over instances (controller::impl), one strand each, as many as CPUs unless
// the queue size says fewer; clients are assigned to them in turn. One channel per limit ID is
// shared by every instance, so the split does not multiply the bandwidth.
//
// A controller is a handle: copies share one set of instances. Destroying the last copy ends the
// pacing; completions that come later find nothing.
//
// Threads: every operation may be called from any thread. Log lines go to the controller's log
// subsystem ("TextProtocol/Shaper" unless make is given another).

#include <network/proto/shaper/channel.hpp>
#include <network/proto/shaper/client.hpp>

#include <network/queue/request.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace network::proto::shaper {

class controller_hidden;

class controller {
public:
    using hidden = controller_hidden;
    using impl = controller_impl;
    // (number, queue_size, chunk_size, record_count) of one instance.
    using instance_fn_t = std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t)>;

    // The instances for the bandwidths' queue size and the CPU count. A log subsystem of 0 selects
    // "TextProtocol/Shaper".
    static controller make(const boost::asio::any_io_executor& executor, const sh_bandwidths_t& bandwidths,
                           std::uint32_t log_subsystem, std::uint64_t chunk_size);

    // The queue size of each instance for queue size q and n CPUs: n instances without limit when
    // q is 0; else q spread over min(q, n) instances (one instance with q on one CPU). n = 0
    // raises BUG_exception "assertion failed: instances".
    static std::vector<std::uint64_t> instance_queue_sizes(std::uint64_t q, std::int64_t n);

    // A received piece of size bytes: acknowledged through the client when the bucket allows.
    // Queued once per (client, equal metadata). A piece larger than twice the chunk size takes
    // its tokens in chunk-sized steps.
    void enqueue_down(const wk_client_in_t& client, const sh_metadata_t& metadata, std::uint64_t size,
                      const sh_bandwidths_t& bandwidths) const;
    // An entity to upload: the queue is taken over and sent in chunks through the client.
    void enqueue_up(const wk_client_out_t& client, const sh_metadata_t& metadata, network::request_queue data,
                    const sh_bandwidths_t& bandwidths) const;
    // New bandwidths for the live channel of bandwidths.id (nothing when there is none).
    void set_bandwidths(const sh_bandwidths_t& bandwidths) const;
    // A new chunk size for every channel, instance and queued record.
    void set_chunk_size(std::uint64_t chunk_size) const;
    // Whether a piece of this client with equal metadata is queued.
    bool is_queued(const if_client_t& client, const metadata_t& metadata) const;
    // Calls fn for every instance, fewest records first (ties in instance order).
    void for_each_instance(const instance_fn_t& fn) const;

private:
    friend class if_client_t;
    explicit controller(std::shared_ptr<controller_hidden> h) noexcept : hidden_(std::move(h)) {}

    std::shared_ptr<controller_hidden> hidden_;
};

} // namespace network::proto::shaper
