#pragma once
// The session layer's state machine: how far the login of one server connection has come.
//
// Two levels: not connected / connected, and inside connected eight login states. The session
// layer and its command handlers raise an event at every step of the exchange with the server; an
// event that does not fit the current state raises text_protocol_error (the connection then ends as
// a protocol violation) and changes nothing. Transitions only set the next state: the callers send
// and report before or after they raise the event. Besides the states the machine keeps the reason
// text and error code (connection_errors) of the latest failure.
//
// Every operation takes the machine's lock (not recursive) for its whole run; nothing calls out
// while it is held. Callers are on the agent's event loop.

#include <runtime/sys/lock.hpp>

#include <cstdint>
#include <string>

namespace network::proto::a2s {

// The session layer: login, registration and authorization over the base client layer. Only its
// state machine is here so far.
class session_layer {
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
        explicit machine_t(session_layer* owner) noexcept;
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
        session_layer* owner_;
        std::string reason_;
        std::uint32_t error_code_ = 0;
        std::int32_t state_ = machine_fe_t::st_disconnected;
        std::int32_t sub_state_ = machine_fe_t::st_wait_protocol;
        std::int32_t initial_sub_state_ = machine_fe_t::st_wait_protocol;
    };
};

} // namespace network::proto::a2s
