#pragma once
// The statistics manager and its stores.

class ov_inventory_t;

namespace ov::stat {

class manager_t {
public:
    explicit manager_t(::ov_inventory_t& agent);
    ~manager_t();

    // Subscribes to the server connection, the file-check client and the daemon link.
    void connect_signals();
    // Sets the counters' save period from the settings.
    void apply_configuration(bool first_time);

private:
    ::ov_inventory_t* agent_;
};

} // namespace ov::stat
