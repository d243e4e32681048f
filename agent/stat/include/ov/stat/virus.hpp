#pragma once
// Threats, network incidents with infected objects and the engine's scan errors become one
// VIRUS report per virus (or per engine error); the file-check daemon's scan information
// becomes one per object whose scan failed.
//
// Event-loop thread only.

#include <ov/scan/threat.hpp>

#include <application.pb.h>
#include <incident.pb.h>
#include <quarrox_client_ipc.pb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ov::stat {

class virus_t {
public:
    class callback_t {
    public:
        virtual void on_virus(zl::Application app, std::uint32_t pid, std::uint32_t virus_type, std::uint32_t flags,
                              const std::string& name, const std::string& object, const std::string& owner,
                              const std::string& remote, const std::string& sha1, const std::string& sha256) = 0;

    protected:
        virtual ~callback_t() = default;
    };

    explicit virus_t(callback_t& callback) : callback_(callback) {}

    // A threat without history, or without a detection that carries a report, raises
    // sx_exception_t (EC_RECORD_NOT_FOUND) before anything is reported.
    void on_threat(const ov_threat_t& threat);
    void on_incident(const zl::NetIncident& incident);
    void on_app_stat(const zl::AppStat& stat);

private:
    callback_t& callback_;
};

// The remote text of a threat: the address, ":" and the domain, then "/" (after a domain) or
// ":" (after an address only) and the user.
std::string threat_remote_text(const ov_threat_t& threat);

class scan_error_t {
public:
    class callback_t {
    public:
        virtual void on_scan_error(zl::Application app, std::uint32_t pid, std::uint32_t flags,
                                   const std::string& object, const std::string& owner,
                                   const std::string& requester) = 0;

    protected:
        virtual ~callback_t() = default;
    };

    // Owners and user names looked up (on the event loop) in a second at most, whatever the
    // daemon reports: past it the owner and the requester stay empty.
    static constexpr std::size_t max_lookups_a_second = 1024;

    explicit scan_error_t(callback_t& callback) : callback_(callback) {}

    void on_scan_info(const qx::ScanInfo& info);

private:
    struct pass_t;

    callback_t& callback_;
    std::chrono::steady_clock::time_point window_start_{};
    std::size_t lookups_ = 0;
};

} // namespace ov::stat
