#pragma once
// The agent's end of the link to the configuration daemon: asks for the settings, holds back
// the daemon's other messages until the first settings are applied, routes incoming messages
// and offers one writer per outgoing message.
//
// A frame from the daemon holds at most max_frame_size bytes (past it the link fails, and the
// agent ends as for any failure of this link); only the messages that carry a configuration
// (PUT_OV_CONFIG_REQUEST, PARSE_INI_RESPONSE, as large as the server's) may pass
// max_small_frame_size. A message past that, one whose objects would take more than
// parse_cost_limit of its size (framework/parse_cost.hpp), or one that finds no memory to be
// parsed in, is refused unparsed with a Warning (at most dropped_lines of them a minute, then a
// count). What it is comes from the tag at the frame's head, where the daemon writes it, and it
// goes on as a message of that tag that carries only the refusal in its error (EC_LIMIT_REACHED,
// or EC_NO_MEMORY), in its turn with the other messages: a request of the daemon is answered
// with that error, an answer the agent waits for ends the wait with it, and settings that
// cannot be read end the link as missing ones do. Only the daemon's reports, which owe no
// answer, are dropped; a frame without a known tag at its head is one that cannot be parsed.
// The link goes on unless the tag itself ends it, so that nobody is left waiting.
//
// The messages held back before the first settings are bounded too: past max_early_messages of
// them, or max_early_bytes of their objects, the daemon has broken the link's order (it answers
// GET_CONFIG_REQUEST first), and the agent ends as for any failure of this link.

#include <ov/scan/threat.hpp>
#include <ov/utils/signal.hpp>

#include <framework/ipc_link.hpp>
#include <runtime/log/line_budget.hpp>

#include <setrond_ovagent_ipc.pb.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ov_inventory_t;

class ov_setrond_tie_t : public sx_ipc_link_t, public std::enable_shared_from_this<ov_setrond_tie_t> {
public:
    using message_t = zl::OVAgent2SetrondMessage;
    using incoming_t = zl::Setrond2OVAgentMessage;
    using appinfo_list_t = google::protobuf::RepeatedPtrField<zl::AppInfo>;
    using stat_list_t = google::protobuf::RepeatedPtrField<zl::AppStat>;
    using incident_list_t = google::protobuf::RepeatedPtrField<zl::NetIncident>;
    using install_completion_t = std::function<void(const boost::system::error_code&)>;
    using quarrox_callback_t = std::function<void(const boost::system::error_code&, const std::string&)>;
    using parse_ini_callback_t = std::function<void(const zl::Error&, const zl::LexMap&)>;

    static constexpr std::uint64_t max_frame_size = std::uint64_t{64} << 20;
    // Far above the settings and notifications the daemon sends.
    static constexpr std::size_t max_small_frame_size = std::size_t{16} << 20;
    static constexpr std::size_t dropped_lines = 5;
    // Far above the few messages a daemon sends before its answer with the settings.
    static constexpr std::size_t max_early_messages = 16384;
    static constexpr std::size_t max_early_bytes = std::size_t{128} << 20;

    static std::shared_ptr<ov_setrond_tie_t> create(ov_inventory_t& agent);
    ~ov_setrond_tie_t() override;

    // Adopts the inherited descriptor and starts reading; a bad descriptor raises "assign".
    void assign(int descriptor);
    void configure(bool first_time);
    // Closes the link; changes still waiting for their shared save are written first.
    void close();

    std::uint32_t config_revision() const noexcept { return config_revision_; }

    // Writers.
    void send_get_config_request();
    void send_get_quarrox_request(quarrox_callback_t callback);
    void send_my_info(const zl::OVAgentAppInfo& info);
    void send_ovscan_notification();
    void send_ovscan_error(const boost::system::error_code& ec);
    void send_reload_request(zl::Application app);
    void send_connect_response(const zl::Error& error);
    // Without an error code (EC_OK) the answer carries no error.
    void send_disconnect_response(const zl::Error& error = zl::Error());
    // Without an error code (EC_OK) the answer carries no error.
    void send_put_config_response(const zl::Error& error = zl::Error());
    void send_config_notification(const zl::LexMap& lexmap);
    void send_rights_notification(const zl::Rights& rights);
    void send_update_progress(const zl::UpdateDownloadProgress& progress);
    void send_update_error(const zl::Error& error);
    // A completion still pending is completed with operation_aborted before the new one is kept.
    void send_install_request(const zl::InstallRequest& request, install_completion_t completion);
    void send_parse_ini_request(const std::string& ini, parse_ini_callback_t callback);

    // Signals of the daemon's notifications, emitted on the event loop.
    ov_signal_t<void(const appinfo_list_t&)> appinfo_signal;
    ov_signal_t<void(const stat_list_t&)> stat_signal;
    ov_signal_t<void(const incident_list_t&)> incidents_signal;
    ov_signal_t<void(const ov_threat_t&)> threats_signal;
    ov_signal_t<void(const zl::UpdateInfo&)> update_signal;
    ov_signal_t<void(const zl::LexMap&)> lexmap_signal;

    // The one-line text of a message for the log: the connection's login and password, and
    // the values of options and ini keys named like passwords or secrets, are masked; a text
    // longer than debug_text_limit bytes is cut there and ends with the count left out.
    static std::string debug_text(const google::protobuf::Message& message);
    static constexpr std::size_t debug_text_limit = 65536;
    // Builds the threat record of one reported threat (logs a Warning for a bad address); the
    // second takes the threat's scan reports over instead of copying them.
    static ov_threat_t make_threat(const zl::FileThreat& threat);
    static ov_threat_t make_threat(zl::FileThreat&& threat);

protected:
    explicit ov_setrond_tie_t(ov_inventory_t& agent);

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& ec) override;
    std::shared_ptr<sx_ipc_link_t> shared_self() override;

private:
    void send(const message_t& message);
    // Handles one message now, holds it back until the first settings, or handles the first
    // settings and then what was held back.
    void route(incoming_t&& message, bool refused);
    // Handles one message and its failure (the agent stops with EC_MONITOR_IPC_ERROR); what
    // the message carries may be taken over. A refused one carries only its tag and the refusal.
    void handle(incoming_t& message, bool refused = false);
    // A frame refused before its parse: it goes on as a message of its tag with the refusal.
    void refuse(const void* data, std::size_t size, zl::ErrorCode code, const std::string& why);
    // The answer of a refused request of the daemon, or the refused answer handed on.
    void answer_refused(incoming_t& message);
    void dispatch(incoming_t& message);
    // The messages held back before the first settings, one per turn of the event loop, so
    // that a signal is acted on between them.
    void drain_early_messages();
    // PUT_OV_CONFIG_REQUEST: the change is applied at once; its save is shared with the
    // changes right behind it and the answers go once that save is done.
    void put_config(const zl::LexMap& lexmap);
    bool next_message_waiting();
    // The tag at the frame's head, read before the parse (none when the frame does not begin
    // with it).
    static std::optional<std::uint32_t> head_tag(const void* data, std::size_t size);
    // Whether the frame is a message that may pass max_small_frame_size, by its tag.
    static bool may_be_large(const void* data, std::size_t size);
    // The daemon's reports, which owe no answer: one refused, or out of memory while one is
    // handled, loses only it.
    static bool is_notification(incoming_t::MessageTag tag) noexcept;
    // A message dropped: the line, within its budget.
    void drop(const std::string& why);
    void answer_held_changes();
    void write_held_changes() noexcept;

    ov_inventory_t* agent_;
    std::uint32_t config_revision_ = 0;
    bool debug_ipc_ = false;
    struct held_t {
        incoming_t message;
        // What its objects take.
        std::size_t bytes = 0;
        bool refused = false;
    };
    // Holds the message back, or ends the agent past the bound.
    void hold(incoming_t&& message, bool refused);
    std::deque<held_t> early_messages_;
    std::size_t early_bytes_ = 0;
    // The bound was passed: the agent is ending, and what still comes is not held.
    bool early_refused_ = false;
    bool draining_ = false;
    unsigned held_answers_ = 0;
    install_completion_t install_completion_;
    quarrox_callback_t quarrox_callback_;
    std::deque<parse_ini_callback_t> parse_ini_callbacks_;
    runtime::logging::line_budget_t dropped_budget_{runtime::logging::line_budget_t::limits_t{dropped_lines}};
};
