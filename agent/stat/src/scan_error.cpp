// VIRUS reports of objects whose scan by the file-check daemon failed.
#include <ov/stat/virus.hpp>

#include <ov/utils/utils.hpp>

#include <schema_rules/scan_report.hpp>

#include <framework/log.hpp>
#include <runtime/text/excerpt.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace ov::stat {

namespace {

void log_failure(const std::string& text)
{
    if (sx_log_threshold.load() <= SX_LOG_DEBUG)
        sx_log_write(SX_LOG_DEBUG, "[scan_error] " + text);
}

// The user name of a uid; empty, with the failure logged, when the password database has no
// entry or cannot be read.
std::string user_of(std::uint32_t uid)
{
    std::vector<char> buffer(128);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found) {
        log_failure(std::string("getpwuid_r: ") + std::strerror(rc));
        return std::string();
    }
    return found->pw_name ? found->pw_name : "";
}

std::string owner_of(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        log_failure("lstat: " + std::string(std::strerror(error)) + ": \"" + runtime::excerpt(path) + "\"");
        return std::string();
    }
    return user_of(st.st_uid);
}

} // namespace

void scan_error_t::on_scan_info(const qx::ScanInfo& info)
{
    if (!info.has_details())
        return;
    const qx::ScanDetails& details = info.details();
    const std::string requester = user_of(details.origin_uid());
    for (const qx::ScanInfoReport& item : info.report()) {
        const std::optional<zl::ScanError> error = schema_rules::reportable_scan_error(item.scanreport());
        if (!error)
            continue;
        const std::string& object = item.scanreport().object();
        callback_.on_scan_error(details.origin(), details.origin_pid(), ov::utils::scan_error_to_flags(*error), object,
                                owner_of(object), requester);
    }
}

} // namespace ov::stat
