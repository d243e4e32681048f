#pragma once
// One scan order, made from the server's scan-settings text (the OVSCAN command and the
// scheduler's scan task): the file-check daemon's request, the actions on each kind of threat
// and what the scanner reports.

#include <quarrox_client_ipc.pb.h>

#include <string>

struct ov_scan_request_t {
    qx::ScanRequest request;
    bool report_clean = false;
    bool report_errors = false;
    bool report_threats = false;
    qx::ActionSet actions; // every action FILE_ACTION_REPORT unless the text sets it
    bool report = false;   // a reported scan: ISCANSTATE and ISCANSTAT go to the server
};

// The order of a settings text: blank-separated pairs of a key and a value. Raises
// std::runtime_error, with a text that names the fault, for a value that does not read as its
// key's type, an unknown action code, or a text without paths that lacks ScanRemovable or
// ScanFixed. A scan without paths takes the directories of the agent's PATH beside the fixed
// system directories (only the fixed ones when PATH is not set).
ov_scan_request_t ov_convert_scan_request_from_ov(const std::string& settings);
