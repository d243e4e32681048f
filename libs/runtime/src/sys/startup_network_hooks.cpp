// Placeholders for the network library's and the agent protocol's share of
// the runtime start-up (runtime/sys/startup_hooks.hpp), and how the real ones
// take their place.
//
// To take a hook over, define it in your area of the network library with the
// declaration of startup_hooks.hpp, e.g. `void dns::library_init() { ... }` in
// libs/network/dns/src/.  Nothing else is needed, for these reasons:
//   - the runtime's start-up (startup.cpp) references every hook weakly, so it
//     never pulls this file in; a program without the network library has no
//     hook at all and its start-up skips them;
//   - every program that links `network` links the library's anchor object
//     (libs/network/startup/src/startup_hooks.cpp: its symbol is a link option
//     of the library), which references every hook; the linker then pulls each
//     area's object that defines one out of the network archive, whatever the
//     order of the archives on the link line;
//   - only a hook that no area defines yet is still undefined after that, and
//     is taken from here: these weak no-ops (the runtime archive always comes
//     after the network archive, which depends on it);
//   - the agent protocol is an archive of its own over the network library
//     (`network_proto`): its hooks are pulled by its own anchor,
//     network_proto_startup_anchor (libs/network/proto/a2s/src/rights_table.cpp,
//     a link option of that library); a program on `network` alone keeps
//     their placeholders.
// A new hook gets its declaration in startup_hooks.hpp, a weak declaration and
// a call in startup.cpp, a placeholder here and an entry in the anchor's table.
// This file goes away once every hook is defined in the network library.
#include "runtime/sys/startup_hooks.hpp"

#define RUNTIME_PLACEHOLDER __attribute__((weak))

namespace dns {
RUNTIME_PLACEHOLDER void library_init() {}
} // namespace dns

namespace network::impl {
RUNTIME_PLACEHOLDER void request_pools_setup() {}
} // namespace network::impl

namespace network::tls {
RUNTIME_PLACEHOLDER void openssl_version(std::string& out) { out.clear(); }
RUNTIME_PLACEHOLDER void ssl_ctx_exdata_index(int& out) { out = -1; }
namespace utils {
RUNTIME_PLACEHOLDER void init_bio_methods() {}
} // namespace utils
} // namespace network::tls

namespace network::proto::a2s {
RUNTIME_PLACEHOLDER void rights_table() {}
} // namespace network::proto::a2s

namespace network::proto::sftp {
RUNTIME_PLACEHOLDER void packet_type_name() {}
} // namespace network::proto::sftp
