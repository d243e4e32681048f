#include <network/proto/a2s/rights_table.hpp>

#include <array>
#include <mutex>

namespace network::proto::a2s {

namespace {

struct right_entry_t {
    std::uint32_t number;
    const char* name;
};

// The rights the agent knows by name. The protocol client fills it in.
constexpr std::array<right_entry_t, 0> entries{};

rights_names_t& table() noexcept
{
    static rights_names_t names;
    return names;
}

} // namespace

void rights_table()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto& entry : entries)
            table().emplace(entry.number, runtime::lstr_t(entry.name));
    });
}

const rights_names_t& rights_names() noexcept { return table(); }

} // namespace network::proto::a2s
