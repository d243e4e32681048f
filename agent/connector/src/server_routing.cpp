// The server connection's handlers of the server's orders: each hands what the protocol client
// raised on to the component it concerns (scheduler, updater, scanner, server messages store) or
// emits it again as one of the connection's own signals.
#include <ov/connector/server_connection.hpp>
#include <ov/connector/strict_base64.hpp>

#include <ov/scan/scan_request.hpp>

#include <runtime/text/excerpt.hpp>
#include <runtime/text/quote.hpp>
#include <runtime/time/time.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace {

const sx_component_log_t log_line{"[Connector] "};

// The fields of an administrator message: split at blanks and tabs, a run of them counting as
// one separator (a leading one still gives an empty first field).
std::vector<std::string_view> split_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(" \t", end);
        if (start == std::string_view::npos)
            start = text.size();
    }
}

std::string unquoted(std::string_view field)
{
    std::string out;
    runtime::unquote(runtime::lstr_t(field), out);
    return out;
}

// The attribute's value, or the empty text.
std::string attribute(const network::proto::a2s::message_attributes_t& attributes, const std::string& name)
{
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::string() : found->second;
}

// Removes exactly the element of that order; nothing when it is gone already.
void remove_scan(std::list<ov_server_connection_t::server_scan_t>& scans, std::uint64_t entry)
{
    scans.remove_if([entry](const ov_server_connection_t::server_scan_t& scan) { return scan.entry == entry; });
}

} // namespace

void ov_server_connection_t::on_schedule(const std::string& schedule)
{
    log_line(SX_LOG_DEBUG, "Got new schedule");
    links_.set_schedule(schedule);
}

void ov_server_connection_t::on_instant_job(const std::string& job)
{
    log_line(SX_LOG_DEBUG, "Got new schedule instant job");
    links_.execute_instant_job(job);
}

void ov_server_connection_t::on_force_update(network::proto::a2s::update_mode_t mode)
{
    const auto value = static_cast<unsigned>(mode);
    log_line(SX_LOG_DEBUG, "Requested force update, mode: " + std::to_string(value));
    links_.force_update(static_cast<ov::update::update_mode_t>(value));
}

void ov_server_connection_t::on_server_updates(const std::string& product, std::uint64_t revision, int tag,
                                               std::vector<network::proto::a2s::file_state_t>& files,
                                               const std::string&)
{
    log_line(SX_LOG_DEBUG, "Got notification about server updates");
    links_.offered_update(product, revision, tag, files);
}

void ov_server_connection_t::on_transfer_error(const std::string& name, const std::string& text)
{
    log_line(SX_LOG_ERROR,
             "Server refused the download of \"" + runtime::excerpt(name) + "\": " + runtime::excerpt(text));
}

void ov_server_connection_t::on_rights(const network::proto::a2s::rights::rights_t& rights)
{
    log_line(SX_LOG_DEBUG, "Got new rights");
    rights_changed(rights);
}

void ov_server_connection_t::on_component_config(std::uint32_t, std::uint32_t component,
                                                 const network::proto::cfg::config_t& config)
{
    log_line(SX_LOG_DEBUG, "Got new config for component: " + std::to_string(component));
    component_config_received(component, config);
}

void ov_server_connection_t::on_sysinfo_start()
{
    log_line(SX_LOG_DEBUG, "Got start collecting sysinfo request");
    sysinfo_start_requested();
}

void ov_server_connection_t::on_sysinfo_stop()
{
    log_line(SX_LOG_DEBUG, "Got stop collecting sysinfo request");
    sysinfo_stop_requested();
}

void ov_server_connection_t::on_primary_group_changed() { primary_group_changed(); }

void ov_server_connection_t::on_admin_message(const std::string& text)
{
    const std::vector<std::string_view> fields = split_fields(text);
    if (fields.size() < 9) {
        log_line(SX_LOG_ERROR, "Invalid number of admin message parameters: " + std::to_string(fields.size()));
        return;
    }
    // Fields counted from 1: 2 and 3 the logotype's address and text, 4 its picture, 6 and 7
    // the link's address and text, 8 the message, 9 the acquisition time.
    zl::Message message;
    message.set_acquisition_time(boost::lexical_cast<std::uint64_t>(unquoted(fields[8])));
    message.set_message(unquoted(fields[7]));
    message.set_logotype_url(unquoted(fields[1]));
    message.set_logotype_text(unquoted(fields[2]));
    if (fields[3] != "-") {
        std::string picture;
        if (ov::connector::decode_base64_strict(fields[3], picture))
            message.set_logotype_bmp_file(std::move(picture));
        else
            log_line(SX_LOG_ERROR, "Cannot decode logotype_bmp_file");
    }
    message.set_link_url(unquoted(fields[5]));
    message.set_link_text(unquoted(fields[6]));
    links_.add_admin_message(std::move(message));
}

void ov_server_connection_t::on_server_message(const std::string& id, const std::string& subject,
                                               const std::string& body, network::proto::a2s::alert_type_t type,
                                               std::int64_t time,
                                               const network::proto::a2s::message_attributes_t& attributes)
{
    const auto type_value = static_cast<std::uint32_t>(type);
    // A message's texts may be large and are the server's: the line shows an excerpt of each.
    if (SX_LOG_DEBUG >= sx_log_threshold.load(std::memory_order_relaxed))
        log_line(SX_LOG_DEBUG,
                 "Got new srv message: " + runtime::excerpt(id) + ": " + runtime::excerpt(subject) + " (" +
                     std::to_string(type_value) + ")");
    ov::Notification notification;
    notification.set_uuid(id);
    notification.set_server(server_address());
    notification.set_subject(subject);
    notification.set_body(body);
    const bool known = type_value <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()) &&
        ov::NotificationType_IsValid(static_cast<int>(type_value));
    notification.set_type(known ? static_cast<ov::NotificationType>(type_value) : ov::OV_ALERT_TYPE_NONE);
    const std::int64_t seconds =
        std::clamp<std::int64_t>(runtime::to_unix_time(time), 0, std::numeric_limits<std::int32_t>::max());
    notification.set_timestamp(static_cast<std::uint64_t>(seconds));
    notification.set_station_id(attribute(attributes, "GEN.StationID"));
    notification.set_station_name(attribute(attributes, "GEN.StationName"));
    notification.set_station_ip(attribute(attributes, "GEN.StationAddress"));
    notification.set_is_read(false);
    links_.add_server_message(std::move(notification));
}

void ov_server_connection_t::on_scan_request(const std::string& settings)
{
    log_line(SX_LOG_DEBUG, "Got new scan request");
    const std::uint64_t entry = ++next_scan_entry_;
    server_scans.push_back({entry, std::nullopt});
    try {
        const ov_scan_request_t order = ov_convert_scan_request_from_ov(settings);
        std::weak_ptr<ov_server_connection_t> weak = weak_from_this();
        const std::uint64_t handle = links_.scan(order, [weak, entry](const boost::system::error_code&) {
            if (auto self = weak.lock())
                remove_scan(self->server_scans, entry);
        });
        // The completion is posted, never called inside scan: the element is still there.
        for (auto& scan : server_scans)
            if (scan.entry == entry)
                scan.handle = handle;
    } catch (const std::runtime_error& e) {
        remove_scan(server_scans, entry);
        // A bare code (the busy refusal) is told by its message alone.
        const auto* code = dynamic_cast<const boost::system::system_error*>(&e);
        log_line(SX_LOG_WARNING,
                 "Cannot process scan request: " + (code ? code->code().message() : std::string(sx_exception_text(e))));
    }
}

void ov_server_connection_t::on_break_scan(zelvor32::child_type_t mask)
{
    if ((mask & 2u) != 0)
        links_.interrupt_scheduled_scans();
    if ((mask & 1u) == 0)
        return;
    // Interrupting leaves the elements in place (each goes with its completion), but the list is
    // walked on a copy of the handles all the same.
    std::vector<std::uint64_t> handles;
    for (const auto& scan : server_scans)
        if (scan.handle)
            handles.push_back(*scan.handle);
    for (const std::uint64_t handle : handles)
        links_.interrupt_scan(handle);
}
