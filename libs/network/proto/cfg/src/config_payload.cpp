#include <network/proto/cfg/config_payload.hpp>
#include <network/proto/cfg/masked.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/numbers.hpp>

namespace network::proto::cfg {

namespace {
namespace logging = runtime::logging;

// A name or value of the tree as the dump shows it: escaped and cut.
std::string shown(const std::string& text) { return runtime::excerpt(text); }
} // namespace

unsigned detail::debug_key() noexcept
{
    if (!runtime::switches().proto_cfg_debug)
        return 0;
    return logging::is_enabled(logging::subsystems::text_protocol_config, logging::levels::debug);
}

std::string detail::too_many_entries(const char* what)
{
    return "more than " + runtime::to_string(config_payload::max_entries) + " " + what;
}

bool config_payload::dumping() noexcept { return detail::debug_key() != 0; }

void config_payload::read(config_t& out, runtime::lstr_t text, int format)
{
    switch (format) {
    case 0:
    case 1:
        detail::read_plain(out, text, format == 0);
        return;
    case 2:
        detail::read_json(out, text);
        return;
    default:
        ::exceptions_namespace::raise_BUG_exception("unexpected config format #%d", format);
    }
}

void config_payload::write(const config_t& config, std::string& out, int format)
{
    switch (format) {
    case 0:
    case 1:
        detail::write_plain(config, out, format == 0);
        return;
    case 2:
        detail::write_json(config, out);
        return;
    default:
        // Another number writes nothing.
        return;
    }
}

void config_payload::write_masked(const config_t& config, std::string& out, int format)
{
    if (format != 2) {
        write(masked_config(config), out, format);
        return;
    }
    const detail::value_filter_t filter = masked_value;
    detail::write_json(config, out, &filter);
}

void config_payload::dump(const config_t& config, const char* message)
{
    const auto key = detail::debug_key();
    if (!key)
        return;
    logging::print(key, "%s", message ? message : "");
    logging::print(key, "Nodes:");
    for (const auto& master : config.masters)
        logging::print(key, "  '%s'", shown(master).c_str());
    logging::print(key, "Links:");
    for (const auto& [name, node] : config.slaves) {
        logging::print(key, "  %s: %s attribute%s, %s child%s", shown(name).c_str(),
                       runtime::to_string(node.attributes.size()).c_str(),
                       runtime::plural_s(node.attributes.size() == 1), runtime::to_string(node.children.size()).c_str(),
                       node.children.size() == 1 ? "" : "ren");
        for (const auto& [attribute, values] : node.attributes) {
            if (values.empty()) {
                logging::print(key, "    '%s' -> no values", shown(attribute).c_str());
            } else if (values.size() == 1) {
                if (values[0].empty())
                    logging::print(key, "    '%s' -> empty value", shown(attribute).c_str());
                else
                    logging::print(key, "    '%s' -> '%s'", shown(attribute).c_str(), shown(values[0]).c_str());
            } else {
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (values[i].empty())
                        logging::print(key, "    '%s'.%d -> empty value", shown(attribute).c_str(),
                                       static_cast<int>(i));
                    else
                        logging::print(key, "    '%s'.%d -> '%s'", shown(attribute).c_str(), static_cast<int>(i),
                                       shown(values[i]).c_str());
                }
            }
        }
        for (const auto& child : node.children)
            logging::print(key, "    %s", shown(child).c_str());
    }
}

} // namespace network::proto::cfg
