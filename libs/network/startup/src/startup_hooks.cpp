// The network library's share of the runtime start-up.
//
// Every program that links the library links this object (the library's link
// options name network_startup_anchor), and the table below names every
// start-up hook, so the linker pulls each area's object that defines one.  A
// hook that no area defines yet resolves to the runtime's weak placeholder
// (libs/runtime/src/sys/startup_network_hooks.cpp tells the whole rule).
#include <string>

#include "runtime/sys/startup_hooks.hpp"

namespace network::impl {

// One entry per hook of runtime/sys/startup_hooks.hpp.
struct startup_hooks_t {
    void (*dns_library_init)();
    void (*request_pools_setup)();
    void (*openssl_version)(std::string&);
    void (*ssl_ctx_exdata_index)(int&);
    void (*init_bio_methods)();
    void (*rights_table)();
    void (*packet_type_name)();
};

} // namespace network::impl

extern "C" {
extern const network::impl::startup_hooks_t network_startup_anchor;
}

extern "C" __attribute__((used)) const network::impl::startup_hooks_t network_startup_anchor = {
    &dns::library_init,
    &network::impl::request_pools_setup,
    &network::tls::openssl_version,
    &network::tls::ssl_ctx_exdata_index,
    &network::tls::utils::init_bio_methods,
    &network::proto::a2s::rights_table,
    &network::proto::sftp::packet_type_name,
};
