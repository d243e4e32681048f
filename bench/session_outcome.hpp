#pragma once
// The outcome and end of one session layer's connection, for the connect-to-ready benchmarks.
#include <network/proto/a2s/session_layer.hpp>

#include <string>

namespace bench_session {

class recorder_t : public network::proto::a2s::session_layer::events_t {
public:
    void on_connected(network::proto::a2s::connection_errors code, const std::string&) override
    {
        ready = code == network::proto::a2s::ce_ready;
        failed = !ready;
    }
    void on_disconnected(const std::string&) override { gone = true; }
    bool ready = false, failed = false, gone = false;
};

} // namespace bench_session
