#pragma once
// A scripted stand-in for the central server, for tests of the whole agent program. When the
// environment variable OVAGENT_SERVER_SCRIPT names a directory, the agent reads JSON lines from
// the FIFO "commands" in it and emits the server connection's signals they name; what the
// components send to the server is appended to "sent.jsonl" there, one JSON object a line, and
// announced in the log ("[Server script] Recorded " and the operation). Commands are meant to
// come once the agent has been configured: before that the components have no state to use.
//
// Commands (one JSON object a line):
//   {"signal": "connected" | "disconnected" | "server_traits_changed" | "primary_group_changed"}
//   {"signal": "station_id_changed", "station_id": TEXT}
//   {"signal": "rights_changed", "rights": TEXT}: the RIGHTS list, e.g. "2 50 1 48 0" (the count,
//       then pairs of right number and value)
//   {"signal": "component_config_received", "code": N, "attributes": {KEY: [TEXT, ...], ...}}
//       (or "config": {"masters": [ID, ...], "slaves": {ID: {"attributes": {...}, "children": [...]}}})
//   {"signal": "connected", "protocol": [MAJOR, MINOR]}: the protocol version is optional (3.63)
//   {"signal": "message", "uuid": TEXT, "subject": TEXT, "body": TEXT, "type": N, "time": SECONDS}:
//       a server message for the host's users (the body's GEN.Station* lines name the station)
//   {"signal": "admin_message", "acquisition_time": N, "message": TEXT, "logotype_url": TEXT, ...}:
//       an administrator message, given by the fields it has once split
//   {"signal": "update_offer", "product": TEXT, "revision": N, "tag": N,
//    "files": [{"name": TEXT, "size": N, "md5": TEXT}, ...]}: the server's update offer
//   {"signal": "force_update", "mode": N}: FORCEUPDATE or WRONGBASES (mode 0 to 3)
//   {"signal": "update_body", "path": FILE, "chunk": N, "ok": BOOL}: answers the pending download
//       request: the file's bytes go to the receiver in pieces of N bytes (the whole file when N
//       is 0 or missing), then the completion gets "ok" (true when missing)
//   {"signal": "schedule", "text": TEXT}: the server's SCHEDULE, handed to the scheduler
//   {"signal": "instant_job", "text": TEXT}: the server's EXECUTEJOB, handed to the scheduler
//   {"signal": "ovscan", "settings": TEXT}: the server's OVSCAN with its scan-settings text
//   {"signal": "breakscan", "flags": N}: the server's BREAKSCAN
//   {"signal": "sysinfo_start" | "sysinfo_stop"}: the server's SYSINFO START and STOP
//   {"signal": "signed_cert", "chain": [PEM, ...]}: the server's SIGNEDCERT, to the certificate
//       manager (a "connected" signal also has it check the certificate, as a login does)
// Records: {"op": "get_config", "code": N}, {"op": "get_rights"}, {"op": "get_schedule"},
//   {"op": "save_config_diff", "code": N, "config": {...}},
//   {"op": "update_download", "product": TEXT, "revision": N, "tag": N, "flags": TEXT},
//   {"op": "product_state", "anf": BOOL, "products": [{"name", "revision", "state", "need_revision"}, ...]},
//   and for every other send {"op": NAME, FIELD: TEXT, ...} (record(), e.g. {"op": "add_jobx",
//   "success": "1", "task_name": NAME, "job_id": ID, "text": TEXT}).

#include <ov/update/types.hpp>

#include <application.pb.h>

#include <network/proto/cfg/config.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ov_inventory_t;
namespace network::proto {
class body_writer_iface;
}

namespace ov::server_script {

// What the server connection reports to a running script.
class observer_t {
public:
    virtual ~observer_t() = default;
    virtual void get_config(unsigned code) = 0;
    virtual void get_rights() = 0;
    virtual void get_schedule() = 0;
    virtual void save_config_diff(unsigned code, const network::proto::cfg::config_t& config) = 0;
    // A download request; true when the observer answers it (it then owns the receiver and the
    // completion), false to let the connection refuse it.
    virtual bool update_download(const std::string& product, std::uint64_t revision, std::int32_t tag,
                                 const std::string& flags, std::shared_ptr<network::proto::body_writer_iface> receiver,
                                 std::function<void(bool)> completion);
    virtual void product_state(const std::vector<ov::update::product_status_t>& products, bool anf_state);

    // The script's connection: between its connected and disconnected signals, with the
    // protocol version the connected signal named.
    virtual bool connected() const { return false; }
    virtual bool version_at_least(unsigned /*major*/, unsigned /*minor*/) const { return false; }

    // Any other send to the server or to the report queue: the operation's name and its
    // values, in order, as texts. Observers that do not keep them ignore them.
    using fields_t = std::vector<std::pair<std::string, std::string>>;
    virtual void record(const std::string& /*op*/, const fields_t& /*fields*/) {}
};

// The environment names a script: the agent's server connection then makes no session of its own.
bool requested() noexcept;
// The running script's observer; null when no script runs.
observer_t* observer() noexcept;
// Installs another observer (null for none), for tests inside the process; returns the last one.
observer_t* set_observer(observer_t* next) noexcept;

class driver_t;

// Starts the script when the environment names one (what the components send is recorded from
// then on); null otherwise. The script stops when the returned pointer goes.
std::shared_ptr<driver_t> start(ov_inventory_t& agent);
// Starts reading the script's commands; the agent calls it once it is configured.
void begin_reading(const std::shared_ptr<driver_t>& driver);

} // namespace ov::server_script
