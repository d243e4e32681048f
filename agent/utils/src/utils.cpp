/*
 * Gives the agent small free functions for identifiers, text, account names, code mappings and
 * timestamps. The text, user name and timestamp helpers hand their work to schema_rules or
 * runtime, so their rules live there, while the group lookup and the two switch tables are worked
 * out here. The generator and its mutex in make_uuid are the only state kept between calls, and no
 * order of calls is needed.
 */
#include <ov/utils/utils.hpp>

#include <runtime/text/quote.hpp>
#include <schema_rules/app_info.hpp>
#include <schema_rules/scan_report.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace ov::utils {

std::string make_uuid()
{
    // The generator must not be called by two threads at once, so the lock covers the draw;
    // formatting works on the local id and needs no lock.
    static std::mutex mutex;
    static boost::uuids::random_generator generator;
    boost::uuids::uuid id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = generator();
    }
    // The generator sets version 4 and the RFC 4122 variant; to_string writes lower case.
    return boost::uuids::to_string(id);
}

void make_valid_utf8(std::string& text) { schema_rules::make_valid_utf8(text); }

std::string to_valid_utf8(const std::string& text)
{
    std::string copy = text;
    make_valid_utf8(copy);
    return copy;
}

std::string quoted_utf8(const std::string& text) { return schema_rules::quoted_utf8(text); }

std::string unquote(const runtime::lstr_t& text)
{
    std::string out;
    runtime::unquote(text, out);
    return out;
}

std::string user_name(std::uint32_t uid) { return schema_rules::user_name(uid); }

std::string group_name(std::uint32_t gid)
{
    const long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct group entry {};
    struct group* found = nullptr;
    // ERANGE means the buffer is too small for the entry. From 16384 bytes, six doublings reach
    // 1048576, where one last try is made.
    while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // gr_name points into buffer, so it must be copied into the returned string before the buffer
    // goes.
    if (found && found->gr_name)
        return found->gr_name;
    return "#" + std::to_string(gid);
}

unsigned app_component_kind(std::uint32_t app)
{
    switch (app) {
    case 400: // APP_OVSCAN
        return 1;
    case 200: // APP_LINUX_GUI
    case 300: // APP_COMMAND_LINE_TOOL
        return 4;
    case 50:  // APP_NIMBREL
    case 52:  // APP_LATTOR
    case 60:  // APP_LOTUS
    case 99:  // APP_GENERIC
    case 102: // APP_MAC_SKARN
    case 103: // APP_MAC_FIREWALL
    case 104: // APP_MAC_MEDIA_MONITOR
        return 8;
    default:
        // The cases above take precedence over this range: 53 gives 4, but 52 and 60 give 8
        // although they lie within 47 to 199.
        return app >= 47 && app <= 199 ? 4 : 8;
    }
}

std::uint32_t scan_error_to_flags(zl::ScanError error) noexcept
{
    // Some results combine bits: 0x800020 is 0x800000 with 0x20, and 0x20001000 is 0x20000000 with
    // 0x1000. The default sets all 32 bits, so a caller testing single bits would find each of
    // them set.
    switch (error) {
    case zl::VR_FILE_NOT_FOUND:
        return 0x800020;
    case zl::VR_NO_ACCESS:
    case zl::VR_READ_ERROR:
    case zl::VR_FILE_TOO_LARGE:
        return 0x20;
    case zl::VR_WRITE_ERROR:
    case zl::VR_FILE_BUSY:
        return 0x40;
    case zl::VR_UNPACKING_ERROR:
        return 0x80;
    case zl::VR_PASSWORD_PROTECTED:
        return 0x100;
    case zl::VR_ARCH_CRC_ERROR:
        return 0x3000;
    case zl::VR_ARCH_INVALID_HEADER:
        return 0x5000;
    case zl::VR_ARCH_NO_MEMORY:
        return 0x11000;
    case zl::VR_ARCH_INCOMPLETE:
        return 0x21000;
    case zl::VR_CAN_NOT_BE_CURED:
        return 0x10;
    case zl::VR_PACKER_LEVEL_LIMIT:
    case zl::VR_MAIL_LEVEL_LIMIT:
    case zl::VR_CONTAINER_LEVEL_LIMIT:
        return 0x20000000;
    case zl::VR_ARCHIVE_LEVEL_LIMIT:
    case zl::VR_REPORT_RECURSION_LIMIT:
        return 0x20001000;
    case zl::VR_COMPRESSION_LIMIT:
    case zl::VR_OBJECT_SIZE_LIMIT:
        return 0x2000000;
    case zl::VR_ARCHIVE_SIZE_LIMIT:
        return 0x4001000;
    case zl::VR_SCAN_TIMEOUT:
        return 0x40000000;
    case zl::VR_ENGINE_CRASH:
    case zl::VR_ENGINE_HANGUP:
    case zl::VR_ENGINE_ERROR:
        return 0x80000000;
    case zl::VR_ENGINE_NOT_READY:
        return 0x10000000;
    case zl::VR_CURING_LIMIT_REACHED:
        return 0x400000;
    default:
        return 0xFFFFFFFF;
    }
}

std::string timestamp_from_time_t(std::int64_t seconds) { return schema_rules::time_text_17(seconds); }

} // namespace ov::utils
