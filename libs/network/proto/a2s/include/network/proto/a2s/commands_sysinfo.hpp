#pragma once
// The steps of a system information collection reported to the server: SYSINFORC with a status
// word and the step's values, each answered by ACCEPTED, sent only to servers of 3.62 or later
// (an older session completes the command unsent).
//
//   START name | STOP name | OK name sha256 | FAIL name reason | PROGRESS name percent
//
// Every parameter is quoted; the number is signed decimal.

#include <network/proto/a2s/async_cmd.hpp>

#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

namespace network::proto::a2s::commands {

// The status word (a text reference to a constant) and the step's values, written in this order.
// Instances: <lstr_t, string>, <lstr_t, string, string> and <lstr_t, string, int32_t>.
template <typename Status, typename... Values> class sysinfo_t final : public async_cmd {
public:
    explicit sysinfo_t(Status status, Values... values);
    ~sysinfo_t() override;

    request_queue build_cmd() override;
    bool want_reply() const override;
    const char* awaited_reply() const override;
    // The session's version is 3.62 or later.
    bool applies(client& owner) override;
    // A PROGRESS step: the collection's percentage, of which only the latest matters.
    std::string state_key() const override;

private:
    Status status_;
    std::tuple<Values...> values_;
};

extern template class sysinfo_t<runtime::lstr_t, std::string>;
extern template class sysinfo_t<runtime::lstr_t, std::string, std::string>;
extern template class sysinfo_t<runtime::lstr_t, std::string, std::int32_t>;

namespace sysinfo_status {
// START and STOP name the report file.
std::shared_ptr<async_cmd> start(const std::string& report);
std::shared_ptr<async_cmd> stop(const std::string& report);
// OK with the report's SHA-256 in upper-case hexadecimal.
std::shared_ptr<async_cmd> ok(const std::string& report, const std::string& sha256);
// FAIL with the failure text.
std::shared_ptr<async_cmd> fail(const std::string& report, const std::string& reason);
// PROGRESS with the percentage.
std::shared_ptr<async_cmd> progress(const std::string& report, int percent);
} // namespace sysinfo_status

} // namespace network::proto::a2s::commands
