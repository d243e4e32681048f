#pragma once
// Sizes (bytes), durations (milliseconds) and SNMP security settings.

#include <framework/lex/lex.hpp>

#include <snmp_security.pb.h>

#include <cstdint>

// Sizes: parts with the units G, M, K and B in this order; printed in the largest exact unit.
// A size beyond 64 bits is refused with EC_INVALID_OPTION_VALUE.
std::uint64_t sx_parse_size(const std::string& text);
std::string sx_print_size(std::uint64_t bytes);

// Durations: parts with the units w, d, h, m and s in this order, seconds with up to three
// decimals. A duration beyond 64 bits is refused with EC_INVALID_OPTION_VALUE. The optional
// form writes zero as "None" and refuses any other way of writing zero.
std::uint64_t sx_parse_duration(const std::string& text);
std::uint64_t sx_parse_optional_duration(const std::string& text);
std::string sx_print_duration(std::uint64_t ms);
std::string sx_print_optional_duration(std::uint64_t ms);

template <> void sx_lex_cast<zl::SnmpAuthProtocol>(zl::SnmpAuthProtocol* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::SnmpPrivProtocol>(zl::SnmpPrivProtocol* value, const sx_lex_items_t& items);

// The whole setting, pass phrase included: for the configuration daemon and configuration files.
sx_lex_items_t sx_lex_print(const zl::SnmpAuthProtocol& value);
sx_lex_items_t sx_lex_print(const zl::SnmpPrivProtocol& value);
// The same with the pass phrase replaced by "***": for log lines.
sx_lex_items_t sx_lex_print_masked(const zl::SnmpAuthProtocol& value);
sx_lex_items_t sx_lex_print_masked(const zl::SnmpPrivProtocol& value);
