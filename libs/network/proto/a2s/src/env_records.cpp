// Category names, hardware type names and the orders of the record sets.
#include <network/proto/a2s/env_records.hpp>

#include <tuple>

namespace network::proto::a2s {

// An unknown number gives an empty text, never null, because run_pass builds a std::string from
// the result.
const char* env_category_name(std::int32_t category) noexcept
{
    switch (category) {
    case env_hardware:
        return "hw";
    case env_software:
        return "sw";
    case env_updates:
        return "kb";
    default:
        return "";
    }
}

const char* hw_type_name(std::uint32_t type) noexcept
{
    static const char* const names[] = {"motherboard", "cpu", "NIC", "disk", "optical", "video", "monitor", "printer"};
    // The type is unsigned, so one comparison guards the table: 1 gives "cpu", 8 the fallback.
    return type < sizeof names / sizeof names[0] ? names[type] : "unknovn";
}

bool hw_order_t::operator()(const hw_record_t& a, const hw_record_t& b) const noexcept
{
    // value1 and value2 do not take part, so records differing only there are equivalent to an
    // ordered set.
    return std::tie(a.type, a.name, a.index, a.vendor) < std::tie(b.type, b.name, b.index, b.vendor);
}

bool sw_order_t::operator()(const sw_record_t& a, const sw_record_t& b) const noexcept
{
    return std::tie(a.name, a.version, a.vendor, a.size) < std::tie(b.name, b.version, b.vendor, b.size);
}

} // namespace network::proto::a2s
