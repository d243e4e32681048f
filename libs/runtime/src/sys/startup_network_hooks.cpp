// Placeholders for the network library's and the agent protocol's share of
// the runtime start-up.  They do nothing until the network library provides
// these entry points; it then takes them over and this file goes away.
#include "runtime/sys/startup_hooks.hpp"

// The resolver's set-up is weak here: a program that links the resolver
// gets the network library's definition.
namespace dns {
__attribute__((weak)) void library_init() {}
}  // namespace dns

namespace network::tls {
void openssl_version(std::string& out) { out.clear(); }
void ssl_ctx_exdata_index(int& out) { out = -1; }
namespace utils {
void init_bio_methods() {}
}  // namespace utils
}  // namespace network::tls

namespace network::proto::a2s {
void rights_table() {}
}  // namespace network::proto::a2s

namespace network::proto::sftp {
void packet_type_name() {}
}  // namespace network::proto::sftp
