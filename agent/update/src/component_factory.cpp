// The kinds of update component, each a traits structure local to its creating function.
#include <ov/update/basic_component.hpp>
#include <ov/update/component_factory.hpp>

#include "update_log.hpp"

namespace ov::update {

// Each function binds a label, a file-or-folder flag, a configured path and a name suffix to
// basic_component_t at compile time and hands the result back as a component_t pointer. The traits
// hold no state: path and suffix are worked out from whichever configuration is passed to the
// call. Accessors ending in _dir go with single_file() false and those ending in _path with true,
// a pairing a new kind has to keep.
std::shared_ptr<component_t> component_factory_t::create_zls()
{
    // A local class cannot have static data members, so even the constants are static functions.
    // Each function's traits is a distinct type despite the shared name.
    struct traits {
        static const char* name() { return "zls"; }
        static bool single_file() { return false; }
        static std::string path(const zl::OVAgentConfig& c) { return c.zls_dir(); }
        static std::string suffix(const zl::OVAgentConfig&) { return ".zls"; }
    };
    return std::make_shared<basic_component_t<traits>>();
}

std::shared_ptr<component_t> component_factory_t::create_engine()
{
    struct traits {
        static const char* name() { return "engine"; }
        static bool single_file() { return true; }
        static std::string path(const zl::OVAgentConfig& c) { return c.core_engine_path(); }
        // A whole file name rather than an extension, fixed here while the path comes from the
        // configuration.
        static std::string suffix(const zl::OVAgentConfig&) { return "zelvor32.dll"; }
    };
    return std::make_shared<basic_component_t<traits>>();
}

std::shared_ptr<component_t> component_factory_t::create_antispam_core()
{
    struct traits {
        static const char* name() { return "antispam core"; }
        static bool single_file() { return true; }
        static std::string path(const zl::OVAgentConfig& c) { return c.antispam_core_path(); }
        static std::string suffix(const zl::OVAgentConfig& c)
        {
            // An empty suffix would fit every name; the pattern stays empty instead.
            if (c.antispam_core().empty())
                detail::log_line(SX_LOG_WARNING, "Config option AntispamCore is empty");
            // An empty option is returned as it is, and the warning above is repeated on each such
            // call.
            return c.antispam_core();
        }
    };
    return std::make_shared<basic_component_t<traits>>();
}

std::shared_ptr<component_t> component_factory_t::create_vdb()
{
    struct traits {
        static const char* name() { return "vdb"; }
        static bool single_file() { return false; }
        static std::string path(const zl::OVAgentConfig& c) { return c.virus_base_dir(); }
        static std::string suffix(const zl::OVAgentConfig&) { return ".vdb"; }
    };
    return std::make_shared<basic_component_t<traits>>();
}

std::shared_ptr<component_t> component_factory_t::create_antispam()
{
    struct traits {
        static const char* name() { return "antispam"; }
        static bool single_file() { return false; }
        static std::string path(const zl::OVAgentConfig& c) { return c.antispam_dir(); }
        static std::string suffix(const zl::OVAgentConfig&) { return ".kwo"; }
    };
    return std::make_shared<basic_component_t<traits>>();
}

} // namespace ov::update
