#include <network/proto/a2s/rights_table.hpp>

#include <runtime/sys/startup_hooks.hpp>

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

// The protocol library's start-up anchor: named by the library's link options, it brings this
// object, and with it the real rights_table hook, into every program that links the library (the
// runtime's weak placeholder serves programs without it).
extern "C" {
extern void (*const network_proto_startup_anchor)();
__attribute__((used)) void (*const network_proto_startup_anchor)() = &network::proto::a2s::rights_table;
}
