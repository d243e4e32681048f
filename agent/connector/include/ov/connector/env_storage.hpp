#pragma once
// Where the environment sender keeps, across restarts, the hash of each inventory category that
// the server last confirmed: per server connection name and category number, in the state
// cache's section env_storage. Each store saves the whole cache file; a failed save is raised
// to the caller.
//
// Called from the flat-environment worker's handlers on the agent's event-loop thread.

#include <network/proto/a2s/inventory_storage.hpp>

#include <cstdint>
#include <string>

namespace ov::cache {
class store_t;
}

class env_storage_t final : public network::proto::a2s::if_env_storage {
public:
    // The store must outlive the storage.
    explicit env_storage_t(ov::cache::store_t& store) : store_(&store) {}
    env_storage_t(const env_storage_t&) = delete;
    env_storage_t& operator=(const env_storage_t&) = delete;

    // Sets the text of (connection name, category), inserting or replacing, and saves.
    void store(std::int32_t category, const std::string& connection_name, const std::string& text) override;
    // The text of (connection name, category); empty when none is stored.
    void load(std::int32_t category, const std::string& connection_name, std::string& text) override;

private:
    ov::cache::store_t* store_;
};
