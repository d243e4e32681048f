#pragma once
// The environment sender's inventory without its timers: the three collections, the map of bodies
// sent and not yet confirmed, the announce flag, one pass over the categories and the handling of
// the server's FLATENVRC. The worker that owns it (client::env_worker) holds its lock around every
// call and reaches the server connection's confirmed hashes and the client through env_links_t.
//
// Everything runs on the event-loop thread of the client's connection.

#include <network/proto/a2s/env_collection.hpp>
#include <network/queue/request.hpp>

#include <runtime/log/logging.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace network::proto::a2s {

// The log subsystem of the inventory senders, "TextProto/Client/A2S/Periodical" under the client's
// (registered at the first call).
runtime::logging::subsystem_id_t periodical_log_subsystem();

// The hash of nothing: what a category without a stored hash counts as.
inline constexpr const char* env_empty_hash = "d41d8cd98f00b204e9800998ecf8427e";

// The FLATENV line. With a category name: "FLATENV T<length> <name>" CR LF, the payload as the
// body, CR LF. With an empty name (the announcement): "FLATENV N <payload>" CR LF. Name and
// payload are written as raw texts.
request_queue flatenv_line(const std::string& category, const std::string& payload);

// What a pass and a FLATENVRC reach outside the inventory, for one server connection.
struct env_links_t {
    // The server connection's name (log lines).
    std::string connection_name;
    // The hash stored for the category under this connection's name; empty when none is.
    std::function<std::string(std::int32_t category)> load;
    // Stores the hash the server confirmed for the category under this connection's name.
    std::function<void(std::int32_t category, const std::string& hash)> store;
    // Sends one FLATENV: a category's name and body, or an empty name and the announcement text.
    std::function<void(const std::string& category, std::string payload)> send;
    // Marks the category as due for a pass of its own.
    std::function<void(std::int32_t category)> request;
};

class env_inventory_t {
public:
    explicit env_inventory_t(const env_sources_t& sources = {});

    // Collects the categories that `category` names (0, 1, 2 or -1 for all), compares each with
    // its stored hash and sends what changed; a single category asked for is sent whatever its
    // hash. A failure ends the pass ("Can not collect environment info because of %s").
    // Returns the categories whose body the pass sent.
    std::set<std::int32_t> pass(std::int32_t category, const env_links_t& links);

    // A FLATENVRC's parameters: one category name asks for its body again (`request` is called
    // with the number), a name and a hash confirm it (stored, no longer pending). Bad parameters
    // are logged and change nothing.
    void on_flatenvrc(const std::vector<std::string>& parameters, const env_links_t& links);

    // What a stop does: the collections and the pending map emptied, announce set again.
    void reset();

    // Category number to the hash of a body sent and not yet confirmed.
    const std::map<std::int32_t, std::string>& pending() const noexcept { return pending_; }
    bool announce() const noexcept { return announce_; }
    const hw_collection_t& hardware() const noexcept { return hardware_; }
    const sw_collection_t& software() const noexcept { return software_; }
    const kb_collection_t& updates() const noexcept { return updates_; }

private:
    void run_pass(std::int32_t category, const env_links_t& links, std::set<std::int32_t>& sent);
    std::string encoded(std::int32_t category) const;
    std::string hash_of(std::int32_t category) const;

    hw_collection_t hardware_;
    sw_collection_t software_;
    kb_collection_t updates_;
    std::map<std::int32_t, std::string> pending_;
    bool announce_ = true;
};

} // namespace network::proto::a2s
