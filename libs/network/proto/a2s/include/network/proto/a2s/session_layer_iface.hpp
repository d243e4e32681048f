#pragma once
// What the protocol client needs of the session layer below it: the session's public operations
// and the events it reports upward. The session layer (login, registration, authorization)
// implements this interface; the client's tests put a stand-in in its place.
//
// Everything here runs on the agent's event loop; is_ready and send_app_data may also be called
// from the client's own work on the same executor.

#include <network/proto/c2s/connection_settings.hpp>
#include <network/proto/c2s/server_capabilities.hpp>
#include <network/proto/cmd/app_layer_base.hpp>
#include <network/proto/cmd/body_writer.hpp>
#include <network/proto/cmd/parser_events.hpp>
#include <network/queue/request.hpp>

#include <network/discovery/explorer.hpp>
#include <network/ip/interfaces.hpp>

#include <runtime/crypto/gost_key.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace network::proto::a2s {

// The outcome of a connection attempt, reported with on_connected.
enum connection_errors : std::uint32_t {
    ce_ready = 0,                 // the session is ready
    ce_connect_failed = 1,        // the connect attempt failed
    ce_other = 2,                 // goaway for another reason, negotiation error, early disconnect
    ce_invalid_signature = 3,     // the server's signature is invalid
    ce_registration_rejected = 4, // GOTIT goaway
    ce_expired = 5,               // goaway "Expired"
    ce_blocked = 6,               // goaway "Blocked from ..."
    ce_already_logged_in = 7,     // goaway "Already logged in"
    ce_authorization_failed = 8,  // goaway "Authorization failed"
    ce_overloaded = 9,            // goaway mentioning overload, or "Please try later"
    ce_not_connected = 10,        // the connection was started anew, or the transport failed
};

// The progress of a connection, reported with on_connection_state_changed.
enum connection_event : std::uint32_t {
    cv_transport_connected = 0, // the stream reached the server
    cv_registering = 1,         // NEWBIE sent: waiting for the administrator's approval
    cv_authorized = 2,          // the session is ready
    cv_disconnected = 3,        // the connection is gone
};

// The host's interface records, as the session lists them.
using ifaddrs_t = utils::interface_list;

class session_layer_iface : public text_proto_cmd_parser_events_emitter_t {
public:
    // The session's events. Every one has a default that does nothing.
    class events_t : public app_layer_events_t {
    public:
        ~events_t() override;
        // 0 and "connected successfully" once the session is ready; a failure code and its reason
        // when an attempt failed or the connection ended before the session was ready.
        virtual void on_connected(connection_errors code, const std::string& reason);
        virtual void on_connection_state_changed(connection_event event);
        // The session chose a newbie ID that the settings did not hold.
        virtual void on_newbie_id(const std::string& newbie_id);
        // The server assigned credentials (GOTIT and EMPLACED with "OK").
        virtual void on_credentials(const std::string& login, const std::string& password);
        // The raw parameters of every AUTHORIZE and GOTIT handled without error.
        virtual void on_session_reply(const std::string& parameters);
        // The output to the server has drained after being over its bound (output_backlogged).
        virtual void on_output_drained();
    };

    virtual ~session_layer_iface();

    // Receivers of the session's events, held weakly and called in the order they were added.
    virtual void add_subscriber(std::weak_ptr<events_t> subscriber) = 0;
    // Reports a protocol violation of this connection (the connection is then closed).
    virtual void on_violation(const std::string& reason) = 0;

    virtual void connect(const std::string& server, const c2s::connection_settings_t& settings) = 0;
    // Writes one finished command at once. Returns 0 when the session refused it (not ready, or
    // the write failed); nothing was sent then.
    virtual std::uint64_t send_app_data(request_queue& data) = 0;
    // Cuts the connection; the end arrives later as on_disconnected.
    virtual void low_level_disconnect() = 0;
    // The session accepts application commands (the station is authorized).
    virtual bool is_ready() const = 0;
    virtual c2s::connection_settings_t connection_settings() const = 0;
    virtual std::uint32_t negotiated_major() const = 0;
    virtual std::uint32_t negotiated_minor() const = 0;
    // The server's edition from its PROTOCOL line: 1 Vennix, 2 OVSuite, 5 Marlock.
    virtual std::uint32_t server_flavour() const = 0;
    // The words the server listed with PROTOCOL.
    virtual const c2s::server_capabilities_t& server_capabilities() const = 0;
    // The text naming the connection, for log lines.
    virtual std::string connection_name() const = 0;
    // Parses the line followed by CR LF as if it had been received; the commands in it are
    // dispatched before the call returns.
    virtual void inject(const std::string& line) = 0;
    // Hands the body of the command being parsed to the writer instead of its handler.
    virtual void set_body_writer(std::shared_ptr<body_writer_iface> writer) = 0;
    // Starts the connection's idle timer anew.
    virtual void restart_idle_timer() = 0;

    // The host's interface records as listed once and kept for the session's login and the
    // client's NETADDRESS. By default a fresh listing (all address families) each time.
    virtual std::shared_ptr<ifaddrs_t> interface_addresses();
    // Drops the kept listing, so that the next use lists the interfaces again.
    virtual void drop_interface_addresses();
    // The server key verified by this connection's signature, with which key exchanges are sealed;
    // none before the verification (none by default).
    virtual std::shared_ptr<runtime::security::gost_signature_t> exchange_key() const;
    // Hands server search settings down to the discovery layer (nothing by default).
    virtual void set_discovery_options(const discovery::explorer::settings& settings);
    // The output waiting for the server is over its bound: the commands that are not answers
    // should wait (on_output_drained says when it is down again). False by default.
    virtual bool output_backlogged() const;

    // Negotiated major greater than major, or equal with the minor at least minor.
    bool version_at_least(std::uint32_t major, std::uint32_t minor) const
    {
        const std::uint32_t negotiated = negotiated_major();
        return negotiated > major || (negotiated == major && negotiated_minor() >= minor);
    }
};

} // namespace network::proto::a2s
