#pragma once
// The session layer of the agent protocol, one per server connection: it logs the station in over
// the base client layer once the opening exchange (PROTOCOL, SIGNATURE) is done.
//
//   known station      START, CHALLENGE -> LOGIN, AUTHORIZE OK
//   new station        NEWBIE, GOTIT [wait] OK -> START, then as a known station
//   placed by group    START, CHALLENGE -> EMPLACE, EMPLACED OK -> LOGIN, AUTHORIZE OK
//
// The server's AUTHORIZE OK makes the session ready: application commands pass both ways and the
// subscribers hear on_connected(0, "connected successfully"). A connection that ends before that
// is reported with on_connected and the code and reason the failing step recorded
// (connection_errors). Progress is kept in the state machine below; an event that does not fit
// the state ends the connection as a protocol violation.
//
// The layer's own incoming commands are CHALLENGE, AUTHORIZE and GOTIT; every other command goes
// up to the protocol client, and only while the session is ready.
//
// Threads: every event, handler and send runs on the connection's strand of the agent's one event
// loop. The machine has its own lock, never held while sending or notifying; is_ready and
// send_app_data may be called from other work. The interface snapshot has a spin flag. The
// password, challenge responses and assigned passwords never reach a log.

#include <network/proto/a2s/session_layer_iface.hpp>
#include <network/proto/c2s/client.hpp>
#include <network/proto/cmd/app_layer_base.hpp>

#include <network/ip/interfaces.hpp>

#include <runtime/sys/subscribers.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network {
// The host's interface addresses as listed once.
using ifaddrs_t = utils::interface_list;
} // namespace network

namespace network::proto::a2s {

class session_layer final : public session_layer_iface, public app_layer_base<session_layer, c2s::client_t> {
    struct private_tag {};

public:
    // The events, states and flags of the machine.
    struct machine_fe_t {
        enum event_t : std::uint32_t {
            ev_connected = 0,
            ev_disconnected = 1,
            ev_protocol = 2,
            ev_signature_arrived = 3,
            ev_signature = 4,
            ev_goto_newbie = 5,
            ev_gotit_arrived = 6,
            ev_gotit = 7,
            ev_approving = 8,
            ev_challenge = 9,
            ev_authorize_arrived = 10,
            ev_ready = 11,
            ev_unknown_cmd = 12,
            ev_goto_emplace = 13,
            ev_emplaced = 14,
        };
        enum state_t : std::int32_t { st_disconnected = 0, st_connected = 1 };
        enum sub_state_t : std::int32_t {
            st_wait_protocol = 0,  // waiting for the server's PROTOCOL
            st_wait_signature = 1, // waiting for the server's signature to be verified
            st_newbie = 2,         // NEWBIE sent, waiting for GOTIT
            st_approving = 3,      // waiting for the administrator's approval
            st_wait_challenge = 4, // START sent, waiting for CHALLENGE
            st_authorizing = 5,    // LOGIN sent, waiting for AUTHORIZE
            st_ready = 6,          // logged in: application commands pass
            st_emplacing = 7,      // EMPLACE sent, waiting for EMPLACED
        };
        enum flag_t : std::uint32_t { fl_ready = 0, fl_approving = 1 };
    };

    class if_machine_t {
    public:
        virtual ~if_machine_t();
        // Raises BUG_exception "unknown msm event #%d" above 14, text_protocol_error with the
        // "Unexpected transition. ..." report for an event that does not fit.
        virtual void process_event(std::uint32_t event) = 0;
        // fl_ready: connected and logged in; fl_approving: connected and waiting for approval.
        // BUG_exception "unknown msm flag #%d" for another number.
        virtual bool is_flag_active(std::uint32_t flag) const = 0;
        virtual void set_reason(const std::string& reason) = 0;
        virtual std::string reason() const = 0;
        virtual void set_error_code(std::uint32_t code) = 0;
        virtual std::uint32_t error_code() const = 0;
    };

    class machine_t final : public if_machine_t {
    public:
        machine_t() noexcept;
        ~machine_t() override;
        machine_t(const machine_t&) = delete;
        machine_t& operator=(const machine_t&) = delete;

        void process_event(std::uint32_t event) override;
        bool is_flag_active(std::uint32_t flag) const override;
        void set_reason(const std::string& reason) override;
        std::string reason() const override;
        void set_error_code(std::uint32_t code) override;
        std::uint32_t error_code() const override;

        // A new connect: not connected, whatever the state was (the sub-state is left).
        void set_disconnected();
        std::int32_t state() const;
        std::int32_t sub_state() const;

    private:
        mutable runtime::mutex_t lock_;
        std::string reason_;
        std::uint32_t error_code_ = 0;
        std::int32_t state_ = machine_fe_t::st_disconnected;
        std::int32_t sub_state_ = machine_fe_t::st_wait_protocol;
        std::int32_t initial_sub_state_ = machine_fe_t::st_wait_protocol;
    };

    using events_t = session_layer_iface::events_t;

    // A layer over a new base client layer on the executor (protocol name "AGENT"), subscribed
    // to it. The protocol client above adds itself with add_subscriber. block_size: as the base
    // client layer's (only the benchmarks set another one).
    static std::shared_ptr<session_layer> make(const boost::asio::any_io_executor& executor,
                                               std::uint64_t block_size = c2s::client_t::default_block_size);

    session_layer(private_tag, std::shared_ptr<c2s::client_t> lower);
    ~session_layer() override;
    session_layer(const session_layer&) = delete;
    session_layer& operator=(const session_layer&) = delete;

    // ---- for the protocol client (session_layer_iface)
    void add_subscriber(std::weak_ptr<events_t> subscriber) override;
    void remove_all_subscribers();
    // Records "not connected" (code 10) and connects the base client layer.
    void connect(const std::string& server, const c2s::connection_settings_t& settings) override;
    // Sends one built command while the session is ready; 0 (nothing sent) otherwise.
    std::uint64_t send_app_data(request_queue& data) override;
    // The base client layer's disconnect without trying another server.
    void low_level_disconnect() override;
    // The client reports a violation: VIOLATION and the smart disconnect below.
    void on_violation(const std::string& reason) override;
    bool is_ready() const override;
    c2s::connection_settings_t connection_settings() const override;
    std::uint32_t negotiated_major() const override;
    std::uint32_t negotiated_minor() const override;
    std::uint32_t server_flavour() const override;
    const c2s::server_capabilities_t& server_capabilities() const override;
    std::string connection_name() const override;
    void inject(const std::string& line) override;
    void set_body_writer(std::shared_ptr<body_writer_iface> writer) override;
    void restart_idle_timer() override;
    void store_body_to_file(const std::string& path, bool append);
    void set_discovery_options(const discovery::explorer::settings& settings) override;
    bool output_backlogged() const override;
    // Records "negotiation error" (code 2); after an earlier failure moves to the next server,
    // else connects to the same one again.
    void report_negotiation_error();
    // The host's interfaces, listed on first use after a connect that asked for a fresh list.
    std::shared_ptr<ifaddrs_t> interface_addresses() override;
    // Drops the snapshot, so that the next use lists the interfaces again.
    void drop_interface_addresses() override;
    // The server key the base client layer verified; key exchanges are sealed to it.
    std::shared_ptr<runtime::security::gost_signature_t> exchange_key() const override;

    // ---- for the layer's command handlers
    machine_t& machine() noexcept { return machine_; }
    // HMAC-MD5 of the message under the key, 32 lower-case hexadecimal digits.
    static std::string challenge_response(const std::string& key, const std::string& message);
    void send_login(const std::string& response);
    // Raises ev_goto_emplace, then sends EMPLACE.
    void send_emplace(const std::string& response);
    void send_start();
    void make_newbie(const std::string& newbie_id);
    // The name LOGIN, NEWBIE and EMPLACE report, of the kind the server asked for.
    std::string machine_name();
    void set_credentials(const std::string& login, const std::string& password);
    // Stores the ID in the base client layer's settings and tells the subscribers.
    void set_newbie_id(const std::string& newbie_id);
    // The idle time-out of the connection, in seconds.
    void set_idle_timeout(std::int64_t seconds);
    void notify_connection_state_changed(connection_event event);
    // The chosen newbie ID: empty below 2.15; else the settings' ID, else the login when
    // use_login, else a fresh UUID that is stored (set_newbie_id).
    std::string choose_newbie_id(bool use_login);
    // The platform code LOGIN and NEWBIE carry (mapped for servers below 2.2).
    std::int32_t platform_code() const;
    static std::uint32_t map_platform_code(std::uint32_t code);
    // Every live subscriber, in the order they were added.
    std::vector<std::shared_ptr<events_t>> live_subscribers() const { return subscribers_.live(); }
    template <typename Fn> void notify(Fn&& fn) const
    {
        for (const auto& subscriber : live_subscribers())
            fn(*subscriber);
    }

    // ---- the base client layer's events (through the layer's own subscriber)
    void on_lower_connected(bool ok, const std::string& text);
    void on_lower_disconnected(const std::string& reason);
    void on_lower_violation(const std::string& text);
    void on_invalid_signature();
    void on_handshake_step(std::int32_t step);
    void on_server_violation(const std::string& text);
    void on_emplaced(const std::string& login, const std::string& password, const std::string& final_value);
    void on_emplace_refused(const std::string& text);
    void on_try_next_server();
    void on_output_drained();

private:
    class lower_events_t;
    // The session handlers' table is filled before main from session_commands.cpp; make calls this
    // to have that file linked into every program that uses the layer.
    static void link_commands() noexcept;
    void signature_verified();
    // Raises ev_disconnected; a refusal is only traced (the connection is gone either way).
    void leave_connected();
    // The hardware address of the interface that carries the connection, or "".
    std::string local_hardware_address();
    void send_command(const char* keyword, const std::vector<std::string>& params, const std::vector<char>* body);

    machine_t machine_;
    runtime::weak_subscribers_t<events_t> subscribers_;
    std::string server_name_;
    std::shared_ptr<ifaddrs_t> interfaces_;
    std::atomic_flag interfaces_flag_ = ATOMIC_FLAG_INIT;
    std::shared_ptr<lower_events_t> lower_events_;
};

} // namespace network::proto::a2s
