#pragma once
// The discovery responder: answers the server's discovery datagrams.

#include <memory>
#include <string>

class ov_inventory_t;

class ov_discovery_t : public std::enable_shared_from_this<ov_discovery_t> {
public:
    static std::shared_ptr<ov_discovery_t> create(ov_inventory_t& agent);
    ~ov_discovery_t();

    // Starts, restarts or stops the responder from the enterprise and agent settings.
    void configure(bool first_time);

    // The bytes appended to every later discovery answer of the station.
    void set_payload(const std::string& payload);

protected:
    explicit ov_discovery_t(ov_inventory_t& agent);

private:
    ov_inventory_t* agent_;
    std::string payload_;
};
