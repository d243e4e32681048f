#pragma once
// The records the updater shares with the server connection: an offered or installed file, a
// product's line in the state report and the kinds of forced update.

#include <network/proto/a2s/update_offer.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ov::update {

// One file: as offered by the server (name as offered, size and MD5 as offered), as found on
// disk (base name, size, MD5 of the content) or as last installed (as stored in the cache). The
// protocol's record of an offered file, so that an offer passes to the updater unchanged; the MD5
// is 32 lower-case hexadecimal digits, compared byte by byte, so letter case matters.
using file_info_t = network::proto::a2s::file_state_t;

using file_list_t = std::vector<file_info_t>;

// One character per offered file, in offer order: '1' when a component needs the file.
using needed_flags_t = std::vector<char>;

// A product's line in the state report to the server.
struct product_status_t {
    std::string name;
    std::uint64_t revision = 0;
    // "S" when the product's last update did not fail, "F" when it failed.
    std::string state;
    std::uint64_t need_revision = 0;
    // Always false from the updater.
    bool flag = false;

    bool operator==(const product_status_t&) const = default;
};

// The kind of a forced update: which products get their revision reset.
enum class update_mode_t : unsigned {
    none = 0,        // FORCEUPDATE with another parameter: only the report
    failed = 1,      // FORCEUPDATE "F": products whose last update failed
    all = 2,         // FORCEUPDATE "A": every product
    virus_bases = 3, // WRONGBASES and the mesh manager: the product "10-zlvbases"
};

} // namespace ov::update
