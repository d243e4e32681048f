// System information: the server's SYSINFO order (start or stop a collection) and the SYSINFORC
// steps the agent reports back.
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/commands_sysinfo.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>

#include <type_traits>

namespace network::proto::a2s {

namespace commands {

namespace {
// These overloads of room_of and write come in pairs, one pair for each type a step can carry:
// text is quoted, a number is written bare. A new value type needs both. They have to stand above
// the templates, because for a plain integer the lookup finds only what is declared before the
// template.
std::size_t room_of(const std::string& text) { return command_line_t::text_room(text); }
std::size_t room_of(std::int32_t) { return command_line_t::number_room; }
void write(command_line_t& line, const std::string& text) { line.quoted(text); }
void write(command_line_t& line, std::int32_t number) { line.i32(number); }
} // namespace

template <typename Status, typename... Values>
sysinfo_t<Status, Values...>::sysinfo_t(Status status, Values... values)
    : status_(status), values_(std::move(values)...)
{
}

template <typename Status, typename... Values> sysinfo_t<Status, Values...>::~sysinfo_t() = default;

// Goes through the values twice: first to add up the room, which the line needs at construction,
// then to write them. The comma folds run from left to right, so the parameters keep the order of
// the template arguments. A progress step for report "r1" at 40 writes PROGRESS and r1 quoted,
// then 40.
template <typename Status, typename... Values> request_queue sysinfo_t<Status, Values...>::build_cmd()
{
    std::size_t room = command_line_t::text_room(status_);
    std::apply([&](const auto&... value) { ((room += room_of(value)), ...); }, values_);
    command_line_t line("SYSINFORC", false, room);
    line.quoted(status_);
    std::apply([&](const auto&... value) { (write(line, value), ...); }, values_);
    return line.finish();
}

template <typename Status, typename... Values> bool sysinfo_t<Status, Values...>::want_reply() const { return true; }

template <typename Status, typename... Values> const char* sysinfo_t<Status, Values...>::awaited_reply() const
{
    return "ACCEPTED";
}

template <typename Status, typename... Values> bool sysinfo_t<Status, Values...>::applies(client& owner)
{
    return owner.version_at_least(3, 62);
}

// The key is chosen by the value types, not by the status text, so only the form with a string and
// a number has one. Report "r1" gives "SYSINFORC PROGRESS r1" whatever the percentage, which means
// successive progress steps of one report share a key. The other forms return an empty string.
template <typename Status, typename... Values> std::string sysinfo_t<Status, Values...>::state_key() const
{
    if constexpr (std::is_same_v<std::tuple<Values...>, std::tuple<std::string, std::int32_t>>)
        return "SYSINFORC PROGRESS " + std::get<0>(values_);
    else
        return {};
}

// The member bodies are defined in this source file, so other translation units can link only
// against the combinations instantiated here. A new combination used from outside needs its own
// line.
template class sysinfo_t<runtime::lstr_t, std::string>;
template class sysinfo_t<runtime::lstr_t, std::string, std::string>;
template class sysinfo_t<runtime::lstr_t, std::string, std::int32_t>;

namespace sysinfo_status {

// The status is a string literal, which lives as long as the program, so the command may safely
// outlast this call. The same holds for the other factories below.
std::shared_ptr<async_cmd> start(const std::string& report)
{
    return std::shared_ptr<async_cmd>(new sysinfo_t<runtime::lstr_t, std::string>("START", report));
}

std::shared_ptr<async_cmd> stop(const std::string& report)
{
    return std::shared_ptr<async_cmd>(new sysinfo_t<runtime::lstr_t, std::string>("STOP", report));
}

std::shared_ptr<async_cmd> ok(const std::string& report, const std::string& sha256)
{
    return std::shared_ptr<async_cmd>(new sysinfo_t<runtime::lstr_t, std::string, std::string>("OK", report, sha256));
}

// Has the same value types as the OK step, so both use one instantiation; only the status word
// tells the server whether the second text is a digest or a reason.
std::shared_ptr<async_cmd> fail(const std::string& report, const std::string& reason)
{
    return std::shared_ptr<async_cmd>(new sysinfo_t<runtime::lstr_t, std::string, std::string>("FAIL", report, reason));
}

// The percentage is passed on as given, with no clamp to 0..100. This is the only factory whose
// command has a non-empty state key.
std::shared_ptr<async_cmd> progress(const std::string& report, int percent)
{
    return std::shared_ptr<async_cmd>(
        new sysinfo_t<runtime::lstr_t, std::string, std::int32_t>("PROGRESS", report, percent));
}

} // namespace sysinfo_status

} // namespace commands

namespace cmds {

// SYSINFO START | STOP: starts or stops a collection through the client's hooks. In privacy mode
// the order is only logged, its parameters unchecked.
class cmd_sysinfo_t : public cmd::handler::base<cmd_sysinfo_t, client, false> {
public:
    static constexpr std::string_view name = "SYSINFO";
    using base::base;

    bool has_body() const override { return false; }
    void execute() override
    {
        namespace logging = runtime::logging;
        const auto params = split_params(parameters_, true);
        client& owner = layer();
        // Privacy mode is tested before the parameter count, so even a malformed order ends here
        // with a warning and raises no protocol error.
        if (owner.privacy_mode) {
            if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::warning))
                logging::print(key, "%s: Ignore unexpected %s due to privacy reasons", owner.connection_name().c_str(),
                               "SYSINFO");
            return;
        }
        // The limits 1 and 1 ask for exactly one parameter. The call to front() below depends on
        // this check, since an empty list has no first element.
        check_param_count(name.data(), params.size(), 1, 1, true);
        const std::string_view word = params.front();
        const auto hooks = owner.hooks();
        // The comparison is exact and case-sensitive: "start" falls through to the protocol error.
        if (word == "START") {
            // An unset hook is not an error: the order is accepted and nothing happens. STOP is
            // treated the same way.
            if (hooks->on_sysinfo_start)
                hooks->on_sysinfo_start();
        } else if (word == "STOP") {
            if (hooks->on_sysinfo_stop)
                hooks->on_sysinfo_stop();
        } else {
            ::network::proto::exceptions_namespace::raise_text_protocol_error(
                "unexpected SYSINFO command \"%.*s\"", static_cast<int>(word.size()), word.data());
        }
    }
};

// The empty body is enough: a reference to this function from elsewhere makes the linker take this
// object file out of a static library, along with the handler class above.
void link_sysinfo_handler() noexcept {}

} // namespace cmds

} // namespace network::proto::a2s
