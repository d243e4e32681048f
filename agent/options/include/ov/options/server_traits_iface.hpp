#pragma once
// What the converter needs of the connected server: its table of configuration codes, which
// names the application each server component code configures.

#include <application.pb.h>

#include <utility>
#include <vector>

namespace ov::conf {

class server_traits_iface {
public:
    virtual ~server_traits_iface() = default;

    // The application of a server component code in the configuration table; false when absent.
    virtual bool listed_config_app_code(unsigned code, zl::Application& app) const = 0;
    // The server component code of an application in the configuration table; false when absent.
    virtual bool config_app_code(zl::Application app, unsigned& code) const = 0;
};

// A server's table of configuration codes: pairs of code and application, first match wins.
using code_table_t = std::vector<std::pair<unsigned, zl::Application>>;
// The application of a code; false when the table lacks it.
bool find_app(const code_table_t& table, unsigned code, zl::Application& app);
// The code of an application; false when the table lacks it.
bool find_code(const code_table_t& table, zl::Application app, unsigned& code);

} // namespace ov::conf
