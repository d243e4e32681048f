// Lists every server command keyword the agent's protocol stack handles, one line per keyword:
// "<layer> <keyword>", from the tables the handlers register themselves in before main. A layer
// with a handler for the keywords it does not know adds "<layer> *". The abuse harness takes its
// server inputs from this list.
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/session_layer.hpp>
#include <network/proto/c2s/client.hpp>

#include <cstdio>
#include <string_view>

namespace {

template <typename Layer> void list(std::string_view layer)
{
    for (const auto& entry : Layer::get_handler_ctors()) {
        const std::string_view keyword = entry.first.view();
        std::printf("%.*s %.*s\n", static_cast<int>(layer.size()), layer.data(), static_cast<int>(keyword.size()),
                    keyword.data());
    }
    if (Layer::unknown_handler_ctor() != nullptr)
        std::printf("%.*s *\n", static_cast<int>(layer.size()), layer.data());
}

} // namespace

int main()
{
    // Each layer's maker links the layer, and with it its keyword table.
    auto* volatile base = &network::proto::c2s::client_t::make;
    auto* volatile session = &network::proto::a2s::session_layer::make;
    auto* volatile application = &network::proto::a2s::client::make;
    if (base == nullptr || session == nullptr || application == nullptr)
        return 1;
    list<network::proto::c2s::client_t>("base");
    list<network::proto::a2s::session_layer>("session");
    list<network::proto::a2s::client>("application");
    return 0;
}
