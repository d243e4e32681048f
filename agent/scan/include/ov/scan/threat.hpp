#pragma once
// One detected threat with its history, as the file-check daemon's threats database and the
// configuration daemon's threat notifications give it; the content of the threats signals.

#include <schema_rules/threat.hpp>

#include <scan_report.pb.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ov_threat_t {
    // One event in the threat's life.
    struct history_entry_t {
        std::int64_t moment = 0;
        std::uint32_t origin = 0; // a zl::Application value: the component that acted
        std::uint32_t origin_pid = 0;
        std::uint32_t event = 0; // a zl::FileEvent::ThreatEvent value
        std::optional<zl::ScanReport> report;
        std::optional<bool> neutralized;
        std::optional<boost::system::error_code> error; // of the "zl.Error" category
        std::string error_what;                         // empty when absent
    };

    std::int64_t moment = 0;
    std::optional<std::string> sha1;
    std::optional<std::uint32_t> owner_uid;
    std::optional<std::string> owner_user;
    std::optional<boost::asio::ip::address> remote_ip;
    std::optional<std::string> remote_user;
    std::optional<std::string> remote_domain;
    std::vector<history_entry_t> history; // in history_id order
    std::optional<std::string> sha256;
};

// The threat of a record read by the schema rules (from a notification or database rows); the
// record's texts and reports are moved, not copied.
ov_threat_t ov_make_threat(schema_rules::threat_record_t record);
