#pragma once
// The table of station right numbers and their names. The server grants or withholds rights by
// number; the names serve only to print decoded rights legibly in trace lines.
//
// The table is built once at start-up (rights_table(), a hook of the runtime's start-up) before
// the event loop runs, and only read afterwards, so any thread may read it without a lock.

#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <map>

namespace network::proto::a2s {

// Right number to name (constant text).
using rights_names_t = std::map<std::uint32_t, runtime::lstr_t>;

// Builds the table once; later calls do nothing.
void rights_table();
// The table; empty until rights_table() ran.
const rights_names_t& rights_names() noexcept;

} // namespace network::proto::a2s
