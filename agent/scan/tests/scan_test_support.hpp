#pragma once
// Helpers of the scanning tests: a threats database made with the sqlite3 program, and scan
// reports.

#include <test_support/child_process.hpp>

#include <scan_report.pb.h>

#include <string>

namespace scan_test {

// The tables of the file-check daemon's threats database, as the agent reads them.
inline const char* const threats_schema =
    "CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, sha1, owner_uid, owner_user, remote_ip, "
    "remote_user, remote_domain, sha256);"
    "CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, moment, origin, origin_pid, event, "
    "scanreport, neutralized, error_code, error_what);";

// Runs SQL on the database with the sqlite3 program; true on success.
inline bool sqlite(const std::string& db, const std::string& sql)
{
    int status = -1;
    test_support::run_shell("sqlite3 '" + db + "' \"" + sql + "\" 2>&1", &status);
    return status == 0;
}

inline zl::ScanReport report(const std::string& object)
{
    zl::ScanReport r;
    r.set_object(object);
    return r;
}

inline zl::ScanReport& with_virus(zl::ScanReport& r, zl::VirusType type, const std::string& name)
{
    auto* v = r.add_virus();
    v->set_type(type);
    v->set_name(name);
    return r;
}

} // namespace scan_test
