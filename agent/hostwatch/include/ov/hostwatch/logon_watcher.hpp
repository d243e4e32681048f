#pragma once
// The logon watcher: polls the host's user sessions and reports logons and logoffs.

#include <chrono>

class ov_inventory_t;

class ov_logon_watcher_t {
public:
    ov_logon_watcher_t(ov_inventory_t& agent, std::chrono::seconds period);
    // Cancels the timer and frees the user lists.
    ~ov_logon_watcher_t();

    // Applies an empty user list: every known user is reported as logged off.
    void report_all_logged_off();

private:
    ov_inventory_t* agent_;
    std::chrono::seconds period_;
};
