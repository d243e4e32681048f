#pragma once
// Small functions that several agent components share: identifiers, texts for the server
// protocol, user and group names, the server's codes of components and scan errors, and time
// texts of statistics reports.

#include <runtime/text/lstr.hpp>

#include <scan_report.pb.h>

#include <cstdint>
#include <string>

namespace ov::utils {

// A random version-4 UUID: 36 lower-case hexadecimal characters in groups 8-4-4-4-12.
std::string make_uuid();

// Replaces a text from the host by valid UTF-8: converted from the locale's character set when
// that loses nothing, else with every byte that is no part of valid UTF-8 written as \xHH.
void make_valid_utf8(std::string& text);
std::string to_valid_utf8(const std::string& text);

// A protocol parameter: the text converted from the locale's character set to UTF-8, then
// quoted with the protocol quoting.
std::string quoted_utf8(const std::string& text);

// The bytes of a quoted protocol parameter; raises the runtime's quoted-format exception on
// malformed input.
std::string unquote(const runtime::lstr_t& text);

// The name of a user or group id, or "#" and the id in decimal when the host's database has no
// entry.
std::string user_name(std::uint32_t uid);
std::string group_name(std::uint32_t gid);

// The component kind that goes with a component-start report: 1 for the scanner, 4 for user
// programs, 8 for services.
unsigned app_component_kind(std::uint32_t app);

// The error flags of a threat report for a scan error; all bits for an error without flags of
// its own.
std::uint32_t scan_error_to_flags(zl::ScanError error) noexcept;

// The compact time text YYYYMMDDhhmmssmmm (UTC) of Unix seconds; times past the runtime's
// scale give its last instant, times before its start the first.
std::string timestamp_from_time_t(std::int64_t seconds);

} // namespace ov::utils
