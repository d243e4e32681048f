/*
 * Reads facts out of component info messages and turns a list of installed components into
 * space-separated text records. Session helpers walk the forks listed in the session extension and
 * treat a missing extension as an empty list. Times go through one clamping conversion to 17
 * characters, and names go through conversion to UTF-8 and quoting, so each value remains one
 * field of its record. The installation builder combines these helpers with a caller-supplied
 * lookup of component codes.
 */
#include <schema_rules/app_info.hpp>

#include <framework/utils.hpp>
#include <runtime/text/quote.hpp>
#include <runtime/text/unicode.hpp>
#include <runtime/time/clock.hpp>
#include <runtime/time/time.hpp>

#include <generic_appinfo.pb.h>
#include <lotus_appinfo.pb.h>

#include <algorithm>
#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string_view>

namespace schema_rules {

// Falls back to the number with a hash sign, such as #1000, when the account has no entry or the
// lookup fails, so the result is never empty for want of a name.
std::string user_name(std::uint32_t uid)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means that the buffer is too small for the entry. It doubles until the call succeeds
    // or the buffer reaches 1 MiB; from 16384 bytes that is at most six doublings.
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_name)
        return found->pw_name;
    return "#" + std::to_string(uid);
}

std::optional<std::string> file_owner(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so the owner is that of the target, not of the link.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return user_name(st.st_uid);
}

std::string component_user_text(const zl::AppInfo& info, const std::string* security_context)
{
    if (!info.HasExtension(zl::generic_info))
        return std::string();
    std::string text = user_name(info.GetExtension(zl::generic_info).uid());
    if (security_context)
        text += ":" + *security_context;
    return text;
}

std::optional<std::string> lotus_admin_url(const zl::AppInfo& info)
{
    if (!info.HasExtension(zl::lotus_info))
        return std::nullopt;
    return info.GetExtension(zl::lotus_info).admin_url();
}

std::vector<std::uint32_t> session_fork_pids(const zl::AppInfo& session)
{
    std::vector<std::uint32_t> pids;
    if (session.HasExtension(zl::session_info))
        for (const zl::SessionFork& fork : session.GetExtension(zl::session_info).fork())
            pids.push_back(fork.pid());
    return pids;
}

// The result keeps the order of noted. A session without the session extension lists no forks, so
// every noted pid is returned as gone.
std::vector<std::uint32_t> gone_fork_pids(const std::vector<std::uint32_t>& noted, const zl::AppInfo& session)
{
    const std::vector<std::uint32_t> listed = session_fork_pids(session);
    std::vector<std::uint32_t> gone;
    for (std::uint32_t pid : noted)
        if (std::find(listed.begin(), listed.end(), pid) == listed.end())
            gone.push_back(pid);
    return gone;
}

fork_stop_t fork_stop(const zl::AppInfo& session, std::uint64_t now)
{
    fork_stop_t stop;
    // A session that gives no exit time or code is taken to have stopped now, as terminated; each
    // of the two falls back on its own.
    stop.time = session.has_exit_time() ? session.exit_time() : now;
    stop.code = session.has_exit_code() ? session.exit_code() : zl::EC_APP_TERMINATED;
    return stop;
}

std::vector<zl::VRAppInfo> session_engine_infos(const zl::AppInfo& session)
{
    std::vector<zl::VRAppInfo> out;
    if (!session.HasExtension(zl::session_info))
        return out;
    for (const zl::SessionFork& fork : session.GetExtension(zl::session_info).fork()) {
        for (const zl::AppInfo& child : fork.appinfo()) {
            if (child.app() != zl::APP_VORREL)
                continue;
            // A matching child without engine details still adds an empty entry, while a fork
            // without such a child adds none. Positions in the result therefore can't be used as
            // fork indexes. The break keeps it to the first match in each fork.
            out.push_back(child.HasExtension(zl::vr_info) ? child.GetExtension(zl::vr_info) : zl::VRAppInfo());
            break;
        }
    }
    return out;
}

// The comparison depends on order: the same entries in another sequence count as a different list.
bool same_installed_list(const installed_list_t& a, const installed_list_t& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (!sx_proto_equal(a.Get(i), b.Get(i)))
            return false;
    return true;
}

bool has_versioned_entry(const installed_list_t& list)
{
    for (const zl::InstalledApp& app : list)
        if (app.has_version())
            return true;
    return false;
}

std::string time_text_17(std::int64_t unix_seconds)
{
    // The runtime's ticks of the moment, held to the scale's ends, in its compact form: always 17
    // characters, however far the time lies.
    std::int64_t ticks = 0;
    // Either step can overflow, and the sign of the input tells which end of the scale to use: 0
    // for a negative time, the largest tick count for the others.
    if (__builtin_mul_overflow(unix_seconds, runtime::ticks_per_second, &ticks) ||
        __builtin_add_overflow(ticks, runtime::unix_epoch_ticks, &ticks))
        ticks = unix_seconds < 0 ? 0 : std::numeric_limits<std::int64_t>::max();
    // A time that fits the arithmetic but lies before tick zero is still negative here and is
    // raised to the start of the scale.
    if (ticks < 0)
        ticks = 0;
    return runtime::compact_time_string(ticks);
}

std::string unsigned_time_text_17(std::uint64_t unix_seconds)
{
    // The clamp must come before the cast: 2^63 cast directly would become negative and read as
    // the earliest time instead of the latest.
    constexpr auto latest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return time_text_17(static_cast<std::int64_t>(unix_seconds > latest ? latest : unix_seconds));
}

std::string quoted_utf8(const std::string& text)
{
    const std::string utf8 = unicode::local::to_utf8(text);
    std::string out;
    runtime::quote(utf8.data(), utf8.size(), out);
    return out;
}

namespace {

std::string entry_path(const zl::InstalledApp& app)
{
    std::string path = app.exe_path();
    static constexpr std::string_view real = ".real";
    // For this component a path such as /opt/a.real is reported as /opt/a. The length test has to
    // come first, since the subtraction would otherwise wrap and substr would throw.
    if (app.app() == zl::APP_SETROND && path.size() >= real.size() &&
        std::string_view(path).substr(path.size() - real.size()) == real)
        path.resize(path.size() - real.size());
    return path;
}

std::string file_name(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string upper_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are read as unsigned so that the shift can't give a negative index; 0xAF becomes
    // "AF".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void append_word(std::string& text, const std::string& word)
{
    if (!text.empty())
        text += ' ';
    text += word;
}

// Appends exactly four bytes, highest first, whatever the machine's byte order: code 258 gives 00
// 00 01 02.
void append_code(std::string& payload, std::uint32_t code)
{
    payload += static_cast<char>((code >> 24) & 0xFF);
    payload += static_cast<char>((code >> 16) & 0xFF);
    payload += static_cast<char>((code >> 8) & 0xFF);
    payload += static_cast<char>(code & 0xFF);
}

} // namespace

installation_texts_t build_installation_texts(const installed_list_t& list, const app_code_lookup_t& code_of)
{
    installation_texts_t out;
    // Keeps the payload and the installed text in step: each call adds one four-byte code to the
    // first and one record of code, time, "local" and path to the second, in the same order.
    auto add_installed = [&](std::uint32_t code, const zl::InstalledApp& app, const std::string& path) {
        append_code(out.discovery_payload, code);
        append_word(out.installed,
                    std::to_string(code) + " " + unsigned_time_text_17(app.install_time()) + " local " +
                        quoted_utf8(path));
    };
    for (const zl::InstalledApp& app : list) {
        const std::string path = entry_path(app);
        // A component without a code is left out of the payload and the installed text but still
        // gets its modules record below.
        if (const std::optional<std::uint32_t> code = code_of(app.app())) {
            add_installed(*code, app, path);
        }
        // This one component is entered a second time under the scanner's code, with the same path
        // and install time, if the lookup knows that code.
        if (app.app() == zl::APP_QUARROX) {
            if (const std::optional<std::uint32_t> scan_code = code_of(zl::APP_OVSCAN))
                add_installed(*scan_code, app, path);
        }
        std::string entry = quoted_utf8(file_name(path));
        entry += ' ' + quoted_utf8(app.exe_owner());
        entry += ' ' + std::to_string(app.exe_size());
        // An empty hash is written as %Z, because an empty word would shift the fields after it.
        // Each record has eight fields, the last of which is the constant %Z.
        entry += ' ' + (app.exe_md5().empty() ? std::string("%Z") : upper_hex(app.exe_md5()));
        entry += ' ' + unsigned_time_text_17(app.install_time());
        entry += ' ' + unsigned_time_text_17(app.modification_time());
        entry += ' ' + quoted_utf8(app.version());
        entry += " %Z";
        append_word(out.modules, entry);
    }
    return out;
}

} // namespace schema_rules
