// Helpers on raw descriptors and small conversions: socket kind texts,
// shutdown and close, keep-alive, no-delay, linger, listening state, escaped
// bytes, option failure reports, and IPv6 addresses as big numbers.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "runtime/crypto/big.hpp"

namespace network::utils {

// Logs a failed option change at WARNING ("label: unable to action because
// of error"), a successful one at DEBUG3, in "Socket".
void report_socket_option(const std::string& label, const char* action, const boost::system::error_code& code);

// Stores the socket type and appends "TCP ", "UDP6 ", "UNIX/ST " ...; false
// when the descriptor cannot be queried.
bool socket_kind_text(int fd, int* type, std::string* text);

// Shutdown of both directions and close, each retried on EINTR; close's result.
int shutdown_and_close(int fd);
bool set_keepalive(int fd, bool on, unsigned idle_seconds);
bool set_no_delay_fd(int fd, bool on);
bool set_linger_fd(int fd, bool on, int seconds);
// Only for stream sockets (type 1): whether the socket listens.
bool is_listening(int fd, int type);

// Bytes outside 33..126 as "%XX".
void percent_escape(std::string& out, std::string_view bytes);

} // namespace network::utils

namespace network::ip {

// The 16 bytes as one number, first byte most significant, and back.
runtime::security::bignum_t v6_to_bignum(const struct in6_addr& address);
struct in6_addr bignum_to_v6(const runtime::security::bignum_t& number);
// An IPv6 text (brackets and "%scope" allowed) as a number; false when empty
// or not an address.
bool parse_v6_bignum(const std::string& text, runtime::security::bignum_t& number, std::uint32_t& scope);

} // namespace network::ip
