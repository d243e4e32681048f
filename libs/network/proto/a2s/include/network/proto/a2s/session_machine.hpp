#pragma once
// The session layer's state machine: session_layer::machine_t (session_layer.hpp).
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

#include <network/proto/a2s/session_layer.hpp>
