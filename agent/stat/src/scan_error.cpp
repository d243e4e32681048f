// VIRUS reports of objects whose scan by the file-check daemon failed.
#include <ov/stat/virus.hpp>

#include <ov/utils/utils.hpp>

#include <schema_rules/scan_report.hpp>

#include <framework/log.hpp>
#include <runtime/text/excerpt.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace ov::stat {

namespace {

void log_line(const std::string& text)
{
    if (sx_log_threshold.load() <= SX_LOG_DEBUG)
        sx_log_write(SX_LOG_DEBUG, "[scan_error] " + text);
}

} // namespace

// What one message makes the store look up and log: the first failure is logged, the others
// and the lookups past the budget are counted and told in one line each at the end.
struct scan_error_t::pass_t {
    scan_error_t& store;
    std::size_t failures = 0;
    std::size_t skipped = 0;

    void failed(const std::string& text)
    {
        if (failures++ == 0)
            log_line(text);
    }

    bool may_look_up()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - store.window_start_ >= std::chrono::seconds(1)) {
            store.window_start_ = now;
            store.lookups_ = 0;
        }
        if (store.lookups_ >= max_lookups_a_second) {
            ++skipped;
            return false;
        }
        ++store.lookups_;
        return true;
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
            failed(std::string("getpwuid_r: ") + std::strerror(rc));
            return std::string();
        }
        return found->pw_name ? found->pw_name : "";
    }

    std::string owner_of(const std::string& path)
    {
        if (!may_look_up())
            return std::string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            const int error = errno;
            failed("lstat: " + std::string(std::strerror(error)) + ": \"" + runtime::excerpt(path) + "\"");
            return std::string();
        }
        return user_of(st.st_uid);
    }

    ~pass_t()
    {
        if (failures > 1)
            log_line(std::to_string(failures - 1) + " more lookups of the same message failed");
        if (skipped != 0)
            log_line("Owners of " + std::to_string(skipped) + " objects not looked up: more than " +
                     std::to_string(max_lookups_a_second) + " lookups a second");
    }
};

void scan_error_t::on_scan_info(const qx::ScanInfo& info)
{
    if (!info.has_details())
        return;
    const qx::ScanDetails& details = info.details();
    pass_t pass{*this};
    const std::string requester = pass.may_look_up() ? pass.user_of(details.origin_uid()) : std::string();
    for (const qx::ScanInfoReport& item : info.report()) {
        const std::optional<zl::ScanError> error = schema_rules::reportable_scan_error(item.scanreport());
        if (!error)
            continue;
        const std::string& object = item.scanreport().object();
        callback_.on_scan_error(details.origin(), details.origin_pid(), ov::utils::scan_error_to_flags(*error), object,
                                pass.owner_of(object), requester);
    }
}

} // namespace ov::stat
