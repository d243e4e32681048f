#pragma once
// The agent's status towards the central server as the configuration daemon shows it: the
// connection state, the last connection events, published as MY_INFO_NOTIFICATION. The station's
// publisher keeps the state and the timer; this binds it to the agent object.

#include <ov/station/my_info.hpp>

class ov_inventory_t;

class ov_my_info_t : public ov_my_info_publisher_t {
public:
    // The agent's state store, settings, server connection and daemon link; destroying the
    // object cancels a pending publication.
    explicit ov_my_info_t(ov_inventory_t& agent);
};
