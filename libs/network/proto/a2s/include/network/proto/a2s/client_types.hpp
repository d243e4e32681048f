#pragma once
// The argument types of the protocol client's signals and hooks.

#include <network/proto/a2s/rights.hpp>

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

// A file of an offered update: name, size and MD5 text.
struct file_state_t {
    std::string name;
    std::uint64_t size = 0;
    std::string md5;
};

// What a forced update covers.
enum class update_mode_t : std::uint32_t { none = 0, failed = 1, all = 2, virus_bases = 3 };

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
