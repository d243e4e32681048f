#pragma once
// Where the inventory senders keep what the server confirmed: the environment sender's hashes per
// category and server connection, and the geolocation sender's text by key.

#include <cstdint>
#include <memory>
#include <string>

namespace network::proto::a2s {

class if_env_storage {
public:
    virtual ~if_env_storage();
    // Remembers the text under (connection name, category).
    virtual void store(std::int32_t category, const std::string& connection_name, const std::string& text) = 0;
    // The text stored under (connection name, category), empty when none.
    virtual void load(std::int32_t category, const std::string& connection_name, std::string& text) = 0;
};
using sh_env_storage = std::shared_ptr<if_env_storage>;

class if_wifi_storage {
public:
    virtual ~if_wifi_storage();
    virtual void store(std::int32_t key, const std::string& text) = 0;
    virtual void load(std::int32_t key, std::string& text) = 0;
};
using sh_wifi_storage = std::shared_ptr<if_wifi_storage>;

} // namespace network::proto::a2s
