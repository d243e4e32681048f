/*
 * Chooses which engine's info to report and formats its version, virus bases and scan errors. The
 * choice puts an info with a core fingerprint ahead of one without. The bases text and the record
 * total both skip bases that did not load, so the two describe the same set.
 */
#include <schema_rules/engine_info.hpp>

#include <schema_rules/app_info.hpp>
#include <schema_rules/scan_report.hpp>

#include <framework/log.hpp>

#include <charconv>

namespace schema_rules {

// The result points into the arguments, so both must outlive its use. A preferred info without a
// fingerprint gives way to the first session that has one, but still comes before sessions that
// have none. Null is returned only if there is no preferred info and no session.
const zl::VRAppInfo* choose_engine_info(const zl::VRAppInfo* preferred, const std::vector<zl::VRAppInfo>& sessions)
{
    if (preferred && preferred->has_core_fingerprint())
        return preferred;
    for (const zl::VRAppInfo& session : sessions)
        if (session.has_core_fingerprint())
            return &session;
    if (preferred)
        return preferred;
    if (!sessions.empty())
        return &sessions.front();
    return nullptr;
}

std::string minute_time_text(std::uint64_t unix_seconds)
{
    // YYYYMMDDhhmm is the head of the 17-character time text; a time past the signed range is as
    // far as that text goes, not a time before 1970.
    return unsigned_time_text_17(unix_seconds).substr(0, 12);
}

std::string virus_bases_text(const zl::VRAppInfo& info)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const zl::VRVirusBase& base : info.virus_base()) {
        if (base.load_result() != zl::EC_OK)
            continue;
        if (!text.empty())
            text += ' ';
        const std::string& path = base.path();
        const std::size_t slash = path.rfind('/');
        text += quoted_utf8(slash == std::string::npos ? path : path.substr(slash + 1));
        text += ' ' + std::to_string(base.version());
        text += ' ' + minute_time_text(base.timestamp());
        text += ' ' + std::to_string(base.virus_records());
        // The space is written even when the hash is empty, so such a record ends with a space.
        text += ' ';
        for (unsigned char c : base.md5()) {
            text += digits[c >> 4];
            text += digits[c & 15];
        }
    }
    return text;
}

std::uint32_t virus_records_total(const zl::VRAppInfo& info)
{
    std::uint32_t total = 0;
    for (const zl::VRVirusBase& base : info.virus_base())
        if (base.load_result() == zl::EC_OK)
            total += base.virus_records();
    return total;
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

} // namespace

// Accepts either a dotted version or a plain number. In the dotted form only the last digit of the
// run after the first point is used, and anything after that run is ignored: "7.00.1" gives 7 *
// 100 + 0 = 700, and "11.1" gives 1101.
std::optional<std::uint32_t> engine_version_number(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_digit(text[i]))
        ++i;
    if (i > 0 && i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
        std::uint32_t major = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + i, major);
        // A major number too large for 32 bits fails here and then fails the whole-number parse
        // below too, ending in the logged error.
        if (ec == std::errc() && end == text.data() + i) {
            std::size_t j = i + 1;
            while (j < text.size() && is_digit(text[j]))
                ++j;
            const std::uint32_t minor = static_cast<std::uint32_t>(text[j - 1] - '0');
            if (sx_log_threshold.load() <= SX_LOG_DEBUG)
                sx_log_write(SX_LOG_DEBUG,
                             "Core engine version major: " + std::to_string(major) +
                                 ", minor: " + std::to_string(minor));
            return major * 100u + minor;
        }
    }
    std::uint32_t whole = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    // The whole text must be consumed, so "700a" or "7." is refused rather than read as its
    // leading digits.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size())
        return whole;
    sx_log_write(SX_LOG_ERROR, "Cannot parse core engine version: " + std::string(text));
    return std::nullopt;
}

std::vector<engine_scan_error_t> engine_scan_errors(const zl::AppStat& stat)
{
    std::vector<engine_scan_error_t> out;
    if (!stat.HasExtension(zl::vr_stat))
        return out;
    for (const zl::VRError& error : stat.GetExtension(zl::vr_stat).error())
        out.push_back({error.code(), valid_utf8(error.path())});
    return out;
}

} // namespace schema_rules
