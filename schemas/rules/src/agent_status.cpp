/*
 * Keeps the latest connection events in a fixed ring and builds from them, together with the
 * agent's mode, the info message about the agent. The event functions fill in time and endpoint
 * through one shared helper and then set the single field that tells what happened. When the
 * message is built, the ring's events are copied in first, oldest to newest, and the mode then
 * decides which server field is set, if any.
 */
#include <schema_rules/agent_status.hpp>

namespace schema_rules {

// next_ is the slot to write and, once the ring is full, also the oldest event, which this
// overwrites.
void connection_log_ring_t::push(zl::OVLog event)
{
    slots_[next_] = std::move(event);
    next_ = (next_ + 1) % capacity;
    if (size_ < capacity)
        ++size_;
}

std::vector<zl::OVLog> connection_log_ring_t::events() const
{
    std::vector<zl::OVLog> out;
    out.reserve(size_);
    // Capacity is added before size_ is taken away so that the unsigned difference can't wrap.
    // With a capacity of 4, next_ 1 and size_ 3, the oldest event is at (1 + 4 - 3) % 4 = 2.
    const std::size_t first = (next_ + capacity - size_) % capacity;
    for (std::size_t i = 0; i < size_; ++i)
        out.push_back(slots_[(first + i) % capacity]);
    return out;
}

namespace {

zl::OVLog event_base(std::uint64_t time, const std::string& endpoint)
{
    zl::OVLog event;
    event.set_time(time);
    event.set_endpoint(endpoint);
    return event;
}

} // namespace

zl::OVLog connecting_event(std::uint64_t time, const std::string& endpoint)
{
    zl::OVLog event = event_base(time, endpoint);
    event.set_connecting(true);
    return event;
}

zl::OVLog connected_event(std::uint64_t time, const std::string& endpoint)
{
    zl::OVLog event = event_base(time, endpoint);
    event.set_connected_ok(true);
    return event;
}

zl::OVLog error_event(std::uint64_t time, const std::string& endpoint, zl::OVError error)
{
    zl::OVLog event = event_base(time, endpoint);
    event.set_error(error);
    return event;
}

zl::OVLog paused_event(std::uint64_t time, const std::string& endpoint, std::uint32_t paused_ms)
{
    zl::OVLog event = event_base(time, endpoint);
    event.set_paused_ms(paused_ms);
    return event;
}

zl::OVAgentAppInfo build_agent_app_info(const agent_status_t& status, const connection_log_ring_t& log)
{
    zl::OVAgentAppInfo info;
    // events() returns copies, so moving out of them leaves the ring intact.
    for (zl::OVLog& event : log.events())
        *info.add_log() = std::move(event);
    switch (status.mode) {
    case server_mode_t::standalone:
        break;
    case server_mode_t::connecting:
        info.set_connecting_with_server(status.server);
        break;
    case server_mode_t::pending:
        info.set_pending_on_server(status.server);
        break;
    case server_mode_t::accepted:
        info.set_accepted_by_server(status.server);
        break;
    }
    info.set_config_mode(status.fallback ? zl::CONFIG_MODE_FALLBACK : zl::CONFIG_MODE_SPECIFIED);
    if (status.station && (status.mode == server_mode_t::pending || status.mode == server_mode_t::accepted))
        *info.mutable_station() = *status.station;
    return info;
}

zl::OVError login_refusal_error(std::string_view reason) noexcept
{
    if (reason == "Expired")
        return zl::OV_ACCOUNT_EXPIRED;
    if (reason.starts_with("Blocked from"))
        return zl::OV_STATION_BLOCKED;
    if (reason == "Already logged in")
        return zl::OV_ALREADY_LOGGED_IN;
    if (reason == "Authorization failed")
        return zl::OV_BAD_CREDENTIALS;
    // Text that matches none of the reasons above, an empty one included, counts as a network
    // error.
    return zl::OV_NETWORK_ERROR;
}

} // namespace schema_rules
