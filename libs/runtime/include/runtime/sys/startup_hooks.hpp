// Entry points of other libraries' start-up work that the runtime's start-up
// calls in its order.  The network library defines them; programs that do not
// link it get the runtime's weak placeholders that do nothing
// (src/sys/startup_network_hooks.cpp says how the two meet).
#pragma once

#include <string>

namespace dns {
// Initialises the resolver library once; undone at process exit.
void library_init();
} // namespace dns

namespace network::impl {
// Sets up the request storage pools (after the request switches were read)
// and arranges their teardown at exit.
void request_pools_setup();
} // namespace network::impl

namespace network::tls {
// The OpenSSL version text.
void openssl_version(std::string& out);
// Allocates the SSL_CTX ex-data index of the TLS contexts.
void ssl_ctx_exdata_index(int& out);
namespace utils {
// Creates the two BIO methods of the TLS code once.
void init_bio_methods();
} // namespace utils
} // namespace network::tls

namespace network::proto::a2s {
// Builds the table of station right names and numbers once.
void rights_table();
} // namespace network::proto::a2s

namespace network::proto::sftp {
// Builds the table of SFTP packet-type names once.
void packet_type_name();
} // namespace network::proto::sftp
