// The transformation layer: between the discovery layer below (which owns the
// transport and the socket) and the text protocol layer above.
//
// Sending: the upper layer's send units wait in a queue and go down in
// batches, one batch at a time.  A request larger than the block size is cut
// into slices that point into it (no copy); a batch closes once it holds a
// block's worth of bytes when it took such a slice, else once it holds
// max_batch bytes, or ends with a unit that starts TLS.  The batch passes the
// outcoming filters in the order they were added (compression, then
// encryption), and every batch that took data ends with a flush of that
// chain, so the peer can decode all of it.  Without filters the small
// requests of a batch are copied into one buffer of the layer's, reused from
// batch to batch, so that the socket writes the batch at once.  Completion
// callbacks of the data run once the batch holding their last byte has been
// sent.  A batch that does not go out (the connection below is gone) ends as
// well: its callbacks run without success and the next batch goes down, so
// nothing of a lost connection holds up the sending on the next one.  The
// units queued while a delivery runs (the answers to the commands it carries)
// go down together once it is over, in the same job of the strand.
//
// Receiving: every block from below passes the incoming filters from the last
// added to the first (decryption, then decompression) and goes upward as one
// delivery.  A filter that rejects the bytes makes a violation of the
// connection; any other failure while delivering is a violation as well and
// never leaves the delivering job.  After a violation nothing more is read
// from the peer or delivered, the subscriber is told (its answer, the
// VIOLATION line, can still be sent: only the incoming chain is broken), and
// the connection is closed once nothing waits to be sent.
//
// Back-pressure: what waits to be sent (the queued units and the batch with
// the transport) is counted in plain bytes, each unit with unit_overhead on
// top for the memory it holds besides its bytes.  Once that passes
// max_unsent_output after a delivery, the layer stops reading from the peer
// (input already received waits, undelivered) and logs a warning; it reads on,
// gives the freed memory back to the system and delivers what waited once the
// count is down to a quarter of the bound.  Output the subscriber makes of
// its own (not answers) is its to hold back: it asks output_backlogged()
// before it sends, and once a count past the bound is down to a quarter of
// it, the layer gives the memory back and tells it with on_output_drained.  A peer that sends without reading
// what it is answered thus holds a bounded amount of the agent's memory.
// One delivery may carry many commands (a block of small requests, or what a
// few bytes of compressed input inflate to): the subscriber that takes them
// one at a time asks output_backlogged() before each and hands the commands it
// has not started back with hold_input.  They wait, plain, ahead of any later
// input, and are delivered again once the output has drained; while they wait
// the layer reads nothing.  At a disconnect, input still held is dropped: its
// answers could not be sent.
//
// Threads: every upward event, every batch completion and every delivery runs
// on the layer's strand (the transport's, unless the settings name an
// executor: then a strand of its own on that executor).  The send lock guards
// the send side and the outcoming chain, the receive lock the pending input
// and the incoming chain; nothing holds both.  Single filters are added and
// removed from the thread that runs the strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "network/discovery/layer_common.hpp"
#include "network/layers/discovery_layer.hpp"
#include "network/layers/filters.hpp"
#include "network/queue/request.hpp"
#include "network/strand/strand.hpp"
#include "runtime/sys/lock.hpp"

namespace network {

// What the transformation layer reports upward; all on its strand except
// on_send_stat, which comes from the sending call.
class transformation_layer_events {
public:
    // A connection attempt ended (ok, or not with the reason).
    virtual void on_connected(bool ok, const std::string& reason) = 0;
    // The connection is gone; everything received before was delivered.
    virtual void on_disconnected(const std::string& reason) = 0;
    // The decoded bytes of one delivery; the receiver may take the requests.
    virtual void on_recv(request_queue& data) = 0;
    // A TLS handshake started by async_send_handshake completed.
    virtual void on_handshake_done() = 0;
    // Received bytes were rejected; nothing more is read, and the connection
    // is closed once what is queued to send (an answer to this) has gone.
    virtual void on_violation(const char* reason) = 0;
    // Just before on_recv: the bytes before and after the incoming chain.
    virtual void on_recv_stat(std::uint64_t wire_bytes, std::uint64_t plain_bytes) = 0;
    // After a batch went down: the bytes before and after the outcoming chain.
    virtual void on_send_stat(std::uint64_t plain_bytes, std::uint64_t wire_bytes) = 0;
    // The unsent output was over max_unsent_output and is down to a quarter of it again: what
    // waited above for it may be sent now. Nothing by default.
    virtual void on_output_drained() {}
    virtual ~transformation_layer_events() = default;
};

class transformation_layer : public discovery_layer_events, public std::enable_shared_from_this<transformation_layer> {
    struct private_tag {};

public:
    using sh_outcoming_filter = network::sh_outcoming_filter;
    using sh_incoming_filter = network::sh_incoming_filter;
    using sh_context = discovery_layer::sh_context;

    // One send unit: its data, whether TLS starts right after it, and whether
    // a filter joins once it has been sent.  Either ends the unit's batch, so
    // nothing queued behind it goes down before the change is in place.
    struct req_wrapper_t {
        request_queue data;
        bool handshake_after = false;
        bool filter_after = false;
    };
    using sh_req_t = std::shared_ptr<req_wrapper_t>;

    // The bound on unsent output: far above what one command's answer needs
    // (a file-service read answer is at most 255 KiB, a batch 8 KiB), small
    // beside the memory of the host.
    static constexpr std::uint64_t max_unsent_output = 4u << 20;
    // What a queued unit costs besides its bytes (its wrapper, requests and
    // completions), counted against the same bound.
    static constexpr std::uint64_t unit_overhead = 512;
    // The most bytes a batch takes from whole units (a block when it took a
    // slice of a larger request).
    static constexpr std::uint64_t max_batch = 64u << 10;
    // Requests up to this size are copied into the batch's own buffer.
    static constexpr std::uint64_t copy_limit = 512;

    // A layer over a new discovery layer (made on the settings' executor when
    // set, else on `executor`), with its own copy of the settings.
    static std::shared_ptr<transformation_layer> create(boost::asio::any_io_executor executor,
                                                        const layer_common_t& settings);

    transformation_layer(private_tag, boost::asio::any_io_executor&& executor, const layer_common_t& settings);
    ~transformation_layer() override;
    transformation_layer(const transformation_layer&) = delete;
    transformation_layer& operator=(const transformation_layer&) = delete;

    // The one receiver of the events, held weakly.
    void set_subscriber(const std::weak_ptr<transformation_layer_events>& subscriber);

    // Queues one send unit and starts a batch when none is with the
    // transport.  On a failure the send side is dropped, the connection
    // closed and the error passed on.
    void async_send(request_queue&& data);
    // The same; the batch ends with this unit (which may be empty) and TLS
    // starts right after its bytes.
    void async_send_handshake(request_queue&& data);
    // The same; the batch ends with this unit, and once it has been sent the
    // filter joins the outcoming chain: it applies to everything queued after.
    void async_send_add_filter(request_queue&& data, const sh_outcoming_filter& filter);

    // The chains.  A filter added to the outcoming chain applies to all data
    // not yet taken into a batch; one added to the incoming chain applies
    // from the next delivery on.  The removers take the last filter of a
    // chain that must not be empty.
    void add_outcoming_filter(const sh_outcoming_filter& filter);
    void add_incoming_filter(const sh_incoming_filter& filter);
    void remove_outcoming_filter();
    void remove_incoming_filter();
    void remove_all_filters();

    // The discovery layer's operations; connect_next first drops the send side
    // (the reason is that of the endpoint given up, for the walk's failure).
    void connect(const std::string& endpoints);
    void attach(const stream::stream_socket_ptrs& socket);
    void reconnect(bool wrap);
    void connect_next(bool wrap, const std::string& reason = std::string());
    void close();
    void set_tls_context(const sh_context& context);
    void set_handshake_failure_handler(std::function<void()> handler);
    void set_idle_timeout(std::int64_t timeout);
    void restart_idle_timer();
    void update_settings(const discovery::explorer::settings& settings);
    void transport_statistics(transport_stats_t& out) const;
    std::int64_t connected_since() const;
    std::string socket_text(bool with_scheme, bool with_name, bool with_port) const;
    std::string socket_text(const utils::interface_list& interfaces) const;

    // The transport's name: "<unbound>", the socket's endpoint text, or that
    // text and "/dead" after a disconnection.
    std::string name() const;
    const sh_strand& strand() const noexcept { return strand_; }
    // The output waiting to be sent, as the back-pressure counts it.
    std::uint64_t unsent_output() const;
    // The unsent output is over max_unsent_output: nothing more should be
    // answered until it drains.
    bool output_backlogged() const;
    // Inside on_recv (strand): the part of the delivery the subscriber did not
    // take, because the output is backlogged.  It is delivered again, before
    // anything received later and without passing the filters again, once the
    // output has drained.
    void hold_input(request_queue&& rest);
    // The byte counts of the current connection (reset when it is reported).
    void counters(std::uint64_t& received_wire, std::uint64_t& sent_wire, std::uint64_t& received_plain,
                  std::uint64_t& sent_plain) const;

    // The discovery layer's events.
    void on_connected(bool ok, const std::string& reason) override;
    void on_disconnected(const std::string& reason) override;
    void on_recv(request_queue& data) override;
    void on_handshake_done() override;

private:
    using outcoming_chain_t = std::vector<sh_outcoming_filter>;
    using incoming_chain_t = std::vector<sh_incoming_filter>;

    void queue_unit(sh_req_t&& unit);
    void process_more_requests(sh_req_t&& unit);
    // How a piece ends: a unit that starts TLS, or one that ends its batch.
    struct piece_end_t {
        bool handshake = false;
        bool ends_batch = false;
        // The piece is a slice of a request larger than the block.
        bool slice = false;
    };
    // Takes the next piece of the head unit into `piece`; under the send lock.
    piece_end_t take_piece(request_queue& piece);
    // Appends a piece to the plain batch: small requests copied into the
    // batch buffer, the others as they are; under the send lock.
    void gather(request_queue&& piece);
    // Ends the copied run of the batch buffer; under the send lock.
    void close_copied_run();
    // Starts the batch of what was queued while a delivery ran.
    void send_gathered();
    // The end of the batch of that serial number, sent or not; posted onto the strand.
    void send_completion(std::uint64_t serial, bool sent);
    void send_completion1(std::uint64_t serial, bool sent);
    // process_more_requests from the strand: a failure is logged and closes
    // the connection.
    void send_more();
    void deliver_requests();
    // Hands plain bytes to the subscriber; a failure is the connection's
    // violation.
    void deliver_plain(request_queue& data, std::uint64_t wire, bool count);
    // Back-pressure (strand): stops reading while the unsent output is over
    // the bound; once an output past the bound has drained, gives the memory
    // back, reads on and tells the subscriber.
    void pause_reading();
    void on_drained_if_so();
    // A violation of the connection (strand): reported, nothing more read
    // or delivered, the connection closed once the output has gone.
    void violation(const char* reason);
    void close_when_sent();
    // Drops the input received and held (receive lock).
    void drop_input();
    void finalize_disconnect();
    void on_disconnected_impl(const std::string& reason);
    void cleanup();
    void print_statistics();
    void post(void (transformation_layer::*member)());
    std::shared_ptr<transformation_layer_events> subscriber() const;

    std::shared_ptr<outcoming_chain_t> outcoming_;
    std::shared_ptr<incoming_chain_t> incoming_;
    layer_common_t settings_;
    // The request being cut into slices (taken out of its unit), and the
    // bytes already cut from it.
    std::shared_ptr<request_queue> cut_source_;
    std::uint64_t cut_offset_ = 0;
    std::deque<sh_req_t> send_queue_;
    request_queue in_flight_;
    request_queue batch_output_;
    std::uint64_t batch_bytes_ = 0;
    bool sending_ = false;
    // The number of the last batch handed down (send lock).
    std::uint64_t batch_serial_ = 0;
    // A delivery runs: units queued now wait for its end (send lock).
    bool gathering_ = false;
    // The batch buffer of copied requests, its used bytes and the start of
    // the run not yet in the batch (send lock).  A new one is made when the
    // socket still holds the last.
    std::shared_ptr<char[]> copied_;
    std::uint64_t copied_used_ = 0;
    std::uint64_t copied_start_ = 0;
    // The unsent output and the part of it with the transport.  Both change
    // under the send lock; unsent_ is also read without it, by the
    // back-pressure's question asked before every command delivered.
    std::atomic<std::uint64_t> unsent_{0};
    std::uint64_t in_flight_cost_ = 0;
    // Reading stopped by the back-pressure (strand).
    bool reading_paused_ = false;
    // The unsent output passed the bound and has not drained since (send lock).
    bool over_bound_ = false;
    // The connection had a violation and is being closed (strand).
    bool violated_ = false;
    request_queue pending_input_;
    // Plain input the subscriber gave back (receive lock).
    request_queue held_input_;
    std::string disconnect_reason_;
    std::atomic<bool> disconnect_pending_{false};
    mutable runtime::spinlock_t send_lock_;
    mutable runtime::spinlock_t receive_lock_;
    sh_discovery_layer lower_;
    sh_strand strand_;
    mutable runtime::spinlock_t subscriber_lock_;
    std::weak_ptr<transformation_layer_events> subscriber_;
    std::atomic<std::uint64_t> received_wire_{0};
    std::atomic<std::uint64_t> sent_wire_{0};
    std::atomic<std::uint64_t> received_plain_{0};
    std::atomic<std::uint64_t> sent_plain_{0};
};

using sh_transformation_layer = std::shared_ptr<transformation_layer>;

} // namespace network
