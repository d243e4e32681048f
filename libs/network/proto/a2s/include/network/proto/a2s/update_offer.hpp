#pragma once
// The server's update offers: the files of an offered product revision, the kinds of a forced
// update, and the decoding of the SNF_UPDATE body.
//
// An SNF_UPDATE body is the revision and a second number, then one line per offered file (size,
// MD5, name, separated by blanks); after that may follow ':', the section name "products-xml"
// (any letter case), ':', the products XML and two trailing fields, each after a ':'. The XML may
// hold ':' itself: the trailing fields are cut from the back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace network::proto::a2s {

// A file of an offered update: name, size and MD5 text as the server writes them.
struct file_state_t {
    std::string name;
    std::uint64_t size = 0;
    std::string md5;

    bool operator==(const file_state_t&) const = default;
};

// What a forced update covers.
enum class update_mode_t : std::uint32_t { none = 0, failed = 1, all = 2, virus_bases = 3 };

// One decoded offer.
struct snf_update_t {
    std::uint64_t revision = 0;
    std::int32_t second = 0;
    std::vector<file_state_t> files;
    std::string products_xml;
};

// Decodes an SNF_UPDATE body into out (its list is cleared and gets room for 128 files first).
// The numbers are decimal with an optional sign ('-' negates the revision and the sizes modulo
// 2^64); a token that is not such a number, a missing revision or second number (so also an
// empty body) and a last file that lacks its MD5 or name raise boost::bad_lexical_cast.
void decode_snf_update(std::string_view body, snf_update_t& out);

} // namespace network::proto::a2s
