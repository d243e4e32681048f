#pragma once
// A configurable outgoing command for the client's tests: its keyword is its line, and its
// completion records how it ended.

#include <network/proto/a2s/async_cmd.hpp>
#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/completion.hpp>
#include <network/proto/cmd/body_writer.hpp>

#include <runtime/log/exceptions.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace a2s_test {

// How each command ended, by keyword, and how often its completion ran.
struct endings_t {
    std::map<std::string, bool> accepted;
    std::map<std::string, int> runs;
};

struct test_cmd_options_t {
    bool reply = false;
    unsigned channel = 0;
    const char* suppressed_by = "";
    bool applies = true;
    bool fail_build = false;
    bool restarts_idle = false;
    // The keyword of the answer that ends it.
    const char* awaited_reply = "";
    // Runs inside the completion, before the ending is recorded.
    std::function<void(bool)> on_end = {};
    // Where the data that answers it goes.
    std::shared_ptr<network::proto::body_writer_iface> target = {};
    // The state it reports ("" for an event), and parameter bytes written after its keyword.
    std::string state = {};
    std::size_t padding = 0;
};

class test_cmd_t final : public network::proto::a2s::async_cmd {
public:
    test_cmd_t(std::string keyword, test_cmd_options_t options, endings_t& endings)
        : keyword_(std::move(keyword)),
          options_(std::move(options)),
          completion_(
              accepted,
              [this, &endings](bool ok) {
                  if (options_.on_end)
                      options_.on_end(ok);
                  endings.accepted[keyword_] = ok;
                  ++endings.runs[keyword_];
              },
              "test")
    {
    }

    void prepare(network::proto::a2s::client&) override
    {
        prepared_major = stamped_major();
        prepared_minor = stamped_minor();
    }
    network::request_queue build_cmd() override
    {
        if (options_.fail_build)
            ::exceptions_namespace::raise_BUG_exception("cannot build %s", keyword_.c_str());
        network::proto::a2s::command_line_t line(keyword_, false, options_.padding + 1);
        if (options_.padding)
            line.raw(std::string(options_.padding, 'p'));
        return line.finish();
    }
    bool want_reply() const override { return options_.reply; }
    const char* suppressed_by() const override { return options_.suppressed_by; }
    const char* awaited_reply() const override { return options_.awaited_reply; }
    bool restarts_idle_timer() const override { return options_.restarts_idle; }
    unsigned channel() const override { return options_.channel; }
    bool applies(network::proto::a2s::client&) override { return options_.applies; }
    std::shared_ptr<network::proto::body_writer_iface> download_target() const override { return options_.target; }
    std::string state_key() const override { return options_.state; }
    // Its line's length: the keyword, the blank, the padding, CR LF.
    std::size_t held_bytes() const override { return keyword_.size() + options_.padding + 3; }

    std::uint32_t prepared_major = 0;
    std::uint32_t prepared_minor = 0;

private:
    std::string keyword_;
    test_cmd_options_t options_;
    network::proto::a2s::completion_t completion_;
};

inline std::shared_ptr<test_cmd_t> make_cmd(const std::string& keyword, endings_t& endings,
                                            test_cmd_options_t options = {})
{
    return std::make_shared<test_cmd_t>(keyword, std::move(options), endings);
}

} // namespace a2s_test
