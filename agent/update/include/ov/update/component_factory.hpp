#pragma once
// The five kinds of update component. Each creating function returns a new, unconfigured
// component (empty path, empty pattern, empty lists); it takes its path from the settings at its
// first apply_configuration.
//
//   name            layout       path setting         suffix of the captured part
//   "zls"           directory    zls_dir              ".zls"
//   "engine"        single file  core_engine_path     "zelvor32.dll"
//   "antispam core" single file  antispam_core_path   the setting antispam_core
//   "vdb"           directory    virus_base_dir       ".vdb"
//   "antispam"      directory    antispam_dir         ".kwo"

#include <ov/update/component.hpp>

#include <memory>

namespace ov::update {

struct component_factory_t {
    static std::shared_ptr<component_t> create_zls();
    static std::shared_ptr<component_t> create_engine();
    // While the setting antispam_core is empty it warns at every configuration and takes no
    // offered file.
    static std::shared_ptr<component_t> create_antispam_core();
    static std::shared_ptr<component_t> create_vdb();
    static std::shared_ptr<component_t> create_antispam();
};

} // namespace ov::update
