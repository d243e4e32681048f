/*
 * Turns the text of a scan task into a scan order. The text is split into a map of keys and
 * values, and the map is then read key by key into a protobuf request, an action set and report
 * flags that are returned together. An optional key that is absent leaves its field untouched,
 * while a flag or number that can't be read throws a runtime_error naming the key and the value.
 * Some keys change how later ones are read, so the order of the reads matters.
 */
#include <schema_rules/scan_request.hpp>

#include <framework/action_code.hpp>
#include <runtime/text/lstr.hpp>
#include <runtime/text/quote.hpp>

#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>
#include <google/protobuf/util/json_util.h>

#include <optional>
#include <set>
#include <stdexcept>

namespace schema_rules {

zl::FileAction file_action_from_code(std::int32_t code) { return sx_file_action_from_code(code); }

// Tokens are taken in pairs: the text ScanFixed 1 OvScanPaths "/a b" gives ScanFixed the value 1
// and OvScanPaths the value /a b, with the quotes removed by the tokenizer. A last key with no
// value after it is dropped.
std::map<std::string, std::string> parse_scan_settings(std::string_view text)
{
    // The tokenizer keeps iterators into its input, so this copy has to live until the loop is
    // done.
    const std::string copy(text);
    // The set of escape characters is empty, which makes a backslash an ordinary character. Two
    // spaces in a row yield an empty token, and that token takes a place in the pairing.
    boost::escaped_list_separator<char> separator(std::string(), std::string(" "), std::string("\""));
    boost::tokenizer<boost::escaped_list_separator<char>> tokens(copy, separator);
    std::map<std::string, std::string> settings;
    std::string key;
    bool have_key = false;
    for (const std::string& token : tokens) {
        if (!have_key) {
            key = token;
            have_key = true;
        } else {
            // emplace leaves an existing entry alone, so the first value of a repeated key wins.
            settings.emplace(key, token);
            have_key = false;
        }
    }
    return settings;
}

std::string ovscan_comment_json(zl::OvscanType type)
{
    zl::OvscanComment comment;
    comment.set_type(type);
    std::string json;
    google::protobuf::util::MessageToJsonString(comment, &json);
    return json;
}

namespace {

// Null means that the key is absent, which is not the same as an empty value. The pointer leads
// into the map and is good only while that entry lives.
const std::string* find(const std::map<std::string, std::string>& settings, const char* key)
{
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

// lexical_cast reads "1" and "0" here; words such as "true" or "yes" end in the runtime_error.
bool read_flag(const std::string& value, const char* key)
{
    try {
        return boost::lexical_cast<bool>(value);
    } catch (const boost::bad_lexical_cast&) {
        throw std::runtime_error(std::string("invalid flag value of ") + key + ": " + value);
    }
}

// The text is read as a signed number and then cast, so "-1" becomes 4294967295 and "2147483648"
// throws. read_action casts back to signed and gets -1 again.
std::uint32_t read_number(const std::string& value, const char* key)
{
    try {
        return static_cast<std::uint32_t>(boost::lexical_cast<std::int32_t>(value));
    } catch (const boost::bad_lexical_cast&) {
        throw std::runtime_error(std::string("invalid number value of ") + key + ": " + value);
    }
}

zl::FileAction read_action(const std::string& value, const char* key)
{
    return file_action_from_code(static_cast<std::int32_t>(read_number(value, key)));
}

// Passes each comma-separated item to add, unquoted. For "/a,,/b" the commas are at 2 and 3: "/a"
// is added, the empty item at 3 is skipped, and the last search finds no comma and takes "/b" up
// to the end.
template <class Add> void read_list(const std::string& value, Add add)
{
    // An empty value adds one empty path, so an OvScanPaths that is present but empty counts as an
    // included path and keeps the default paths from being used.
    if (value.empty()) {
        add(std::string());
        return;
    }
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        if (comma > start) {
            std::string piece;
            try {
                // The split comes before the unquoting, so a comma inside quotes still divides an
                // item.
                runtime::unquote(runtime::lstr_t(value.data() + start, comma - start), piece);
            } catch (const std::exception& e) {
                throw std::runtime_error("invalid path item: " + value.substr(start, comma - start));
            }
            add(piece);
        }
        start = comma + 1;
    }
}

const char* const fixed_scan_dirs[] = {
    "/bin",           "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/lib", "/usr/lib",
    "/usr/local/lib", "/opt",  "/boot",    "/var/mail", "/tmp",           "/var/tmp"};

} // namespace

scan_order_t scan_order_from_settings(const std::map<std::string, std::string>& settings,
                                      std::optional<std::string_view> path_env, std::uint32_t own_pid)
{
    scan_order_t order;
    qx::ScanRequest& request = order.request;
    qx::ActionSet& actions = order.actions;
    request.set_origin(zl::APP_OVSCAN);
    request.set_origin_pid(own_pid);
    request.set_scan_processes(true);

    if (const std::string* v = find(settings, "OvScanPaths"))
        read_list(*v, [&](const std::string& p) { request.add_included_path(p); });
    if (const std::string* v = find(settings, "ExcludeFileAndPaths"))
        read_list(*v, [&](const std::string& p) { request.add_excluded_path(p); });
    // The disk flags are needed only when no path was listed. Both keys must then be present, even
    // if one of them alone would settle the choice.
    if (request.included_path_size() == 0) {
        const std::string* removable = find(settings, "ScanRemovable");
        const std::string* fixed = find(settings, "ScanFixed");
        if (!removable || !fixed)
            throw std::runtime_error("no paths to scan: ScanRemovable or ScanFixed missing");
        const bool scan_removable = read_flag(*removable, "ScanRemovable");
        const bool scan_fixed = read_flag(*fixed, "ScanFixed");
        if (scan_removable || scan_fixed) {
            request.add_included_path("/");
        } else {
            // With both flags off, the fixed directories are joined with those of path_env. The
            // set drops duplicates and sorts: "/bin:/opt/x" adds only "/opt/x" to the fourteen
            // fixed ones, which makes fifteen included paths.
            std::set<std::string> dirs(std::begin(fixed_scan_dirs), std::end(fixed_scan_dirs));
            std::size_t start = 0;
            // path_env does not change in the loop, so the test only skips an absent value; the
            // break after the last item is what ends the loop.
            while (path_env) {
                const std::size_t colon = path_env->find(':', start);
                dirs.emplace(
                    path_env->substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
                if (colon == std::string_view::npos)
                    break;
                start = colon + 1;
            }
            for (const std::string& dir : dirs)
                request.add_included_path(dir);
        }
    }
    if (const std::string* v = find(settings, "ScanBoot"); v && read_flag(*v, "ScanBoot"))
        request.add_boot_dev_path("*");
    if (const std::string* v = find(settings, "FollowSymbolicLinks"))
        request.set_follow_symlinks(read_flag(*v, "FollowSymbolicLinks"));
    if (const std::string* v = find(settings, "InfectedFiles"))
        actions.set_on_known_virus(read_action(*v, "InfectedFiles"));
    // The fallback action counts only if known viruses are to be cured, so InfectedFiles has to be
    // read first. Otherwise the value of IncurableFiles is not even parsed.
    if (const std::string* v = find(settings, "IncurableFiles"); v && actions.on_known_virus() == zl::FILE_ACTION_CURE)
        actions.set_on_incurable(read_action(*v, "IncurableFiles"));
    if (const std::string* v = find(settings, "SuspiciousFiles"))
        actions.set_on_suspicious(read_action(*v, "SuspiciousFiles"));
    if (const std::string* v = find(settings, "ActionAdware"))
        actions.set_on_adware(read_action(*v, "ActionAdware"));
    if (const std::string* v = find(settings, "ActionDialers"))
        actions.set_on_dialers(read_action(*v, "ActionDialers"));
    if (const std::string* v = find(settings, "ActionJokes"))
        actions.set_on_jokes(read_action(*v, "ActionJokes"));
    if (const std::string* v = find(settings, "ActionRiskware"))
        actions.set_on_riskware(read_action(*v, "ActionRiskware"));
    if (const std::string* v = find(settings, "ActionHacktools"))
        actions.set_on_hacktools(read_action(*v, "ActionHacktools"));
    if (const std::string* v = find(settings, "MaxTimeMills"))
        request.set_scan_timeout_ms(read_number(*v, "MaxTimeMills"));
    if (const std::string* v = find(settings, "ScanHeuristic"))
        request.set_heuristic_analysis(read_flag(*v, "ScanHeuristic"));
    if (const std::string* v = find(settings, "MaxCompressionRatio"))
        request.set_max_compression_ratio(read_number(*v, "MaxCompressionRatio"));
    // Kept outside the block because the three check_level calls below use it as their limit.
    std::optional<std::uint32_t> max_level;
    if (const std::string* v = find(settings, "MaxArchLevel")) {
        max_level = read_number(*v, "MaxArchLevel");
        request.set_packer_max_level(*max_level);
    }
    // A flag that is off sets the level to 0; one that is on copies MaxArchLevel, or leaves the
    // field unset if that key is absent. With MaxArchLevel 8, CheckArchives 1 and CheckContainer
    // 0, the archive level is 8 and the container level 0.
    auto check_level = [&](const char* key, void (qx::ScanRequest::*set)(std::uint32_t)) {
        if (const std::string* v = find(settings, key)) {
            if (read_flag(*v, key)) {
                if (max_level)
                    (request.*set)(*max_level);
            } else {
                (request.*set)(0);
            }
        }
    };
    check_level("CheckEMailFiles", &qx::ScanRequest::set_mail_max_level);
    check_level("CheckContainer", &qx::ScanRequest::set_container_max_level);
    check_level("CheckArchives", &qx::ScanRequest::set_archive_max_level);
    bool interactive = false;
    if (const std::string* v = find(settings, "ScanInteractive"))
        interactive = read_flag(*v, "ScanInteractive");
    // One flag drives all four report switches, and they are off if ScanInteractive is absent.
    order.report_clean = order.report_errors = order.report_threats = order.report = interactive;
    // A type other than these three leaves the comment of the request unset and is not an error.
    if (const std::string* v = find(settings, "ScanType")) {
        if (*v == "fast")
            request.set_comment(ovscan_comment_json(zl::OVSCAN_FAST));
        else if (*v == "full")
            request.set_comment(ovscan_comment_json(zl::OVSCAN_FULL));
        else if (*v == "custom")
            request.set_comment(ovscan_comment_json(zl::OVSCAN_CUSTOM));
    }
    return order;
}

scan_order_t scan_order_from_text(std::string_view text, std::optional<std::string_view> path_env,
                                  std::uint32_t own_pid)
{
    return scan_order_from_settings(parse_scan_settings(text), path_env, own_pid);
}

qx::ScanInfoOptions agent_scan_info_options()
{
    qx::ScanInfoOptions options;
    options.set_progress_interval_ms(3000);
    options.set_report_clean(true);
    options.set_report_errors(true);
    options.set_report_threats(true);
    return options;
}

} // namespace schema_rules
