// The bridge from the runtime's log into the process-wide log.
#include <ov/core/logger.hpp>

#include <ov/core/inventory.hpp>
#include <ov/options/config.hpp>

#include <framework/log.hpp>

#include <runtime/log/logging.hpp>
#include <runtime/sys/startup.hpp>

#include <stdexcept>

namespace rl = runtime::logging;

// Takes over the runtime's logging and passes its records to the framework log. The create method
// replaces the runtime's log targets with one logger and opens the root level to debug3, so until
// configure runs the runtime itself lets everything up to that level through. Each record reaches
// message, which translates its level, puts the subsystem name in front and hands the line to
// sx_log_write. Later configure applies the agent's settings to both sides: the framework's
// threshold and sink, then the runtime's root level and payload traces.
std::shared_ptr<ov_logger_t> ov_logger_t::create(ov_inventory_t& agent)
{
    auto logger = std::make_shared<ov_logger_t>(agent);
    rl::remove_all_targets();
    rl::add_logger(logger);
    rl::set_level(rl::subsystems::root, rl::levels::debug3);
    if (sx_log_threshold <= SX_LOG_DEBUG)
        sx_log_write(SX_LOG_DEBUG, "added OV logger");
    return logger;
}

ov_logger_t::ov_logger_t(ov_inventory_t& agent) : rl::logger("trace", false), agent_(&agent) {}

ov_logger_t::~ov_logger_t() = default;

int ov_logger_t::framework_level(unsigned runtime_level) noexcept
{
    switch (runtime_level) {
    case rl::levels::crit:
    case rl::levels::error:
        return SX_LOG_ERROR;
    case rl::levels::warning:
        return SX_LOG_WARNING;
    case rl::levels::notice:
        return SX_LOG_NOTICE;
    case rl::levels::info:
        return SX_LOG_INFO;
    default:
        // The levels from trace to debug3 collapse into one framework level. A number outside the
        // known levels comes out as an error, so it stands out instead of passing for debug
        // output.
        if (runtime_level >= rl::levels::trace && runtime_level <= rl::levels::debug3)
            return SX_LOG_DEBUG;
        return SX_LOG_ERROR;
    }
}

unsigned ov_logger_t::runtime_level(int threshold) noexcept
{
    switch (threshold) {
    case SX_LOG_DEBUG:
        return rl::levels::debug3;
    case SX_LOG_INFO:
        return rl::levels::info;
    case SX_LOG_NOTICE:
        return rl::levels::notice;
    case SX_LOG_WARNING:
        return rl::levels::warning;
    default:
        return rl::levels::crit;
    }
}

void ov_logger_t::message(rl::logger::param& record)
{
    // The key packs two values: the low four bits hold the level, the rest the subsystem. A key of
    // 83, for example, gives channel 5 and level 3.
    const rl::subsystem_id_t channel = record.key >> 4;
    const unsigned level = record.key & 15u;
    std::string text;
    const std::string name = rl::subsystem_name(channel);
    if (!name.empty())
        text = "[" + name + "] ";
    text.append(record.text.data(), record.text.size());
    sx_log_write(framework_level(level), text);
}

std::string ov_logger_t::name() { return {}; }

void ov_logger_t::configure()
{
    const zl::OVAgentConfig& settings = agent_->config().config();
    const int threshold = sx_log_level_from_proto(settings.log_level());
    sx_log_threshold = threshold;

    zl::Log log;
    if (settings.has_actual_log()) {
        log = settings.actual_log();
    } else {
        log.set_type(zl::Log::SYSLOG);
        log.set_facility(zl::Log::DAEMON);
    }
    auto sink = sx_log_factory(log);
    // A destination that builds no sink (Auto) cannot be applied: the settings fail, so that
    // their fallback part is tried, rather than leaving the process without a sink.
    if (!sink)
        throw std::runtime_error("Cannot create log: unsupported log destination");
    // The sink is replaced only after the new one exists, so a failed factory call leaves the
    // present sink in place.
    sx_log_set_sink(std::move(sink));

    rl::set_level(rl::subsystems::root, runtime_level(threshold));

    // The setting replaces the environment's choice of payload debug traces.
    runtime::set_proto_cfg_debug(settings.debug_config());
}
