// The server's station control commands: the rate group and privacy mode, password reset, reboot,
// the network-installation identifier, component control, server messages and the flat
// environment's answers. Each checks its form and hands the values to a hook, a signal or the
// client; in privacy mode RESETPWD and REBOOTSYSTEM are dropped with a warning.
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/a2s/client_log.hpp>

#include <runtime/log/error_report.hpp>
#include <runtime/text/numbers.hpp>

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

namespace network::proto::a2s::cmds {

namespace {

namespace logging = runtime::logging;

// In privacy mode: the warning, and true (the command is dropped).
bool ignored_for_privacy(client& owner, const char* keyword)
{
    if (!owner.privacy_mode)
        return false;
    if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::warning))
        logging::print(key, "%s: Ignore unexpected %s due to privacy reasons", owner.connection_name().c_str(),
                       keyword);
    return true;
}

// A number of the runtime's parser (0x hexadecimal, leading 0 octal, else decimal); a failure is
// logged at error level as the format with the name, and gives false: the command ends there.
template <typename T> bool parsed(std::string_view text, const char* format, const char* name, T& out)
{
    try {
        if constexpr (std::is_signed_v<T>)
            out = static_cast<T>(runtime::parse_signed_number(runtime::lstr_t(text), 0, typeid(T)));
        else
            out = static_cast<T>(runtime::parse_number(runtime::lstr_t(text), 0, typeid(T)));
        return true;
    } catch (const std::exception& error) {
        exceptions::log_error(0, client_log_subsystem(), format, name, &error);
    } catch (...) {
        exceptions::log_error(0, client_log_subsystem(), format, name, nullptr);
    }
    return false;
}

// The attributes of a server message: one "key=value" per line (LF, a CR before it dropped),
// cut at the first '='. Empty lines, lines without '=' and empty keys are skipped; a repeated key
// keeps its first value.
message_attributes_t message_attributes(const body_bytes_t& body)
{
    message_attributes_t attributes;
    const std::string_view text(body.data(), body.size());
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(from, end - from);
        from = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        attributes.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return attributes;
}

} // namespace

// Full access exactly when the second parameter is "1"; privacy mode is its opposite. The
// back-ends offered to the server are announced again under the new mode.
class cmd_rate_group : public cmd::handler::base<cmd_rate_group, client> {
public:
    static constexpr std::string_view name = "RATEGROUP";
    using base::base;
    void execute() override
    {
        const auto params = split_params(parameters_, true);
        check_param_count("RATEGROUP", params.size(), 2, 2, true);
        const bool full_access = params[1] == "1";
        layer().privacy_mode = !full_access;
        if (const auto hooks = layer().hooks(); hooks->on_rate_group)
            hooks->on_rate_group(std::string(params[0]), full_access);
        layer().announce_vfs_list();
    }
};

class cmd_resetpwd : public cmd::handler::base<cmd_resetpwd, client> {
public:
    static constexpr std::string_view name = "RESETPWD";
    using base::base;
    void execute() override
    {
        if (ignored_for_privacy(layer(), "RESETPWD"))
            return;
        if (const auto hooks = layer().hooks(); hooks->on_resetpwd)
            hooks->on_resetpwd();
    }
};

// The privacy check comes before the parameters are read.
class cmd_reboot_system : public cmd::handler::base<cmd_reboot_system, client> {
public:
    static constexpr std::string_view name = "REBOOTSYSTEM";
    using base::base;
    void execute() override
    {
        if (ignored_for_privacy(layer(), "REBOOTSYSTEM"))
            return;
        const auto params = split_params(parameters_, true);
        check_param_count("REBOOTSYSTEM", params.size(), 2, 2, true);
        const auto number = boost::lexical_cast<std::int32_t>(std::string(params[1]));
        layer().reboot_requested(std::string(params[0]), number);
    }
};

class cmd_netinst_id_resync : public cmd::handler::base<cmd_netinst_id_resync, client> {
public:
    static constexpr std::string_view name = "NETINSTIDRESYNC";
    using base::base;
    void execute() override
    {
        if (const auto hooks = layer().hooks(); hooks->on_netinst_id_resync)
            hooks->on_netinst_id_resync();
    }
};

// A malformed number is logged and the command dropped; the connection goes on.
class cmd_ccontrol : public cmd::handler::base<cmd_ccontrol, client> {
public:
    static constexpr std::string_view name = "CCONTROL";
    using base::base;
    void execute() override
    {
        const auto params = split_params(parameters_, true);
        check_param_count("CCONTROL", params.size(), 2, 2, true);
        static constexpr const char* invalid = "CCONTROL: Invalid \"%s\" because of %s";
        std::uint32_t component = 0;
        std::uint32_t action = 0;
        if (!parsed(params[0], invalid, "Component", component) || !parsed(params[1], invalid, "Action", action))
            return;
        layer().component_control(component, static_cast<cmp_control_t>(action));
    }
};

// Ignored entirely before 3.1; from 3.1 five parameters and a body of attributes.
class cmd_message : public cmd::handler::base<cmd_message, client> {
public:
    static constexpr std::string_view name = "MESSAGE";
    using base::base;
    bool has_body() const override { return layer().version_at_least(3, 1); }
    void execute() override
    {
        if (!layer().version_at_least(3, 1))
            return;
        const auto params = split_params(parameters_, true);
        check_param_count("MESSAGE", params.size(), 5, 5, true);
        static constexpr const char* invalid = "MESSAGE: Invalid \"%s\" because of %s";
        std::uint32_t type = 0;
        std::int64_t timestamp = 0;
        if (!parsed(params[3], invalid, "Type", type) || !parsed(params[4], invalid, "Timestamp", timestamp))
            return;
        const auto attributes = message_attributes(body_);
        if (const auto hooks = layer().hooks(); hooks->on_message)
            hooks->on_message(std::string(params[0]), std::string(params[1]), std::string(params[2]),
                              static_cast<alert_type_t>(type), timestamp, attributes);
    }
};

// The flat environment worker checks the category and the count.
class cmd_flatenvrc : public cmd::handler::base<cmd_flatenvrc, client> {
public:
    static constexpr std::string_view name = "FLATENVRC";
    using base::base;
    void execute() override { layer().request_flat_environment(split_params(parameters_, true).strings()); }
};

void link_control_table() noexcept {}

} // namespace network::proto::a2s::cmds
