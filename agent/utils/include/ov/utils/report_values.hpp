#pragma once
// Suite values in the forms the central server expects in reports and scan requests.

#include <ovscan_comment.pb.h>
#include <scan_report.pb.h>

#include <cstdint>
#include <string>

// The server protocol's code of a threat type (1 to 8 give 1, 2, 4, 5, 6, 7, 8, 9; the code 3 is
// never produced). A value outside 1 to 8 is reported as an unknown virus (4).
std::uint8_t ov_convert_virus_type(zl::VirusType type) noexcept;

// The JSON comment that marks the kind of a server-driven scan: {"type":"OVSCAN_FULL"} and the
// like, without whitespace. A value that is not a scan type gives an object without members.
std::string ov_make_ovscan_comment(zl::OvscanType type);
