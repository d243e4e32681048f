#pragma once
// The base client layer of the agent protocol: one per server connection, above the text protocol
// layer and below the session layer.
//
// The server speaks first. Its PROTOCOL fixes the negotiated version (the lower of both), the
// server's capability words, flavour and machine-name kind, and whether the channel is compressed
// and encrypted; the agent answers PROTOCOL with its own version and words and, from 2.30, sends a
// fresh challenge in SIGNMESSAGE. The server's SIGNATURE over that challenge must verify with one
// of the trusted server keys; from 3.1 the channel filters (zlib, TLS) start right after it. Only
// then does the session layer log in. The layer also answers PING, obeys STOP, passes VIOLATION
// and EMPLACED up, and carries out the orderly ("smart") disconnect: STOP, then close after 5 s at
// the latest. A failed handshake goes on to the next server of the endpoint list by itself unless
// the settings say otherwise.
//
// Threads: every event, handler and timer completion runs on the connection's strand. The
// settings lock guards the settings record and the TLS context; the capability set has its own;
// the timer lock guards arming and cancelling the disconnect timer. No lock is held while sending
// or while subscribers are called. The accessors may be read from any thread.

#include <network/proto/c2s/challenge.hpp>
#include <network/proto/c2s/connection_settings.hpp>
#include <network/proto/c2s/server_capabilities.hpp>
#include <network/proto/cmd/app_layer_base.hpp>
#include <network/proto/cmd/body_writer.hpp>
#include <network/proto/cmd/parser_events.hpp>
#include <network/proto/text/text_protocol_layer.hpp>

#include <runtime/crypto/gost_exchange.hpp>
#include <runtime/sys/lock.hpp>
#include <runtime/sys/subscribers.hpp>
#include <runtime/time/clock.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace network::tls {
class context;
} // namespace network::tls

namespace network::timers {
class steady;
} // namespace network::timers

namespace network::proto::c2s {

// The encryption of the channel.
enum encryption_type_t : std::uint32_t { enc_none = 0, enc_gost = 1, enc_tls = 2 };

// The steps of the opening exchange reported by on_handshake_step.
enum handshake_step_t : std::int32_t { step_protocol = 0, step_signature = 1, step_verified = 2 };

class client_t : public app_layer_base<client_t, text_protocol_layer>,
                 public text_protocol_layer::events_t,
                 public text_proto_cmd_parser_events_emitter_t {
    struct private_tag {};

public:
    // What this layer tells the layers above. Every event does nothing by default.
    class events_t : public app_layer_events_t {
    public:
        // The text layer's connect outcome, passed on.
        virtual void on_connected(bool ok, const std::string& reason);
        // No trusted key verified the server's signature, or its TLS certificate was rejected.
        virtual void on_invalid_signature();
        virtual void on_handshake_step(std::int32_t step);
        // The server's VIOLATION, its parameter text as received.
        virtual void on_server_violation(const std::string& text);
        virtual void on_emplaced(const std::string& login, const std::string& password, const std::string& final_value);
        virtual void on_emplace_refused(const std::string& text);
        // While the PROTOCOL answer is built: adds the layer's own capability words.
        virtual void collect_protocol_flags(const server_capabilities_t& server, server_capabilities_t& words);
        // The layer moves on to the next server after a failed handshake.
        virtual void on_try_next_server();
        // The text layer's event, passed on: the output to the server has drained.
        virtual void on_output_drained();
    };
    using is_ready_t = std::function<bool()>;

    // A layer over a new text protocol layer on the executor, subscribed to it. protocol_name is
    // the capability word the server must offer ("AGENT"); is_ready answers whether the session
    // above is logged in. block_size is the transformation layer's largest slice of a command and
    // the size at which it closes a batch (0: none); only the benchmarks set another one.
    static constexpr std::uint64_t default_block_size = 8192;
    static std::shared_ptr<client_t> make(const boost::asio::any_io_executor& executor,
                                          const std::string& protocol_name, is_ready_t is_ready,
                                          std::uint64_t block_size = default_block_size);

    client_t(private_tag, const boost::asio::any_io_executor& executor, const std::string& protocol_name,
             is_ready_t is_ready, std::uint64_t block_size = default_block_size);
    // Logs the connection's traffic totals.
    ~client_t() override;
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    void add_subscriber(std::weak_ptr<events_t> subscriber);

    // Checks the settings' own version (2.18 to 3.63, else BUG_exception), stores the settings
    // with one key per certificate added, and connects to the endpoint list text on the strand.
    void connect(const std::string& server, const connection_settings_t& settings);
    connection_settings_t connection_settings() const;
    void set_credentials(const std::string& login, const std::string& password);
    void set_newbie_id(const std::string& newbie_id);

    // The negotiated version is at least major.minor.
    bool version_at_least(std::uint32_t major, std::uint32_t minor) const noexcept;
    // Sends one built command (numbered by the text layer).
    void send(request_queue&& command);
    void inject(const std::string& line);
    void store_body_to_file(const std::string& path, bool append);
    void set_body_writer(std::shared_ptr<body_writer_iface> writer);
    void reconnect_next(bool wrap);
    void reconnect_same(bool wrap);
    void set_idle_timeout(std::int64_t timeout);
    void restart_idle_timer();
    void set_discovery_options(const discovery::explorer::settings& settings);

    // The smart disconnect: with no_failover the next server is not tried. Not connected: closes at
    // once; else sends STOP and closes after the disconnect wait (5 s) unless the server closes first.
    void disconnect(bool no_failover);
    // The longest wait for the server to close after our STOP or VIOLATION, in 10-ns ticks.
    static constexpr std::int64_t default_disconnect_wait = 5 * runtime::ticks_per_second;
    std::int64_t disconnect_wait() const noexcept { return disconnect_wait_.load(); }
    // Changes that wait for the smart disconnects armed from now on.
    void set_disconnect_wait(std::int64_t ticks) noexcept { disconnect_wait_.store(ticks); }
    // The longest time from connect to a ready session, in 10-ns ticks: the idle time-out the
    // layer sets, so a server that trickles its opening exchange gets no longer than a silent one.
    // When it passes, an error line says so and the connection is closed as a failed one (the
    // next server is tried when the settings say so); a session waiting for the administrator's
    // approval is exempt (hold_ready_deadline).
    static constexpr std::int64_t default_ready_deadline = 60 * runtime::ticks_per_second;
    // Changes the deadline of the connections made from now on.
    void set_ready_deadline(std::int64_t ticks) noexcept { ready_deadline_.store(ticks); }
    // This connection waits as long as its idle timer lets it: no deadline.
    void hold_ready_deadline();
    // The violation procedure: VIOLATION with the text, then the smart disconnect (keeping the
    // try-next-server flag). Also the text layer's violation event.
    void on_violation(const std::string& reason) override;

    // From 3.62 keyed with an HMAC-MD5 of the text; the key exchange with the verified server key,
    // kept until take_exchange. BUG_exception when no server key was verified.
    std::shared_ptr<runtime::security::exchange::client> make_exchange(const std::string& hmac_key);
    // The key exchange made last; the layer keeps none afterwards.
    std::shared_ptr<runtime::security::exchange::client> take_exchange();
    // The password the server assigns with GOTIT or EMPLACED OK: from 3.1 the sealed body opened
    // with the key exchange made last (which the layer then no longer keeps), below 3.1 the
    // enciphered parameter deciphered with the GOST stream keyed by the station's login.
    std::string open_assigned_password(const std::string& station, const std::string& enciphered, body_bytes_t& body);
    // The server key verified by the signature of this connection; none before.
    std::shared_ptr<runtime::security::gost_signature_t> verified_key() const;
    // Starts zlib when chosen, then the encryption chosen (the GOST cipher's start value: two words).
    void start_channel_filters(const std::uint32_t initial_value[2]);

    std::uint32_t negotiated_major() const noexcept { return major_.load(); }
    std::uint32_t negotiated_minor() const noexcept { return minor_.load(); }
    const server_capabilities_t& server_capabilities() const noexcept { return capabilities_; }
    std::int32_t flavour() const noexcept { return flavour_.load(); }
    std::uint32_t machine_name_kind() const noexcept { return machine_name_kind_.load(); }
    bool compression_chosen() const noexcept { return compression_.load(); }
    std::uint32_t encryption_type() const noexcept { return encryption_.load(); }
    const std::string& protocol_name() const noexcept { return protocol_name_; }
    std::string name() const;

    // ---- the text layer's events
    void on_disconnected(const std::string& reason) override;
    void on_connected(bool ok, const std::string& reason) override;
    void on_handshake_done() override {}
    void on_raw_data(request_queue&) override {}
    void on_in_traffic(std::uint64_t, std::uint64_t) override {}
    void on_out_traffic(std::uint64_t, std::uint64_t) override {}
    void on_output_drained() override;
    // The output to the server is over the transformation layer's bound.
    bool output_backlogged() const { return lower()->output_backlogged(); }

    // ---- the base commands (commands.cpp); each runs on the strand
    void process_protocol(runtime::lstr_t params);
    void process_signature(runtime::lstr_t params);
    void process_ping(runtime::lstr_t params);
    void process_server_violation(runtime::lstr_t params);
    void process_emplaced(runtime::lstr_t params, body_bytes_t& body);

    // ---- the channel (client_channel.cpp)
    void choose_compression(bool remote_offers);
    void choose_encryption(std::uint32_t offered);
    void start_compression();
    void start_encryption(const std::uint32_t initial_value[2]);
    void use_tls_context(bool without_validation);

    // Fixes the negotiated version, capability set, flavour and machine-name kind.
    void negotiate_version(std::uint32_t major, std::uint32_t minor, runtime::lstr_t capabilities);
    // No key verified the server: on_invalid_signature to every subscriber.
    void reject_server_signature();

private:
    // The keyword table of this layer is filled before main from commands.cpp; make calls this to
    // have that file linked into every program that uses the layer.
    static void link_commands() noexcept;
    template <typename Fn> void notify(Fn&& fn) const
    {
        for (const auto& subscriber : subscribers_.live())
            fn(*subscriber);
    }
    // The settings' try-next-server flag (false once the session is ready).
    bool failover_wanted() const;
    // Sets the disconnect timer to the disconnect wait with a completion that holds the layer weakly.
    void arm_disconnect_timer(std::function<void(client_t&)> action);
    void arm_ready_timer();
    void on_ready_deadline();
    void send_command(const char* keyword, const std::vector<std::string>& params, queue::callback_t callback = {});

    std::string name_;
    mutable runtime::spinlock_t settings_lock_;
    connection_settings_t settings_;
    std::shared_ptr<tls::context> tls_context_;
    bool context_without_validation_ = false;
    std::atomic<std::uint32_t> minor_{0};
    std::atomic<std::uint32_t> major_{0};
    std::atomic<std::uint32_t> machine_name_kind_{0};
    std::atomic<bool> compression_{false};
    std::atomic<std::uint32_t> encryption_{0};
    server_capabilities_t capabilities_;
    const std::string protocol_name_;
    std::optional<challenge_t> challenge_;
    std::shared_ptr<runtime::security::exchange::client> exchange_;
    std::shared_ptr<runtime::security::gost_signature_t> verified_key_;
    std::atomic<std::int32_t> flavour_{0};
    std::atomic<bool> connected_{false};
    runtime::weak_subscribers_t<events_t> subscribers_;
    const is_ready_t is_ready_;
    std::shared_ptr<timers::steady> disconnect_timer_;
    runtime::spinlock_t timer_lock_;
    std::atomic<std::int64_t> disconnect_wait_{default_disconnect_wait};
    std::shared_ptr<timers::steady> ready_timer_;
    std::atomic<std::int64_t> ready_deadline_{default_ready_deadline};
    // Why this layer closed a connection that was not ready (settings lock).
    std::string abandon_reason_;
};

} // namespace network::proto::c2s
