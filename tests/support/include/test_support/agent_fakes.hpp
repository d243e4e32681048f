#pragma once
// The agent object with recording fakes around it, for the tests of components that reach the
// configuration daemon, the server connection and the report queue:
// - the daemon link: the test is the daemon on the other end of a socket pair (see
//   agent_link_fixture.hpp); answer_get_quarrox() answers the file-check daemon's socket path;
// - the server connection and the report queue: what the components send is recorded by
//   recording_server_t (installed as the scripted server's observer) as operations with their
//   values, e.g. {"iscan_state", {{"state", "STARTED"}, {"scan_id", ...}, {"reason", ""}}}.

#include <test_support/agent_link_fixture.hpp>

#include <ov/connector/server_script.hpp>

#include <network/proto/cfg/config.hpp>

#include <string>
#include <utility>
#include <vector>

namespace test_support {

class recording_server_t : public ov::server_script::observer_t {
public:
    struct record_t {
        std::string op;
        fields_t fields;

        // The value of a field; empty when the record has none.
        std::string operator[](const std::string& name) const
        {
            for (const auto& [key, value] : fields)
                if (key == name)
                    return value;
            return std::string();
        }
    };

    recording_server_t() : previous_(ov::server_script::set_observer(this)) {}
    ~recording_server_t() override { ov::server_script::set_observer(previous_); }

    recording_server_t(const recording_server_t&) = delete;
    recording_server_t& operator=(const recording_server_t&) = delete;

    void get_config(unsigned code) override { records.push_back({"get_config", {{"code", std::to_string(code)}}}); }
    void get_rights() override { records.push_back({"get_rights", {}}); }
    void get_schedule() override { records.push_back({"get_schedule", {}}); }
    void save_config_diff(unsigned code, const network::proto::cfg::config_t&) override
    {
        records.push_back({"save_config_diff", {{"code", std::to_string(code)}}});
    }
    void record(const std::string& op, const fields_t& fields) override { records.push_back({op, fields}); }

    // The records of an operation, in order.
    std::vector<record_t> of(const std::string& op) const
    {
        std::vector<record_t> hits;
        for (const auto& r : records)
            if (r.op == op)
                hits.push_back(r);
        return hits;
    }

    std::vector<record_t> records;

private:
    ov::server_script::observer_t* previous_;
};

} // namespace test_support

class agent_fakes_fixture_t : public agent_link_fixture_t {
protected:
    // Waits for the agent's GET_QUARROX_REQUEST and answers it with the socket path, or with
    // an error when code is not EC_OK.
    void answer_get_quarrox(const std::string& path, zl::ErrorCode code = zl::EC_OK)
    {
        expect(agent_message_t::GET_QUARROX_REQUEST);
        zl::Setrond2OVAgentMessage answer;
        answer.set_tag(zl::Setrond2OVAgentMessage::GET_QUARROX_RESPONSE);
        if (code != zl::EC_OK)
            answer.mutable_error()->set_code(code);
        else
            answer.set_socket_path(path);
        send(answer);
    }

    test_support::recording_server_t server_;
};
