#pragma once
// Helpers of the configuration manager's tests: the options tests' helpers, and a server in
// the process that records what is sent to it.

#include "options_test_support.hpp"

#include <ov/connector/server_script.hpp>

#include <network/proto/cfg/config.hpp>

#include <string>
#include <utility>
#include <vector>

namespace conf_test {

class server_t : public ov::server_script::observer_t {
public:
    server_t() : last_(ov::server_script::set_observer(this)) {}
    ~server_t() override { ov::server_script::set_observer(last_); }

    std::vector<std::string> calls;

    void get_config(unsigned code) override { calls.push_back("get_config " + std::to_string(code)); }
    void get_rights() override { calls.push_back("get_rights"); }
    void get_schedule() override { calls.push_back("get_schedule"); }
    void save_config_diff(unsigned code, const network::proto::cfg::config_t& tree) override
    {
        calls.push_back("diff " + std::to_string(code) + " " + describe(tree));
    }
    // The other sends (job results, scan reports) do not concern the configuration tests.
    void record(const std::string&, const fields_t&) override {}

    std::vector<std::string> take() { return std::exchange(calls, {}); }

private:
    ov::server_script::observer_t* last_;
};

} // namespace conf_test
