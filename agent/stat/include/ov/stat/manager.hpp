#pragma once
// The statistics manager: turns what the suite's components report about themselves (runs,
// engine and bases, installed components, counters, threats and scan errors) into the
// server's statistics commands, through its six stores.
//
// Event-loop thread only: the signal slots, the stores' timers and the configuration pass.

#include <ov/stat/component_store.hpp>
#include <ov/stat/counters.hpp>
#include <ov/stat/engine_store.hpp>
#include <ov/stat/installation.hpp>
#include <ov/stat/virus.hpp>

#include <application.pb.h>
#include <incident.pb.h>
#include <quarrox_client_ipc.pb.h>

#include <boost/core/noncopyable.hpp>

#include <google/protobuf/repeated_ptr_field.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace ov::stat {

// The server commands of the statistics (the agent sends them on its server connection).
class server_sends_iface {
public:
    virtual ~server_sends_iface() = default;
    virtual void send_installed(const std::string& text) = 0;
    virtual void send_modules(const std::string& text) = 0;
    virtual void send_virus_bases(const std::string& text) = 0;
    virtual void send_base_status(const std::string& text) = 0;
    virtual void send_agent_status(const std::string& text) = 0;
    // CSTART: pid, component kind, the server's application code, user text, second text.
    virtual void send_c_start(std::uint32_t pid, unsigned kind, std::uint32_t code, const std::string& user,
                              const std::string& second) = 0;
    virtual void send_c_end(std::uint32_t pid) = 0;
};

// The reports of component runs (the agent keeps them in its report queue).
class run_reports_iface {
public:
    virtual ~run_reports_iface() = default;
    virtual void add_begin(const std::string& run_id, std::uint32_t code, const std::string& user,
                           std::uint32_t engine_version, std::uint32_t virus_records) = 0;
    virtual void add_end(const std::string& run_id, std::uint32_t code, std::uint32_t exit_code) = 0;
    virtual void add_virus(const std::string& run_id, std::uint32_t code, std::uint32_t virus_type, std::uint32_t flags,
                           const std::string& name, const std::string& object, const std::string& owner,
                           const std::string& remote, const std::string& sha1, const std::string& sha256) = 0;
    virtual void add_statistics(const std::string& text) = 0;
};

// What the statistics manager uses of the agent (the agent object fills them).
struct links_t {
    boost::asio::io_context* io_context = nullptr; // the stores' timers
    std::shared_ptr<server_sends_iface> sends;
    std::shared_ptr<run_reports_iface> reports;
    // The server's statistics code of an application; false when the server gave none.
    std::function<bool(zl::Application, unsigned&)> app_code;
    // The enterprise setting of the statistics interval (minutes, as text).
    std::function<std::string()> interval;
    // Whether the station is a mesh slave now.
    std::function<bool()> mesh_slave;
    // The payload of the station's discovery answers.
    std::function<void(const std::string&)> set_discovery_payload;
};

// The lexical name of an application, or its number in decimal when it has none.
std::string application_to_string(zl::Application app);

// The statistics period of the interval text (minutes): an hour when empty, 0 for no
// reports. A text that is not a number of minutes, or a negative one, raises
// boost::bad_lexical_cast.
std::chrono::nanoseconds statistics_period(const std::string& interval);

// The STATISTICS text: run identifier, code, the counters and duration, the quoted user text.
std::string statistics_text(const std::string& run_id, std::uint32_t code, const std::string& user,
                            const counters_t& counters);

class manager_t : private boost::noncopyable,
                  public installation_t::callback_t,
                  public vorrel_t::callback_t,
                  public component_store_t::callback_t,
                  public counters_store_t::callback_t,
                  public scan_error_t::callback_t,
                  public virus_t::callback_t {
public:
    explicit manager_t(links_t links);
    ~manager_t();

    // What the agent hands on from the server connection, the configuration daemon's link, the
    // file-check client and the mesh manager. An entry of a list that a store fails on is
    // dropped with an error line; the others go on.
    void on_connected();
    void on_disconnected();
    void on_app_infos(const google::protobuf::RepeatedPtrField<zl::AppInfo>& list);
    void on_app_stats(const google::protobuf::RepeatedPtrField<zl::AppStat>& list);
    void on_incidents(const google::protobuf::RepeatedPtrField<zl::NetIncident>& list);
    void on_threat(const ov_threat_t& threat);
    void on_scan_info(const qx::ScanInfo& info);
    void on_mesh_slave(bool slave);
    // The statistics period from the enterprise settings; the first time also the mesh role.
    // An interval that is not a number of minutes fails the configuration pass.
    void apply_configuration(bool first_time);

    void on_discovery_payload(const std::string& payload) override;
    void on_installed(const std::string& text) override;
    void on_modules(const std::string& text) override;
    void on_engine_lost() override;
    void on_engine_info(std::uint32_t engine_version, std::uint32_t virus_records, const std::string& bases,
                        const std::string& base_status) override;
    void on_component_started(zl::Application app, std::uint32_t pid, const std::string& user) override;
    void on_begin(zl::Application app, std::uint32_t pid, const std::string& run_id, const std::string& user,
                  std::uint32_t engine_version, std::uint32_t virus_records) override;
    void on_end(zl::Application app, std::uint32_t pid, const std::string& run_id, std::uint32_t exit_code) override;
    void on_component_stopped(zl::Application app, std::uint32_t pid, std::uint32_t exit_code) override;
    void on_statistics(zl::Application app, std::uint32_t pid, const std::string& run_id, const std::string& user,
                       const counters_t& counters) override;
    void on_scan_error(zl::Application app, std::uint32_t pid, std::uint32_t flags, const std::string& object,
                       const std::string& owner, const std::string& requester) override;
    void on_virus(zl::Application app, std::uint32_t pid, std::uint32_t virus_type, std::uint32_t flags,
                  const std::string& name, const std::string& object, const std::string& owner,
                  const std::string& remote, const std::string& sha1, const std::string& sha256) override;

private:
    bool code_of(zl::Application app, std::uint32_t& code) const;

    links_t links_;
    std::unique_ptr<installation_t> installation_;
    std::unique_ptr<vorrel_t> vorrel_;
    std::unique_ptr<component_store_t> components_;
    std::unique_ptr<counters_store_t> counters_;
    std::unique_ptr<scan_error_t> scan_errors_;
    std::unique_ptr<virus_t> viruses_;
};

} // namespace ov::stat
