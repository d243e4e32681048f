#pragma once
// The client of the file-check daemon: runs scans through it and reports its threats.

#include <ov/core/setrond_tie.hpp>
#include <ov/core/signal.hpp>

#include <memory>

class ov_inventory_t;

class ov_quarrox_t : public std::enable_shared_from_this<ov_quarrox_t> {
public:
    static std::shared_ptr<ov_quarrox_t> create(ov_inventory_t& agent);
    ~ov_quarrox_t();

    // Copies debug_ipc into an existing connection; without one, looks for the daemon on every
    // pass but the first.
    void configure(bool first_time);

    // Threats read from the daemon's threat database.
    ov_signal_t<void(const ov_threat_t&)> threats_signal;

protected:
    explicit ov_quarrox_t(ov_inventory_t& agent);

private:
    ov_inventory_t* agent_;
};
