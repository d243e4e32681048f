#pragma once
// The agent's status for the configuration daemon: the ring of the last connection events
// and the status message built from it.

#include <ovagent_appinfo.pb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace schema_rules {

// The last 16 connection events; a new event overwrites the oldest when the ring is full.
class connection_log_ring_t {
public:
    static constexpr std::size_t capacity = 16;

    void push(zl::OVLog event);
    std::size_t size() const noexcept { return size_; }
    // Oldest first.
    std::vector<zl::OVLog> events() const;

private:
    std::array<zl::OVLog, capacity> slots_;
    std::size_t next_ = 0;
    std::size_t size_ = 0;
};

// One connection event; time in Unix seconds.
zl::OVLog connecting_event(std::uint64_t time, const std::string& endpoint);
zl::OVLog connected_event(std::uint64_t time, const std::string& endpoint);
zl::OVLog error_event(std::uint64_t time, const std::string& endpoint, zl::OVError error);
zl::OVLog paused_event(std::uint64_t time, const std::string& endpoint, std::uint32_t paused_ms);

enum class server_mode_t { standalone, connecting, pending, accepted };

struct agent_status_t {
    server_mode_t mode = server_mode_t::standalone;
    std::string server; // the mode's server name
    bool fallback = false;
    // The station; sent only in the modes pending and accepted.
    std::optional<zl::OVStation> station;
};

zl::OVAgentAppInfo build_agent_app_info(const agent_status_t& status, const connection_log_ring_t& log);

// The error of a refused login by the reason the server gives.
zl::OVError login_refusal_error(std::string_view reason) noexcept;

} // namespace schema_rules
