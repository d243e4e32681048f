#pragma once
// The records of the three inventory categories (hardware "hw", software "sw", updates "kb") and
// the order their sets keep. Two records equal in the fields of the order are one record: the set
// keeps the one inserted first.

#include <cstdint>
#include <string>

namespace network::proto::a2s {

// Category numbers on the wire; -1 names all of them in requests and passes.
enum env_category : std::int32_t {
    env_all = -1,
    env_hardware = 0,
    env_software = 1,
    env_updates = 2,
};

// "hw", "sw" or "kb"; empty for any other number.
const char* env_category_name(std::int32_t category) noexcept;

// Hardware type codes.
enum hw_type : std::uint32_t {
    hw_motherboard = 0,
    hw_cpu = 1,
    hw_nic = 2,
    hw_disk = 3,
    hw_optical = 4,
    hw_video = 5,
    hw_monitor = 6,
    hw_printer = 7,
};

// The type's name in debug lines ("motherboard", "cpu", "NIC", ...; "unknovn" for other codes).
const char* hw_type_name(std::uint32_t type) noexcept;

// One piece of hardware. Per kind:
//   cpu          model name, vendor_id, physical id, cores (at least 1), clock in MHz
//   disk         device model, device vendor, disk number from 0, size in MiB, 0
//   motherboard  empty, empty, 0, memory total in MiB, 0
//   video        frame buffer name, empty, 0, width, height
//   NIC          interface name, device vendor, 0, link speed in Mb/s, 0
struct hw_record_t {
    std::string name;
    std::string vendor;
    std::uint32_t index = 0;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    std::uint32_t type = 0;
};

// By type, name (byte-wise), index, vendor; value1 and value2 take no part.
struct hw_order_t {
    bool operator()(const hw_record_t& a, const hw_record_t& b) const noexcept;
};

// One installed product; this system's collectors leave vendor empty and size 0.
struct sw_record_t {
    std::string name;
    std::string version;
    std::string vendor;
    std::uint64_t size = 0; // megabytes
};

// By name, version, vendor, size.
struct sw_order_t {
    bool operator()(const sw_record_t& a, const sw_record_t& b) const noexcept;
};

// One update identifier.
struct kb_record_t {
    std::string text;
};

struct kb_order_t {
    bool operator()(const kb_record_t& a, const kb_record_t& b) const noexcept { return a.text < b.text; }
};

} // namespace network::proto::a2s
