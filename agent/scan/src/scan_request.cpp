/*
 * Turns a settings text into a scan request by handing it, the PATH variable and the process ID to
 * the schema rules, then moving the parts of the resulting order into the agent's own struct.
 */
#include <ov/scan/scan_request.hpp>

#include <schema_rules/scan_request.hpp>

#include <cstdlib>
#include <optional>
#include <string_view>

#include <unistd.h>

ov_scan_request_t ov_convert_scan_request_from_ov(const std::string& settings)
{
    const char* path = std::getenv("PATH");
    // An unset PATH is passed as no value, distinct from one that is set but empty.
    const std::optional<std::string_view> path_env =
        path ? std::optional<std::string_view>(path) : std::optional<std::string_view>();
    schema_rules::scan_order_t order =
        schema_rules::scan_order_from_text(settings, path_env, static_cast<std::uint32_t>(::getpid()));
    ov_scan_request_t result;
    result.request = std::move(order.request);
    result.report_clean = order.report_clean;
    result.report_errors = order.report_errors;
    result.report_threats = order.report_threats;
    result.actions = std::move(order.actions);
    result.report = order.report;
    return result;
}
