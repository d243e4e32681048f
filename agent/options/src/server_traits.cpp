// Lookups in a server's table of configuration codes.
#include <ov/options/server_traits_iface.hpp>

namespace ov::conf {

// The first row with the code wins; without a match, app is left untouched.
bool find_app(const code_table_t& table, unsigned code, zl::Application& app)
{
    for (const auto& [c, a] : table)
        if (c == code) {
            app = a;
            return true;
        }
    return false;
}

// When several codes share an application, the earliest row's code is returned.
bool find_code(const code_table_t& table, zl::Application app, unsigned& code)
{
    for (const auto& [c, a] : table)
        if (a == app) {
            code = c;
            return true;
        }
    return false;
}

} // namespace ov::conf
