// The per-user, profile and application-control orders. Each is parsed into a value and handed to
// a hook of the client; while its hook is empty the command is accepted and dropped unparsed.
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/cfg/appcontrol_args.hpp>
#include <network/proto/cmd/handler.hpp>
#include <network/proto/cmd/params.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/text/lstr.hpp>
#include <runtime/text/numbers.hpp>

#include <string>
#include <string_view>
#include <typeinfo>

namespace network::proto::a2s::cmds {

namespace {
namespace proto_errors = network::proto::exceptions_namespace;

// True for "12", false for "-1", "1a" and the empty text. An empty parameter inside a list is
// therefore a text and never a component number.
bool all_digits(std::string_view text) noexcept
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// PERUSERCFGCHANGED and PROFILECFGCHANGED: <component> <text>.
template <typename Cmd, std::function<void(std::uint32_t, const std::string&)> client_hooks_t::*hook>
class cfg_changed_cmd : public cmd::handler::base<Cmd, client> {
public:
    using cmd::handler::base<Cmd, client>::base;
    void execute() override
    {
        // The reference taken below points into the object behind hooks, so hooks has to stay in
        // scope until the call is done.
        const auto hooks = this->layer().hooks();
        const auto& call = (*hooks).*hook;
        if (!call)
            return;
        const auto params = split_params(this->parameters_, true);
        // Exactly two parameters are required, which params[0] and params[1] below rely on.
        check_param_count_op(2, params.size(), Cmd::name.data(), param_count_op::exactly);
        std::uint32_t component = 0;
        // A number that cannot be read becomes a protocol error that carries the original
        // exception as its cause, so the hook is never called with a guessed component.
        try {
            component = static_cast<std::uint32_t>(runtime::parse_number(params[0], 0, typeid(std::uint32_t)));
        } catch (const ::exceptions::impl::exception::shell& e) {
            proto_errors::raise_text_protocol_error_because(e, "unable to decode component number because of %s",
                                                            e.what());
        }
        call(component, std::string(params[1]));
    }
};
} // namespace

// PERUSERCFGLIST [<component> <text>...]...: a parameter of decimal digits alone starts the list of
// a component, the others are its texts; no parameters (or an empty first one) is the empty list.
class cmd_perusercfglist : public cmd::handler::base<cmd_perusercfglist, client> {
public:
    static constexpr std::string_view name = "PERUSERCFGLIST";
    using base::base;
    void execute() override
    {
        const auto hooks = layer().hooks();
        if (!hooks->on_perusercfglist)
            return;
        const auto params = split_params(parameters_, true);
        component_list_t list;
        // The empty list is a valid order and is reported to the hook, as opposed to an empty
        // hook, where nothing is called.
        if (params.empty() || params[0].empty()) {
            hooks->on_perusercfglist(list);
            return;
        }
        // A single parameter can never form a list: a lone number has no texts and a lone text has
        // no component.
        if (params.size() == 1)
            proto_errors::raise_text_protocol_error(
                "invalid \"%s\" command because of invalid parameters number (found #%u)", name.data(), 1u);
        // For example, "1 a b 2 c" gives component 1 with a and b, then component 2 with c. Each
        // number opens a new entry, even if the same number came before, and a text made of digits
        // alone cannot be told from a component.
        for (const std::string_view param : params) {
            if (all_digits(param)) {
                list.emplace_back(static_cast<std::uint32_t>(runtime::parse_number(param, 10, typeid(std::uint64_t))),
                                  std::vector<std::string>());
            } else if (list.empty()) {
                proto_errors::raise_text_protocol_error(
                    "invalid \"%s\" command because of list must start with component number", name.data());
            } else {
                // The text is copied into a string of its own, as param is only a view.
                list.back().second.emplace_back(param);
            }
        }
        // At least one entry exists here, because the first parameter either opened one or raised.
        // Only the last entry is tested: "1 2 c" passes and gives component 1 without texts, while
        // "1 a 2" is refused.
        if (list.back().second.empty())
            proto_errors::raise_text_protocol_error("invalid \"%s\" command because of last list is empty",
                                                    name.data());
        hooks->on_perusercfglist(list);
    }
};

// Supplies just the command name and the hook; parsing, checks and the call are in
// cfg_changed_cmd, which reads the name through its template argument.
class cmd_perusercfgchanged : public cfg_changed_cmd<cmd_perusercfgchanged, &client_hooks_t::on_perusercfgchanged> {
public:
    static constexpr std::string_view name = "PERUSERCFGCHANGED";
    using cfg_changed_cmd::cfg_changed_cmd;
};

class cmd_profilecfgchanged : public cfg_changed_cmd<cmd_profilecfgchanged, &client_hooks_t::on_profilecfgchanged> {
public:
    static constexpr std::string_view name = "PROFILECFGCHANGED";
    using cfg_changed_cmd::cfg_changed_cmd;
};

// APPCONTROL GENERATE <identifier> <flags> <file masks> <hash use> <text>, or APPCONTROL FORGET
// <identifier> (further parameters not read); the operation in any letter case.
class cmd_appcontrol : public cmd::handler::base<cmd_appcontrol, client> {
public:
    static constexpr std::string_view name = "APPCONTROL";
    using base::base;
    void execute() override
    {
        const auto hooks = layer().hooks();
        if (!hooks->on_appcontrol)
            return;
        const auto params = split_params(parameters_, true);
        // The operation and the identifier are needed by both forms, so two parameters are the
        // least; what follows them is left to the parser of GENERATE.
        check_param_count_op(2, params.size(), name.data(), param_count_op::at_least);
        // Filled by GENERATE only. FORGET hands it to the hook as constructed, so the hook must go
        // by the operation number before reading it.
        cfg::appcontrol_args_t args;
        if (runtime::lstr_t(params[0]).iequals("GENERATE")) {
            // Starts at the third parameter, the flags, since the first two are the operation and
            // the identifier.
            cfg::appcontrol_args::parse(args, params.strings(2));
            // The hook's first argument tells the operations apart: 0 for GENERATE, 1 for FORGET.
            hooks->on_appcontrol(0, std::string(params[1]), args);
        } else if (runtime::lstr_t(params[0]).iequals("FORGET")) {
            hooks->on_appcontrol(1, std::string(params[1]), args);
        } else {
            // The parameter is a view without a guaranteed terminating zero, so its length is
            // passed along with the pointer.
            proto_errors::raise_text_protocol_error("invalid \"%s\" command \"%.*s\"", name.data(),
                                                    static_cast<int>(params[0].size()), params[0].data());
        }
    }
};

// Empty like its counterpart for the update handlers: referring to it brings this object file into
// the program when the library is linked statically.
void link_user_config_handlers() noexcept {}

} // namespace network::proto::a2s::cmds
