#pragma once
// Factories of the quarantine, device-control, application-control and location reports.
//
// The protocol library offers them for the components that keep a quarantine, control devices or
// applications; each copies its inputs into one new command and sends nothing (commands.hpp).
// None takes a completion callback; QCHANGE awaits QCHANGEACK and APPCTLEVENT awaits ACCEPTED, the
// others count as delivered once written.

#include <network/proto/a2s/commands.hpp>

#include <runtime/sys/base.hpp>
#include <runtime/time/timestamp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network::proto {

// A device as device control sees it: four texts, the first its identifier, and a number.
struct os_device_t {
    std::array<std::string, 4> texts;
    std::uint32_t number = 0;
};

// A device group: three texts, the first its identifier.
struct os_device_group_t {
    std::array<std::string, 3> texts;
};

namespace appctl {
// A file of an application-control event: twelve texts, a number and three time stamps.
struct fileinfo_t {
    std::array<std::string, 12> texts;
    std::uint64_t number = 0;
    std::array<runtime::timestamp_t, 3> times;
};
} // namespace appctl

namespace a2s::commands {

// One raw parameter each; all suppressed by NOQUARANTINE. QCHANGE awaits QCHANGEACK.
command_ptr q_change(const std::string& change);
command_ptr q_rescan_result(const std::string& result);
command_ptr q_rescan_started(const std::string& text);
command_ptr q_rescan_finished(const std::string& text);
command_ptr q_cleanack(const std::string& text);
command_ptr q_restoreack(const std::string& text);
// QSYNCCHECK with the number in decimal; suppressed by NOQUARANTINE.
command_ptr q_sync_check(std::uint64_t number);
// QFILE raw(text1) with the file's text as body, or the empty-body marker "N" without one. The
// second text is kept, not written. Suppressed by NOQUARANTINE.
command_ptr q_file(const std::string& text1, const std::string& text2, const runtime::sh_string_t& file);

// The device-control lists: OSDEVICES and OSDEVGROUPS carry a body and no parameter. Every text in
// the bodies is written in the blank quoting ("%S", "%P", "%Z" for the empty text).
namespace os_devices {
// The list command with its keyword (a constant text) and body; suppressed by NODEVICES.
command_ptr cmd(const char* keyword, std::string&& body);
// OSDEVICES: 0x03, then per device " t1 t2 t3 t4 number".
command_ptr devices(const std::vector<os_device_t>& devices);
// OSDEVGROUPS: 0x03, then per group " t1 t2 t3".
command_ptr groups(const std::vector<os_device_group_t>& groups);
// OSDEVICES changes: 0x02 and " id" per removed identifier when there are some; then, with added
// devices, a blank unless the body is still empty, 0x01 and one entry per device. No change at all
// gives the empty body.
command_ptr devices_diff(const std::vector<std::string>& removed, const std::vector<os_device_t>& added);
// OSDEVGROUPS changes, in the same form with group entries.
command_ptr groups_diff(const std::vector<std::string>& removed, const std::vector<os_device_group_t>& added);
} // namespace os_devices

// DEVICEBLOCKED q(text1) q(the device's four texts), from 3.50 q(text3). The device's number is
// kept, not written.
command_ptr os_device_blocked(const std::string& text1, const os_device_t& device, const std::string& text3);

// APPCTLEVENT q1 q2 q(time) u8 u9 u10 u11 u(flag) q3 q4 file(5) file(6), and u13 u14 when the session
// was 3.60 or later when the command was queued. Only to 3.50 servers and later; awaits ACCEPTED.
// Suppressed by NOAPPCTLBLOCK for the blocking events (kind 2, 3, 5, 7 or 9), by NOAPPCTLSTAT for
// the others. A file record is "%Z" when its first text is empty; else its texts 1 to 8 quoted and
// its number; then, when text 12 is not empty, texts 12, 9, 10 and 11 quoted and its three times as
// YYYYMMDDhhmmssmmm numbers.
command_ptr appcontrol_event(const std::string& text1, const std::string& text2, const std::string& text3,
                             const std::string& text4, appctl::fileinfo_t&& file1, appctl::fileinfo_t&& file2,
                             runtime::timestamp_t time, unsigned int number8, unsigned int kind, unsigned int number10,
                             std::uint64_t number11, bool flag, unsigned int number13, unsigned int number14);

// APPCTLBASEREADY with one raw parameter that joins q1, q2, number3, q4 and number5 with blanks, so
// that the server reads five.
command_ptr appcontrol_base_ready(const std::string& text1, const std::string& text2, std::uint64_t number3,
                                  const std::string& text4, std::uint64_t number5);

// GEOLOCATION i(number) raw(text1) raw(text3).
command_ptr geolocation(const std::string& text1, int number, const std::string& text3);

} // namespace a2s::commands
} // namespace network::proto
