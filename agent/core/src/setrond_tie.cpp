// The link to the configuration daemon.
#include <ov/core/setrond_tie.hpp>

#include <ov/connector/server_connection.hpp>
#include <ov/core/config.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/my_info.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>

namespace {

const std::string prefix = "[Setrond link] ";

void log_line(int level, const std::string& text)
{
    if (sx_log_threshold <= level)
        sx_log_write(level, prefix + text);
}

const char* const masked = "***";

bool names_password(const std::string& key)
{
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("password") != std::string::npos || lower.find("passwd") != std::string::npos;
}

void mask_lexmap_values(zl::LexMap& map);

void mask_option_values(zl::LexOption& option)
{
    if (option.has_value()) {
        auto* items = option.mutable_value()->mutable_item();
        for (auto& item : *items)
            item = masked;
    }
    if (option.has_map())
        mask_lexmap_values(*option.mutable_map());
}

void mask_lexmap_values(zl::LexMap& map)
{
    for (auto& option : *map.mutable_option())
        mask_option_values(option);
}

// Masks, at any depth, the connection password and the values of options named like passwords.
void mask_secrets(google::protobuf::Message& message)
{
    const auto* descriptor = message.GetDescriptor();
    if (descriptor == zl::OVConnection::descriptor()) {
        auto& connection = static_cast<zl::OVConnection&>(message);
        if (connection.has_password())
            connection.set_password(masked);
    }
    if (descriptor == zl::LexOption::descriptor()) {
        auto& option = static_cast<zl::LexOption&>(message);
        if (names_password(option.key())) {
            mask_option_values(option);
            return;
        }
    }
    const auto* reflection = message.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const auto* field : fields) {
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (field->is_repeated()) {
            const int n = reflection->FieldSize(message, field);
            for (int i = 0; i < n; ++i)
                mask_secrets(*reflection->MutableRepeatedMessage(&message, field, i));
        } else {
            mask_secrets(*reflection->MutableMessage(&message, field));
        }
    }
}

zl::OVAgent2SetrondMessage tagged(zl::OVAgent2SetrondMessage::MessageTag tag)
{
    zl::OVAgent2SetrondMessage message;
    message.set_tag(tag);
    return message;
}

boost::system::error_code code_of(const zl::Error& error)
{
    return sx_make_error_code(error.code());
}

} // namespace

std::string ov_setrond_tie_t::debug_text(const google::protobuf::Message& message)
{
    std::unique_ptr<google::protobuf::Message> copy(message.New());
    copy->CopyFrom(message);
    mask_secrets(*copy);
    return copy->ShortDebugString();
}

std::shared_ptr<ov_setrond_tie_t> ov_setrond_tie_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_setrond_tie_t>(new ov_setrond_tie_t(agent));
}

ov_setrond_tie_t::ov_setrond_tie_t(ov_inventory_t& agent) : agent_(&agent)
{
    set_max_message_size(67108864);
}

ov_setrond_tie_t::~ov_setrond_tie_t() = default;

std::shared_ptr<sx_ipc_link_t> ov_setrond_tie_t::shared_self() { return shared_from_this(); }

void ov_setrond_tie_t::assign(int descriptor)
{
    socket() = std::make_shared<sx_local_stream_socket_t>(agent_->io_context().get_executor());
    boost::system::error_code ec;
    socket()->assign(boost::asio::local::stream_protocol(), descriptor, ec);
    if (ec)
        throw boost::system::system_error(ec, "assign");
    start_read();
}

void ov_setrond_tie_t::configure(bool)
{
    debug_ipc_ = agent_->config().config().debug_ipc();
}

void ov_setrond_tie_t::close()
{
    if (is_open()) {
        boost::system::error_code ec;
        socket()->close(ec);
    }
}

void ov_setrond_tie_t::send(const message_t& message)
{
    if (is_open()) {
        if (debug_ipc_)
            log_line(SX_LOG_DEBUG, "Message will be sent: [" + debug_text(message) + "]");
        async_send_message(message);
    } else if (debug_ipc_) {
        log_line(SX_LOG_DEBUG, "Will not deliver message because IPC is closed.");
    }
}

void ov_setrond_tie_t::send_get_config_request()
{
    message_t message = tagged(message_t::GET_CONFIG_REQUEST);
    send(message);
    if (config_revision_ == 0)
        log_line(SX_LOG_DEBUG, "First GET_CONFIG_REQUEST sent");
}

void ov_setrond_tie_t::send_get_quarrox_request(quarrox_callback_t callback)
{
    message_t message = tagged(message_t::GET_QUARROX_REQUEST);
    message.set_uid(::getuid());
    async_send_message(message);
    quarrox_callback_ = std::move(callback);
}

void ov_setrond_tie_t::send_my_info(const zl::OVAgentAppInfo& info)
{
    message_t message = tagged(message_t::MY_INFO_NOTIFICATION);
    *message.mutable_info() = info;
    message.set_config_revision(config_revision_);
    send(message);
}

void ov_setrond_tie_t::send_ovscan_notification() { send(tagged(message_t::OVSCAN_NOTIFICATION)); }

void ov_setrond_tie_t::send_ovscan_error(const boost::system::error_code& ec)
{
    message_t message = tagged(message_t::OVSCAN_NOTIFICATION);
    message.mutable_error()->set_code(ec ? sx_error_code_of(ec) : zl::EC_OK);
    send(message);
}

void ov_setrond_tie_t::send_reload_request(zl::Application app)
{
    message_t message = tagged(message_t::RELOAD_REQUEST);
    message.set_app(app);
    send(message);
}

void ov_setrond_tie_t::send_connect_response(const zl::Error& error)
{
    message_t message = tagged(message_t::CONNECT_TO_OV_RESPONSE);
    if (error.code() != zl::EC_OK)
        *message.mutable_error() = error;
    send(message);
}

void ov_setrond_tie_t::send_disconnect_response() { send(tagged(message_t::DISCONNECT_FROM_OV_RESPONSE)); }

void ov_setrond_tie_t::send_put_config_response() { send(tagged(message_t::PUT_OV_CONFIG_RESPONSE)); }

void ov_setrond_tie_t::send_config_notification(const zl::LexMap& lexmap)
{
    message_t message = tagged(message_t::OV_CONFIG_NOTIFICATION);
    *message.mutable_lexmap() = lexmap;
    send(message);
}

void ov_setrond_tie_t::send_rights_notification(const zl::Rights& rights)
{
    message_t message = tagged(message_t::OV_RIGHTS_NOTIFICATION);
    *message.mutable_rights() = rights;
    send(message);
}

void ov_setrond_tie_t::send_update_progress(const zl::UpdateDownloadProgress& progress)
{
    message_t message = tagged(message_t::UPDATE_PROGRESS_NOTIFICATION);
    *message.mutable_progress() = progress;
    send(message);
}

void ov_setrond_tie_t::send_update_error(const zl::Error& error)
{
    message_t message = tagged(message_t::UPDATE_ERROR_NOTIFICATION);
    *message.mutable_error() = error;
    send(message);
}

void ov_setrond_tie_t::send_install_request(const zl::InstallRequest& request, install_completion_t completion)
{
    // Only one installation is answered at a time: the one still waiting is completed as
    // aborted, never silently forgotten.
    if (install_completion_) {
        log_line(SX_LOG_WARNING, "Previous update request is aborted by a new one");
        boost::asio::post(agent_->io_context(), [previous = std::move(install_completion_)] {
            previous(boost::asio::error::operation_aborted);
        });
    }
    install_completion_ = std::move(completion);
    message_t message = tagged(message_t::INSTALL_UPDATES_REQUEST);
    *message.mutable_install() = request;
    send(message);
}

void ov_setrond_tie_t::send_parse_ini_request(const std::string& ini, parse_ini_callback_t callback)
{
    message_t message = tagged(message_t::PARSE_INI_REQUEST);
    message.set_ini(ini);
    send(message);
    parse_ini_callbacks_.push_back(std::move(callback));
}

void ov_setrond_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    try {
        incoming_t message;
        if (!message.ParseFromZeroCopyStream(&input))
            throw boost::system::system_error(sx_make_error_code(zl::EC_BAD_MESSAGE_FORMAT));
        if (debug_ipc_)
            log_line(SX_LOG_DEBUG, "Message received: [" + debug_text(message) + "]");
        if (config_revision_ != 0) {
            dispatch(message);
        } else if (message.tag() == incoming_t::GET_CONFIG_RESPONSE) {
            log_line(SX_LOG_DEBUG, "First GET_CONFIG_RESPONSE received");
            dispatch(message);
            while (!early_messages_.empty()) {
                dispatch(early_messages_.front());
                early_messages_.pop_front();
            }
        } else {
            early_messages_.push_back(message);
        }
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, sx_exception_text(e));
        agent_->shutdown(zl::EC_MONITOR_IPC_ERROR);
    }
}

void ov_setrond_tie_t::on_error(const boost::system::error_code& ec)
{
    log_line(SX_LOG_ERROR, "Communication error: " + ec.message());
    close();
    agent_->shutdown(zl::EC_MONITOR_IPC_ERROR);
}

ov_threat_t ov_setrond_tie_t::make_threat(const zl::FileThreat& threat)
{
    ov_threat_t record;
    record.detection_time = threat.detection_time();
    if (threat.has_sha1())
        record.sha1 = threat.sha1();
    if (threat.has_uid())
        record.uid = threat.uid();
    if (threat.has_owner())
        record.owner = threat.owner();
    if (threat.has_who()) {
        const auto& who = threat.who();
        if (who.has_ip()) {
            try {
                record.ip = boost::asio::ip::make_address(who.ip());
            } catch (...) {
                log_line(SX_LOG_WARNING,
                         "Remote user IP: " + sx_exception_ptr_text(std::current_exception()) + ": " + who.ip());
            }
        }
        if (who.has_user())
            record.user = who.user();
        if (who.has_domain())
            record.domain = who.domain();
    }
    for (const auto& event : threat.history()) {
        ov_threat_t::event_t item;
        item.event_time = event.event_time();
        item.origin = event.origin();
        item.origin_pid = event.origin_pid();
        item.event = event.event();
        if (event.has_report())
            item.report = event.report();
        if (event.has_neutralized())
            item.neutralized = event.neutralized();
        if (event.has_result()) {
            item.result = code_of(event.result());
            item.result_text = event.result().what();
        }
        record.history.push_back(std::move(item));
    }
    if (threat.has_sha256())
        record.sha256 = threat.sha256();
    return record;
}

void ov_setrond_tie_t::dispatch(const incoming_t& message)
{
    if (debug_ipc_)
        log_line(SX_LOG_DEBUG, "Processing of " + incoming_t::MessageTag_Name(message.tag()));
    switch (message.tag()) {
    case incoming_t::GET_CONFIG_RESPONSE:
        if (!message.has_config() || !message.has_config_revision() || message.config_revision() == 0)
            throw boost::system::system_error(sx_make_error_code(zl::EC_PROTOCOL_VIOLATION));
        if (message.config_revision() == config_revision_)
            return;
        agent_->reconfigure(message.config());
        config_revision_ = message.config_revision();
        agent_->my_info().schedule_publish();
        return;
    case incoming_t::GET_QUARROX_RESPONSE: {
        auto callback = std::move(quarrox_callback_);
        quarrox_callback_ = nullptr;
        if (message.has_error())
            callback(code_of(message.error()), std::string());
        else
            callback(boost::system::error_code(), message.socket_path());
        return;
    }
    case incoming_t::CONNECT_TO_OV_REQUEST:
        agent_->server_connection().async_connect(message.ov_data());
        return;
    case incoming_t::DISCONNECT_FROM_OV_REQUEST:
        agent_->server_connection().disconnect();
        return;
    case incoming_t::PUT_OV_CONFIG_REQUEST:
        lexmap_signal(message.lexmap());
        send_put_config_response();
        return;
    case incoming_t::UPDATE_NOTIFICATION:
        update_signal(message.update_info());
        return;
    case incoming_t::APPINFO_NOTIFICATION:
        appinfo_signal(message.appinfo());
        return;
    case incoming_t::STAT_NOTIFICATION:
        stat_signal(message.stat());
        return;
    case incoming_t::INCIDENTS_NOTIFICATION:
        incidents_signal(message.incident());
        return;
    case incoming_t::THREATS_NOTIFICATION:
        for (const auto& threat : message.threat()) {
            const ov_threat_t record = make_threat(threat);
            threats_signal(record);
        }
        return;
    case incoming_t::INSTALL_UPDATES_RESPONSE: {
        if (!install_completion_) {
            log_line(SX_LOG_WARNING, "Cannot find corresponding update request");
            return;
        }
        auto completion = std::move(install_completion_);
        install_completion_ = nullptr;
        completion(message.has_error() ? code_of(message.error()) : boost::system::error_code());
        return;
    }
    case incoming_t::PARSE_INI_RESPONSE: {
        if (parse_ini_callbacks_.empty()) {
            log_line(SX_LOG_WARNING, "Cannot find corresponding PARSE_INI request");
            return;
        }
        auto callback = std::move(parse_ini_callbacks_.front());
        parse_ini_callbacks_.pop_front();
        if (message.has_error()) {
            callback(message.error(), zl::LexMap());
        } else {
            zl::Error ok;
            ok.set_code(zl::EC_OK);
            callback(ok, message.lexmap());
        }
        return;
    }
    default:
        throw boost::system::system_error(sx_make_error_code(zl::EC_UNEXPECTED_MESSAGE));
    }
}
