#pragma once
// The tables of the application codes that the connected server understands.

#include <ov/options/server_traits_iface.hpp>

#include <application.pb.h>

class ov_inventory_t;

class ov_server_traits_t final : public ov::conf::server_traits_iface {
public:
    ov_server_traits_t() = default;
    explicit ov_server_traits_t(::ov_inventory_t& agent) : agent_(&agent) {}

    // The application of a server component code in the configuration table; false when absent.
    bool listed_config_app_code(unsigned code, zl::Application& app) const override;
    // The server component code of an application in the configuration table; false when absent.
    bool config_app_code(zl::Application app, unsigned& code) const override;

    // The server's statistics code of an application; false when the connected server's table
    // does not list it. The mesh daemon's code is the mesh manager's.
    bool stat_app_code(zl::Application app, unsigned& code) const;

private:
    ::ov_inventory_t* agent_ = nullptr;
};
