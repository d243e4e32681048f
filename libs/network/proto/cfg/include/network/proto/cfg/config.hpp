#pragma once
// The server's configuration tree of one component: the payload of the configuration
// commands. Sections are kept by name; the masters are the top-level sections in order and
// every child link names a section of the same tree.

#include <map>
#include <string>
#include <vector>

namespace network::proto::cfg {

// One section: its settings (a key may carry no value, one value or several, in order) and
// the names of the sections below it.
struct node_t {
    std::map<std::string, std::vector<std::string>> attributes;
    std::vector<std::string> children;

    bool operator==(const node_t&) const = default;
};

struct config_t {
    // Names of the top-level sections, in order; each is a key of `slaves`.
    std::vector<std::string> masters;
    // Every section by name.
    std::map<std::string, node_t> slaves;

    bool empty() const noexcept { return masters.empty() && slaves.empty(); }
    bool operator==(const config_t&) const = default;
};

} // namespace network::proto::cfg
