// The geolocation sender's address filter and line.
#include <network/proto/a2s/geo_filter.hpp>

#include <network/proto/cmd/builder.hpp>

#include <netinet/in.h>

#include <algorithm>
#include <vector>

namespace network::proto::a2s {

// Takes the address in host byte order; zero and addresses inside a listed block are not global.
bool is_global_ipv4(std::uint32_t address) noexcept
{
    static constexpr struct {
        std::uint32_t base;
        unsigned bits;
    } blocks[] = {
        {0x0A000000u, 8}, {0xAC100000u, 12}, {0xC0A80000u, 16}, {0x64400000u, 10}, {0xA9FE0000u, 16},
        {0x7F000000u, 8}, {0xE0000000u, 3},  {0xC0000200u, 24}, {0xC6336400u, 24}, {0xCB007100u, 24},
    };
    if (address == 0)
        return false;
    for (const auto& b : blocks)
        if ((address >> (32 - b.bits)) == (b.base >> (32 - b.bits)))
            return false;
    return true;
}

std::string global_ipv4_payload(const utils::interface_list& interfaces)
{
    std::vector<std::string> texts;
    for (const auto& i : interfaces) {
        // The family check must come before the cast to sockaddr_in below.
        if (!i.up || i.loopback || i.address.family() != AF_INET)
            continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(i.address.data());
        // The socket address holds network byte order, so it is converted first.
        if (is_global_ipv4(ntohl(v4->sin_addr.s_addr)))
            texts.push_back(utils::address_text(i.address));
    }
    // Sorted as text, so the payload does not depend on the order of the interfaces. Without a
    // global address it is empty.
    std::sort(texts.begin(), texts.end());
    std::string payload;
    for (const auto& t : texts) {
        if (!payload.empty())
            payload.push_back(' ');
        payload += t;
    }
    return payload;
}

request_queue geolocation_line(const std::string& request_id, const std::string& payload, std::int32_t type)
{
    text_proto_cmd_builder_t builder("GEOLOCATION", false);
    builder.reserve(text_proto_cmd_builder_t::quoted_size(request_id) + text_proto_cmd_builder_t::quoted_size(payload) +
                    13);
    const std::string type_text = std::to_string(type);
    builder.append_separator();
    builder.append_raw(type_text.data(), type_text.size());
    builder.append_separator();
    builder.append_param(request_id, false);
    builder.append_separator();
    builder.append_param(payload, false);
    return builder.finish();
}

} // namespace network::proto::a2s
