#pragma once
// The scanner: runs the scans that the server or the schedule order.

#include <memory>

class ov_inventory_t;

class ov_scanner_t : public std::enable_shared_from_this<ov_scanner_t> {
public:
    static std::shared_ptr<ov_scanner_t> create(ov_inventory_t& agent);
    ~ov_scanner_t();

    void stop();

protected:
    explicit ov_scanner_t(ov_inventory_t& agent);

private:
    ov_inventory_t* agent_;
};
