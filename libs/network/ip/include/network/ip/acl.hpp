// The IP access list of a discovery responder.  Only its default state is
// made here: not in force, deny priority, four empty network lists.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace network::ip {

struct acl_t {
    struct v4_network {
        std::uint32_t address = 0;
        std::uint8_t prefix_length = 0;
    };
    struct v6_network {
        std::array<std::uint8_t, 16> address{};
        std::uint32_t prefix_length = 0;
    };

    std::uint8_t in_force = 0;
    std::uint8_t deny_priority = 1;
    std::vector<v4_network> allowed_v4;
    std::vector<v4_network> denied_v4;
    std::vector<v6_network> allowed_v6;
    std::vector<v6_network> denied_v6;
};

} // namespace network::ip
