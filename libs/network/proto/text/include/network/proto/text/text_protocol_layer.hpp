#pragma once
// The text protocol layer: the lowest layer of the agent protocol, over one transformation layer
// (which it makes) and under the base client layer.
//
// Incoming blocks go through the receiving command parser ("rcv"), whose events reach the layer
// above through the parser events emitter. Outgoing commands get their sequence number here, are
// traced and handed down; numbering and handing down are one step under the send lock, so the
// numbers reach the wire in order. Connection events of the layers below are relayed to every
// subscriber. A text line can be injected as if it had been received ("inj" parser), and the body
// of the command being parsed can be redirected into a file or a writer of the caller's.
//
// While the output to the peer is over the transformation layer's bound, no received command
// starts: the rest of the block goes back to that layer, which delivers it again once the output
// has drained. A command's answer (a file-service READ's data, say) is thus made only when it can
// be sent, and a peer that does not read holds at most the bound and one command's answer.
//
// A broken frame, or any failure of a command handler, becomes this connection's violation: one
// on_violation to the subscribers, and every later block is ignored until the connection is lost.
// Nothing of it leaves the strand's job.
//
// Threads: the events of the transformation layer, and with them the parser and every command
// handler, run on the connection's strand. The send operations may come from any thread.

#include <network/layers/transformation_layer.hpp>
#include <network/proto/cmd/app_layer_base.hpp>
#include <network/proto/cmd/body_writer.hpp>
#include <network/proto/cmd/parser.hpp>
#include <network/proto/cmd/parser_events.hpp>

#include <runtime/sys/lock.hpp>
#include <runtime/sys/subscribers.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace network::proto {

class text_protocol_layer : public network::transformation_layer_events,
                            public std::enable_shared_from_this<text_protocol_layer>,
                            public text_proto_cmd_parser_events_emitter_t,
                            public cmd_parser_owner_iface {
    struct private_tag {};

public:
    // What the layer tells its subscribers; every event defaults to doing nothing.
    class events_t : public app_layer_events_t {
    public:
        virtual void on_connected(bool ok, const std::string& reason);
        virtual void on_handshake_done();
        // Received blocks in raw mode, unparsed.
        virtual void on_raw_data(network::request_queue& data);
        virtual void on_in_traffic(std::uint64_t wire_bytes, std::uint64_t plain_bytes);
        virtual void on_out_traffic(std::uint64_t plain_bytes, std::uint64_t wire_bytes);
        // The output to the peer has drained after being over the transformation layer's bound.
        virtual void on_output_drained();
    };

    // A layer over a new transformation layer made with the same settings; sequence numbers both
    // ways when the settings ask for them.
    static std::shared_ptr<text_protocol_layer> make(boost::asio::any_io_executor executor,
                                                     const network::layer_common_t& settings);

    text_protocol_layer(private_tag, boost::asio::any_io_executor executor, const network::layer_common_t& settings);
    ~text_protocol_layer() override;
    text_protocol_layer(const text_protocol_layer&) = delete;
    text_protocol_layer& operator=(const text_protocol_layer&) = delete;

    void add_subscriber(std::weak_ptr<events_t> subscriber);
    void clear_subscribers();

    // Numbers, traces and hands the command down; returns its number (0 when not numbered).
    std::uint32_t send(network::request_queue&& data);
    // The same; once the command has been sent, the filter joins the outgoing chain.
    std::uint32_t send_and_add_filter(network::request_queue&& data,
                                      const network::transformation_layer::sh_outcoming_filter& filter);
    // Sends the command, and from then on neither parses nor numbers.
    void send_and_switch_to_raw(network::request_queue&& data);
    void switch_to_raw();
    // Sends the command (numbered when not empty), then starts TLS right behind its bytes.
    void start_tls(network::request_queue&& data);

    // Commands that an injected command may itself inject. The one injector, the server's offline
    // wrapper, wraps one command: a wrapper inside a wrapper is refused, so a line cannot make
    // the layer copy itself once per level.
    static constexpr unsigned max_inject_depth = 1;

    // Runs a text line (without CR LF) through the parsers' events as if it had been received,
    // without a sequence number. Raises internal_parser_violation when it would nest deeper than
    // max_inject_depth. A command whose body the line announces is not run (a warning says so).
    void inject_cmd(const std::string& line);
    // The body of the command being parsed goes into the file (created, or appended to).
    void store_body_to_file(runtime::lstr_t path, bool append);
    // The body of the command being parsed goes to the writer.
    void set_body_writer(std::shared_ptr<body_writer_iface> writer);

    // Ends the connection as a protocol violation: later blocks are ignored until it is lost.
    void on_violation(const std::string& reason);

    std::string connection_name() const override;
    const network::sh_strand& strand() const noexcept { return lower_->strand(); }

    // The transformation layer's operations.
    void connect(const std::string& endpoints) { lower_->connect(endpoints); }
    void connect_next(bool wrap, const std::string& reason = std::string()) { lower_->connect_next(wrap, reason); }
    void reconnect(bool wrap) { lower_->reconnect(wrap); }
    void close() { lower_->close(); }
    void attach(const network::stream::stream_socket_ptrs& socket) { lower_->attach(socket); }
    void set_tls_context(const network::transformation_layer::sh_context& context) { lower_->set_tls_context(context); }
    void set_handshake_failure_handler(std::function<void()> handler)
    {
        lower_->set_handshake_failure_handler(std::move(handler));
    }
    void add_outcoming_filter(const network::transformation_layer::sh_outcoming_filter& filter)
    {
        lower_->add_outcoming_filter(filter);
    }
    void remove_outcoming_filter() { lower_->remove_outcoming_filter(); }
    void add_incoming_filter(const network::transformation_layer::sh_incoming_filter& filter)
    {
        lower_->add_incoming_filter(filter);
    }
    void remove_incoming_filter() { lower_->remove_incoming_filter(); }
    void remove_all_filters() { lower_->remove_all_filters(); }
    std::string socket_text(bool with_scheme, bool with_name, bool with_port) const
    {
        return lower_->socket_text(with_scheme, with_name, with_port);
    }
    std::string socket_text(const network::utils::interface_list& interfaces) const
    {
        return lower_->socket_text(interfaces);
    }
    void set_idle_timeout(std::int64_t timeout) { lower_->set_idle_timeout(timeout); }
    void restart_idle_timer() { lower_->restart_idle_timer(); }
    void transport_statistics(network::transport_stats_t& out) const { lower_->transport_statistics(out); }
    void counters(std::uint64_t& received_wire, std::uint64_t& sent_wire, std::uint64_t& received_plain,
                  std::uint64_t& sent_plain) const
    {
        lower_->counters(received_wire, sent_wire, received_plain, sent_plain);
    }
    std::int64_t connected_since() const { return lower_->connected_since(); }
    void update_settings(const network::discovery::explorer::settings& settings) { lower_->update_settings(settings); }

    // The transformation layer's events (on the strand).
    void on_connected(bool ok, const std::string& reason) override;
    void on_disconnected(const std::string& reason) override;
    void on_recv(network::request_queue& data) override;
    void on_handshake_done() override;
    void on_violation(const char* reason) override;
    void on_recv_stat(std::uint64_t wire_bytes, std::uint64_t plain_bytes) override;
    void on_send_stat(std::uint64_t plain_bytes, std::uint64_t wire_bytes) override;
    void on_output_drained() override;
    // The output to the peer is over the transformation layer's bound.
    bool output_backlogged() const { return lower_->output_backlogged(); }

    // The parsers' owner.
    std::uint32_t receive_counter() const noexcept override { return receive_counter_; }
    void set_receive_counter(std::uint32_t value) noexcept override { receive_counter_ = value; }
    const text_proto_cmd_parser_events_emitter_t& parser_events() const noexcept override { return *this; }
    // The output to the peer is over the transformation layer's bound: the next received command
    // waits (outside injected lines).
    bool hold_input() const override;

private:
    // Numbers and traces the command; under the send lock. Returns the number (0 when none).
    std::uint32_t number_and_trace(network::request_queue& data);
    // The parser of the command being parsed: the inject parser while one runs.
    cmd_parser& current_parser();
    template <class F> void relay(F&& event) { subscribers_.for_each(std::forward<F>(event)); }

    network::layer_common_t settings_;
    std::shared_ptr<network::transformation_layer> lower_;
    std::unique_ptr<cmd_parser> receiving_;
    cmd_parser* injecting_ = nullptr;
    unsigned inject_depth_ = 0;
    mutable runtime::spinlock_t parser_lock_;
    std::atomic<std::uint32_t> send_counter_{0};
    std::uint32_t receive_counter_ = 0;
    std::atomic<bool> raw_{false};
    runtime::spinlock_t send_lock_;
    runtime::weak_subscribers_t<events_t> subscribers_;
    std::atomic<bool> stopped_{false};
};

} // namespace network::proto
