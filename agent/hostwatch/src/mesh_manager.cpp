// The mesh manager: for now the station's mesh mode only; the server's mesh settings are
// taken and not used yet.
#include <ov/hostwatch/mesh_manager.hpp>

#include <ov/core/config.hpp>
#include <ov/core/inventory.hpp>

#include <ov/cache/manager.hpp>

ov_mesh_manager_t::ov_mesh_manager_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_mesh_manager_t::~ov_mesh_manager_t() = default;
void ov_mesh_manager_t::connect_signals() {}

// The mode: mesh master when the settings say so (kept in the state cache too), else the mode
// the cache holds, regular when it holds none.
void ov_mesh_manager_t::apply_configuration(bool)
{
    auto& store = agent_->cache_manager().store();
    ov::cache::State* state = store.state();
    if (agent_->config().config().mesh_server()) {
        mode_ = ov::cache::MESH_MASTER;
        auto* section = state->mutable_connection_settings();
        if (!section->has_version() || !section->has_mesh_mode() || section->mesh_mode() != mode_) {
            if (!section->has_version())
                section->set_version(1);
            section->set_mesh_mode(mode_);
            store.save();
        }
        return;
    }
    if (state->has_connection_settings() && state->connection_settings().has_mesh_mode() &&
        state->connection_settings().mesh_mode() != ov::cache::INVALID_MESH_MODE)
        mode_ = state->connection_settings().mesh_mode();
    else
        mode_ = ov::cache::REGULAR;
}
void ov_mesh_manager_t::set_mesh_config(int, const std::string&) {}
void ov_mesh_manager_t::on_updates_received() {}
