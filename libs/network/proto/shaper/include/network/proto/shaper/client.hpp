#pragma once
// What the bandwidth shaper sees of the application side: the metadata that names one transfer
// piece, and the clients it paces (downloads acknowledged through if_client_in_t, uploads cut into
// chunks and sent through if_client_out_t).
//
// The shaper holds clients only weakly and never keeps one alive. A client is constructed with
// the controller that paces it and is assigned one of its instances, in turn.
//
// Threads: is_ready, name, send_ack, make_chunk and send are called on the assigned instance's
// strand (inside its record pass, with the instance's records lock held: they must not call back
// into is_queued or for_each_instance). on_ack_range may be called from any thread.

#include <network/queue/request.hpp>

#include <runtime/text/lstr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace network::proto::shaper {

class controller;
class controller_impl; // controller::impl, one shaper instance

// The entity name of one transfer piece. The application side's subclass adds what tells two
// pieces apart.
class metadata_t {
public:
    metadata_t() noexcept = default;
    explicit metadata_t(runtime::lstr_t entity_name) noexcept : entity(entity_name) {}
    virtual ~metadata_t() = default;

    // Whether both name the same piece (here: the same entity name).
    virtual bool equals(const metadata_t& other) const { return entity.view() == other.entity.view(); }

    // A number equal for any two pieces that equals calls the same; the queue looks pieces up by
    // it. The default puts every piece of a client under one number: a subclass that overrides
    // equals overrides this to match, or its lookups walk all of a client's pieces.
    virtual std::size_t hash() const noexcept { return 0; }

    // The entity name; the subclass owns the bytes.
    runtime::lstr_t entity;

protected:
    metadata_t(const metadata_t&) = default;
    metadata_t& operator=(const metadata_t&) = default;
};
using sh_metadata_t = std::shared_ptr<metadata_t>;

class if_client_t {
public:
    // Takes the controller's next instance (round robin).
    explicit if_client_t(const controller& shaper);
    virtual ~if_client_t();
    if_client_t(const if_client_t&) = delete;
    if_client_t& operator=(const if_client_t&) = delete;

    // The session is ready for transfers.
    virtual bool is_ready() = 0;
    // The client's name, for log lines.
    virtual std::string name() = 0;

    // The number of the assigned instance (0 once the controller is gone).
    std::uint64_t instance_number() const;

    // An incoming ACK_RANGE that acknowledges an upload chunk: frees one place of the window and
    // wakes the instance when records may be waiting for it. With nothing in flight it raises
    // BUG_exception "unexpected ACK_RANGE received (sequence number %u)" and in_flight stays 0.
    void on_ack_range(std::uint32_t sequence_number);

    // Upload chunks sent and not yet acknowledged.
    std::atomic<std::uint32_t> in_flight{0};
    // Treat the client as ready without asking is_ready.
    bool ready_override = false;

private:
    friend class controller;
    friend class controller_impl;
    // The assigned instance, held weakly: the controller owns it.
    std::weak_ptr<controller_impl> instance_;
};

// A client of downloads: the shaper acknowledges each received piece when its bucket allows.
class if_client_in_t : public if_client_t {
public:
    using if_client_t::if_client_t;
    // Sends the ACK_RANGE of the piece that the metadata names.
    virtual void send_ack(const sh_metadata_t& metadata) = 0;
};

// A client of uploads: the shaper cuts an entity into chunks and sends them through it, at most
// the window (ZLVSRD_SHAPER_CHUNK_WINDOW) unacknowledged at a time.
class if_client_out_t : public if_client_t {
public:
    using if_client_t::if_client_t;
    // The chunk command that carries data (a request over the chunk's bytes, not a copy) as the
    // bytes offset .. offset + length of an entity of total bytes.
    virtual network::request_queue make_chunk(if_client_out_t& client, network::request_queue&& data,
                                              const sh_metadata_t& metadata, std::uint64_t offset, std::uint64_t length,
                                              std::uint64_t total) = 0;
    // Sends a built chunk command; false when the client refuses it (it is offered again later).
    virtual bool send(const network::sh_request_queue& chunk) = 0;
};

using wk_client_in_t = std::weak_ptr<if_client_in_t>;
using wk_client_out_t = std::weak_ptr<if_client_out_t>;

} // namespace network::proto::shaper
