#pragma once
// The argument text of the APPCONTROL command's generate order: Flags, FileMasks, UseHashes and a
// text, four parameters.

#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace network::proto::cfg {

struct appcontrol_args_t {
    std::uint32_t flags = 0;
    std::uint32_t file_masks = 0;
    // Bits 0, 1 and 2 of UseHashes.
    bool use_hash_0 = false;
    bool use_hash_1 = false;
    bool use_hash_2 = false;
    std::string text;

    bool operator==(const appcontrol_args_t&) const = default;
};

namespace appcontrol_args {
// Exactly four parameters, the first three unsigned 32-bit numbers (0x hexadecimal, leading 0
// octal, else decimal). Raises text_protocol_error: the count error naming "APPCONTROL:Arguments",
// or "invalid %s in command %s" naming the parameter and "APPCONTROL", with the number error as
// its cause.
void parse(appcontrol_args_t& out, const std::vector<std::string>& params);
// split_params (with the UTF-8 repair), then parse.
void parse_text(appcontrol_args_t& out, runtime::lstr_t params);
// Flags, FileMasks, the three booleans as one number, and the text in protocol quoting.
std::string format(const appcontrol_args_t& args);
} // namespace appcontrol_args

} // namespace network::proto::cfg
