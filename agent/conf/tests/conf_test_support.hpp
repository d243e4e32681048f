#pragma once
// Helpers of the configuration manager's tests: the options tests' helpers, and a record of what
// the overlay's owner sends to the server.

#include "options_test_support.hpp"

#include <network/proto/cfg/config.hpp>

#include <string>
#include <utility>
#include <vector>

namespace conf_test {

// What the overlay's owner sends to the server, as calls in order.
class server_t {
public:
    std::vector<std::string> calls;

    void get_config(unsigned code) { calls.push_back("get_config " + std::to_string(code)); }
    void get_rights() { calls.push_back("get_rights"); }
    void get_schedule() { calls.push_back("get_schedule"); }
    void save_config_diff(unsigned code, const network::proto::cfg::config_t& tree)
    {
        calls.push_back("diff " + std::to_string(code) + " " + describe(tree));
    }

    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

} // namespace conf_test
