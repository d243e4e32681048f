// The statistics manager: the stores' reports translated into server commands and queued
// reports.
#include <ov/stat/manager.hpp>

#include <ov/utils/utils.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/utils.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/lexical_cast.hpp>

namespace ov::stat {

namespace {

// A lower threshold lets more through. Callers ask first, so the message strings aren't built when
// debug lines are off.
bool debug_enabled() { return sx_log_threshold.load() <= SX_LOG_DEBUG; }

// A store that fails on one forwarded entry drops that entry; the others go on.
template <class Fn> void for_entry(const char* what, Fn&& fn)
{
    // Only exceptions derived from std::exception are stopped here. What the function did before
    // the throw stays done, and its remaining steps are skipped for this entry.
    try {
        fn();
    } catch (const std::exception& e) {
        sx_log_write(SX_LOG_ERROR, std::string(what) + " dropped: " + runtime::excerpt(sx_exception_text(e)));
    }
}

} // namespace

// A number that the enum doesn't describe is given in decimal, so the log still shows which
// application it was.
std::string application_to_string(zl::Application app)
{
    const auto* value = zl::Application_descriptor()->FindValueByNumber(app);
    return value ? sx_enum_lex(value) : std::to_string(static_cast<int>(app));
}

// Turns the interval setting, in minutes, into a period: empty gives one hour, "15" gives 15
// minutes and "0" gives zero, which turns the reports off. Text that isn't a number throws
// bad_lexical_cast. The sign check is needed because the unsigned conversion would wrap "-5" to a
// huge number; "-0" passes as zero.
std::chrono::nanoseconds statistics_period(const std::string& interval)
{
    if (interval.empty())
        return std::chrono::hours(1);
    // The conversion accepts one leading sign; a negative number of minutes is no period.
    if (interval.front() == '-' && interval.find_first_not_of("-0") != std::string::npos)
        throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint64_t));
    const auto minutes = boost::lexical_cast<std::uint64_t>(interval);
    // A period past the clock's range waits as long as the clock can.
    constexpr auto most = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::nanoseconds::max());
    // The comparison comes before the conversion, which would overflow otherwise. With 64-bit
    // nanoseconds the limit is 153722867 minutes; one more gives the maximum.
    if (minutes > static_cast<std::uint64_t>(most.count()))
        return std::chrono::nanoseconds::max();
    return std::chrono::minutes(static_cast<std::chrono::minutes::rep>(minutes));
}

// The fields are separated by single spaces: run identifier, code, counts with the duration, user.
// The user text, which may hold spaces itself, is quoted and comes last.
std::string statistics_text(const std::string& run_id, std::uint32_t code, const std::string& user,
                            const counters_t& counters)
{
    return run_id + " " + std::to_string(code) + " " + counters.print() + " " + ov::utils::quoted_utf8(user);
}

// The stores report back to this object through the callbacks below, and those reach into links_
// and other stores. Events may therefore be passed in only after construction is complete. The
// body must use links_, as the parameter has been moved from.
manager_t::manager_t(links_t links) : links_(std::move(links))
{
    installation_ =
        std::make_unique<installation_t>(*this, [this](zl::Application app) -> std::optional<std::uint32_t> {
            std::uint32_t code = 0;
            if (code_of(app, code))
                return code;
            return std::nullopt;
        });
    vorrel_ = std::make_unique<vorrel_t>(*this);
    components_ = std::make_unique<component_store_t>(*this, *links_.io_context);
    counters_ = std::make_unique<counters_store_t>(*this, *links_.io_context);
    scan_errors_ = std::make_unique<scan_error_t>(*this);
    viruses_ = std::make_unique<virus_t>(*this);
}

manager_t::~manager_t() = default;

// Tells whether the application has a server code; the output is written only on success. The
// component and report callbacks below check this first and drop the event when there is none.
bool manager_t::code_of(zl::Application app, std::uint32_t& code) const
{
    unsigned value = 0;
    if (!links_.app_code(app, value))
        return false;
    code = value;
    return true;
}

// The installed components go out before the component store learns of the connection.
// Disconnecting runs in the reverse order.
void manager_t::on_connected()
{
    installation_->on_connected();
    components_->on_connected();
}

void manager_t::on_disconnected()
{
    components_->on_disconnected();
    installation_->on_disconnected();
}

void manager_t::on_app_infos(const google::protobuf::RepeatedPtrField<zl::AppInfo>& list)
{
    // Each entry has its own guard, so a bad one costs only itself. Within an entry the stores run
    // in this order, and a throw from one keeps the entry from those after it.
    for (const zl::AppInfo& info : list)
        for_entry("Application information", [&] {
            installation_->on_app_info(info);
            components_->on_app_info(info);
            vorrel_->on_app_info(info);
        });
}

void manager_t::on_app_stats(const google::protobuf::RepeatedPtrField<zl::AppStat>& list)
{
    for (const zl::AppStat& stat : list)
        for_entry("Application statistics", [&] {
            counters_->on_app_stat(stat);
            viruses_->on_app_stat(stat);
        });
}

void manager_t::on_incidents(const google::protobuf::RepeatedPtrField<zl::NetIncident>& list)
{
    for (const zl::NetIncident& incident : list)
        for_entry("Incident", [&] {
            counters_->on_incident(incident);
            viruses_->on_incident(incident);
        });
}

void manager_t::on_scan_info(const qx::ScanInfo& info)
{
    for_entry("Scan information", [&] { scan_errors_->on_scan_info(info); });
}

void manager_t::on_mesh_slave(bool slave)
{
    for_entry("Mesh role", [&] { vorrel_->set_mesh_slave(slave); });
}

void manager_t::on_threat(const ov_threat_t& threat)
{
    for_entry("Threat", [&] {
        counters_->on_threat(threat);
        viruses_->on_threat(threat);
    });
}

// Reads the interval on every call, but the mesh role only on the first; later changes of the role
// come through on_mesh_slave(). Each accepted interval also restarts the counting, as set_period()
// zeroes the running counts.
void manager_t::apply_configuration(bool first_time)
{
    const std::string interval = links_.interval();
    // The text is parsed before set_period() is entered, so a bad interval leaves the timer and
    // the counts untouched.
    try {
        counters_->set_period(statistics_period(interval));
    } catch (const boost::bad_lexical_cast&) {
        // Not applied: the first pass takes the default, a later one keeps the period it had.
        sx_log_write(SX_LOG_ERROR,
                     "Statistics interval \"" + runtime::excerpt(interval) + "\" dropped: not a number of minutes");
        if (first_time)
            counters_->set_period(statistics_period(std::string()));
    }
    if (first_time)
        for_entry("Mesh role", [&] { vorrel_->set_mesh_slave(links_.mesh_slave()); });
}

void manager_t::on_discovery_payload(const std::string& payload) { links_.set_discovery_payload(payload); }
void manager_t::on_installed(const std::string& text) { links_.sends->send_installed(text); }
void manager_t::on_modules(const std::string& text) { links_.sends->send_modules(text); }
void manager_t::on_engine_lost() { components_->engine_lost(); }

// Reached from vorrel_t::update() when an engine with a new fingerprint is chosen or one comes
// back after a loss. The server commands go first and the component store is told last.
void manager_t::on_engine_info(std::uint32_t engine_version, std::uint32_t virus_records, const std::string& bases,
                               const std::string& base_status)
{
    links_.sends->send_virus_bases(bases);
    links_.sends->send_base_status(base_status);
    links_.sends->send_agent_status("SUJ");
    components_->engine_info(engine_version, virus_records);
}

// Sends the start command straight to the server. The counting record and the queued report of the
// run are made separately, in on_begin().
void manager_t::on_component_started(zl::Application app, std::uint32_t pid, const std::string& user)
{
    std::uint32_t code = 0;
    if (!code_of(app, code))
        return;
    if (debug_enabled())
        sx_log_write(SX_LOG_DEBUG,
                     "Component started: " + application_to_string(app) + ":" + std::to_string(pid) + ":" + user);
    links_.sends->send_c_start(pid, ov::utils::app_component_kind(static_cast<std::uint32_t>(app)), code, user,
                               std::string());
}

// Opens the counting record under the same run identifier that goes into the queued report, which
// ties later statistics to this run. An application without a code gets no record, so the counters
// store finds nothing to add its events to.
void manager_t::on_begin(zl::Application app, std::uint32_t pid, const std::string& run_id, const std::string& user,
                         std::uint32_t engine_version, std::uint32_t virus_records)
{
    std::uint32_t code = 0;
    if (!code_of(app, code))
        return;
    counters_->begin(app, pid, run_id, user);
    links_.reports->add_begin(run_id, code, user, engine_version, virus_records);
}

// The counts are not sent here. The record is only marked as ended, so the run's last statistics
// may be queued after this end report, at the next period.
void manager_t::on_end(zl::Application app, std::uint32_t pid, const std::string& run_id, std::uint32_t exit_code)
{
    std::uint32_t code = 0;
    if (!code_of(app, code))
        return;
    counters_->end(app, pid);
    links_.reports->add_end(run_id, code, exit_code);
}

// The process identifier alone names the component in the stop command. The code is looked up only
// to keep applications without one out, as on_component_started() does.
void manager_t::on_component_stopped(zl::Application app, std::uint32_t pid, std::uint32_t)
{
    std::uint32_t code = 0;
    if (!code_of(app, code))
        return;
    if (debug_enabled())
        sx_log_write(SX_LOG_DEBUG, "Component stopped: " + application_to_string(app) + ":" + std::to_string(pid));
    links_.sends->send_c_end(pid);
}

// The process identifier isn't needed, as the run identifier in the text already names the run.
// The code is looked up anew for each report.
void manager_t::on_statistics(zl::Application app, std::uint32_t, const std::string& run_id, const std::string& user,
                              const counters_t& counters)
{
    std::uint32_t code = 0;
    if (!code_of(app, code))
        return;
    links_.reports->add_statistics(statistics_text(run_id, code, user, counters));
}

// Uses the same queued report as a virus, with type 0 and an empty name and hashes, so the flags
// carry the kind of error. The requester takes the place that on_virus() gives to the remote user.
void manager_t::on_scan_error(zl::Application app, std::uint32_t pid, std::uint32_t flags, const std::string& object,
                              const std::string& owner, const std::string& requester)
{
    std::uint32_t code = 0;
    if (!code_of(app, code))
        return;
    // The report needs a run identifier, so an error from a process whose run the component store
    // can't find is dropped.
    const std::optional<component_store_t::run_t> run = components_->lookup(app, pid);
    if (!run)
        return;
    links_.reports->add_virus(run->run_id, code, 0, flags, std::string(), object, owner, requester, std::string(),
                              std::string());
}

void manager_t::on_virus(zl::Application app, std::uint32_t pid, std::uint32_t virus_type, std::uint32_t flags,
                         const std::string& name, const std::string& object, const std::string& owner,
                         const std::string& remote, const std::string& sha1, const std::string& sha256)
{
    std::uint32_t code = 0;
    if (!code_of(app, code))
        return;
    const std::optional<component_store_t::run_t> run = components_->lookup(app, pid);
    if (!run)
        return;
    // Without a remote user the run's own user is named instead: an empty remote in a run of
    // "anna" reports "anna".
    links_.reports->add_virus(run->run_id, code, virus_type, flags, name, object, owner,
                              remote.empty() ? run->user : remote, sha1, sha256);
}

} // namespace ov::stat
