#pragma once
// How the handlers of the server's commands take their parameter text: exactly as received,
// unquoted as one piece, or split and counted.

#include <network/proto/cmd/params.hpp>

#include <runtime/text/lstr.hpp>
#include <runtime/text/quote.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace network::proto::a2s::cmds {

// The parameter text as received, still quoted.
inline std::string raw_text(runtime::lstr_t params) { return std::string(params.data(), params.size()); }

// The whole parameter text unquoted as one piece: quoted and bare blanks alike become blanks, and
// nothing is split. A malformed quoting raises quoted_format_exception.
inline std::string unquoted_text(runtime::lstr_t params)
{
    std::string text;
    runtime::unquote(params, text);
    return text;
}

// The parameters split (each unquoted, invalid UTF-8 repaired) and counted: at least low and at
// most high (0: no maximum), with the count texts of check_param_count.
inline params_t split_counted(const char* keyword, runtime::lstr_t text, std::uint32_t low, std::uint32_t high)
{
    auto params = split_params(text, true);
    check_param_count(keyword, params.size(), low, high, true);
    return params;
}

} // namespace network::proto::a2s::cmds
