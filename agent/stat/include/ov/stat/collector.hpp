#pragma once
// The system information collector: runs the suite's support script on the server's request.

class ov_inventory_t;

namespace ov::sysinfo {

class collector_t {
public:
    explicit collector_t(::ov_inventory_t& agent);
    // Kills (SIGKILL) and reaps a collection child that still runs.
    ~collector_t();

    void connect_signals();
    // Creates the reports directory or disables the collector.
    void apply_configuration(bool first_time);

private:
    ::ov_inventory_t* agent_;
};

} // namespace ov::sysinfo
