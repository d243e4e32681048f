#pragma once
// The updater: downloads, verifies and installs updates of the suite's components.

#include <memory>

class ov_inventory_t;

namespace ov::update {

class updater_t : public std::enable_shared_from_this<updater_t> {
public:
    explicit updater_t(::ov_inventory_t& agent);
    virtual ~updater_t();

    // Subscribes to the server connection's events and to the daemon link's update signal.
    virtual void connect_signals();
    // Sets up the update directory and the products; failures raise.
    virtual void apply_configuration(bool first_time);

protected:
    ::ov_inventory_t* agent_;
};

std::shared_ptr<updater_t> make_updater(::ov_inventory_t& agent);

} // namespace ov::update
