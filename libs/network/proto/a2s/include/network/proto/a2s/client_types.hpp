#pragma once
// The argument types of the protocol client's signals and hooks.

#include <network/proto/a2s/rights.hpp>
#include <network/proto/a2s/update_offer.hpp>

#include <runtime/crypto/x509.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelvor32 {
// The kinds of scan a BREAKSCAN interrupts, as bits: 1 scans the server ordered, 2 scheduled
// server-driven scans.
using child_type_t = std::uint32_t;
} // namespace zelvor32

namespace network::proto::a2s {

// The server's types of messages and its component control actions, passed on unchanged.
enum alert_type_t : std::uint32_t {};
enum cmp_control_t : std::uint32_t {};

namespace rights {
// Right number to value (0 off, else on).
using rights_t = rights_map_t;
} // namespace rights

// Per component number, its list of texts (PERUSERCFGLIST).
using component_list_t = std::vector<std::pair<std::uint32_t, std::vector<std::string>>>;
// The attributes of a server message.
using message_attributes_t = std::map<std::string, std::string>;
// A certificate chain, the signed certificate first.
using certificate_chain_t = std::vector<std::shared_ptr<runtime::security::gost_certificate_t>>;

} // namespace network::proto::a2s
