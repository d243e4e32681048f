/*
 * Supplies the default behaviour of commands, builds command lines and reports a command's outcome
 * to its callback. A line is opened with its keyword, takes its parameters in the order they are
 * to appear, a separator before each, and is closed by finish(), which yields the request to send.
 * The completion object reports from its destructor, so the moment of the report is decided by
 * whoever holds it last.
 */
#include <network/proto/a2s/async_cmd.hpp>
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/completion.hpp>
#include <network/proto/cmd/body_writer.hpp>

#include <runtime/time/time.hpp>

#include <charconv>
#include <exception>

namespace network::proto::a2s {

async_cmd::~async_cmd() = default;

void async_cmd::prepare(client&) {}

const char* async_cmd::awaited_reply() const { return ""; }

// An empty word means that no server capability holds the command back; client::send looks a word
// up only when it is not empty.
const char* async_cmd::suppressed_by() const { return ""; }

bool async_cmd::restarts_idle_timer() const { return false; }

unsigned async_cmd::channel() const { return 0; }

// With true, client::send goes on to hand the command to the machine; an override that returns
// false gets it marked accepted with nothing sent.
bool async_cmd::applies(client&) { return true; }

std::string async_cmd::state_key() const { return {}; }

std::size_t async_cmd::held_bytes() const { return line_allowance; }

std::shared_ptr<body_writer_iface> async_cmd::download_target() const { return {}; }

simple_async_cmd::simple_async_cmd(std::string keyword, std::string parameter)
    : keyword_(std::move(keyword)), parameter_(std::move(parameter))
{
}

simple_async_cmd::~simple_async_cmd() = default;

request_queue simple_async_cmd::build_cmd()
{
    // The parameter goes in through raw(), so it must already be in the form the server expects,
    // quotes included.
    command_line_t line(keyword_, false, command_line_t::text_room(parameter_));
    line.raw(parameter_);
    return line.finish();
}

bool simple_async_cmd::want_reply() const { return false; }

std::size_t simple_async_cmd::held_bytes() const { return line_allowance + keyword_.size() + parameter_.size(); }

command_line_t::command_line_t(runtime::lstr_t keyword, bool has_body, std::size_t room) : builder_(keyword, has_body)
{
    builder_.reserve(room);
}

void command_line_t::quoted(runtime::lstr_t text)
{
    builder_.append_separator();
    builder_.append_param(text, true);
}

void command_line_t::raw(runtime::lstr_t text)
{
    builder_.append_separator();
    builder_.append_param(text, false);
}

void command_line_t::u64(std::uint64_t value)
{
    // Twenty characters hold the largest value, 18446744073709551615, so to_chars cannot run out
    // of room and its error code needs no check.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    builder_.append_separator();
    builder_.append_raw(digits, static_cast<std::size_t>(end - digits));
}

void command_line_t::i64(std::int64_t value)
{
    // The longest value, -9223372036854775808, takes exactly 20 characters with its sign.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    builder_.append_separator();
    builder_.append_raw(digits, static_cast<std::size_t>(end - digits));
}

void command_line_t::time_text(runtime::timestamp_t time)
{
    const std::string text = runtime::compact_time_string(time.ticks());
    quoted(text);
}

void command_line_t::time_number(runtime::timestamp_t time) { u64(time_as_number(time)); }

std::uint64_t command_line_t::time_as_number(runtime::timestamp_t time)
{
    // The last 13 digits are month to millisecond; whatever stands before them is the year.
    const std::string text = runtime::compact_time_string(time.ticks());
    // Separators are skipped and the digits folded from the left: "12-3" goes through 1 and 12 to
    // 123. A four-digit year makes 17 digits, which fits 64 bits.
    std::uint64_t number = 0;
    for (const char c : text)
        if (c >= '0' && c <= '9')
            number = number * 10 + static_cast<unsigned>(c - '0');
    return number;
}

// Only the address of the flag is kept, so the flag must outlive this object; its value is read at
// destruction, and a change made until then counts.
completion_t::completion_t(const bool& accepted, completion_callback_t callback, const char* name)
    : accepted_(&accepted), callback_(std::move(callback)), name_(name)
{
}

completion_t::~completion_t()
{
    if (!callback_)
        return;
    namespace logging = runtime::logging;
    try {
        // An exception leaving a destructor would end the process, so whatever the callback raises
        // is caught and logged here.
        callback_(*accepted_);
    } catch (const std::exception& error) {
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::error))
            logging::print(key, "%s: completion callback failed because of %s", name_, error.what());
    } catch (...) {
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::error))
            logging::print(key, "%s: completion callback failed because of %s", name_, "general error");
    }
    try {
        callback_ = nullptr;
    } catch (...) {
    }
}

} // namespace network::proto::a2s
