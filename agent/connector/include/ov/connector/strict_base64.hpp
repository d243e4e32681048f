#pragma once
// A strict reader of base64 text (RFC 4648, standard alphabet), for the logotype of the
// server's administrator messages. Unlike the runtime's reader it accepts nothing but the
// alphabet and the closing padding: no blanks, no line ends, no missing padding.

#include <string>
#include <string_view>

namespace ov::connector {

// Replaces out with the bytes of text. The length must be a multiple of four (the empty text
// gives no bytes); '=' may only end the last group, as its fourth character or as its third and
// fourth. Any other character, bytes from 0x80 included, fails. On failure returns false and
// out is empty.
bool decode_base64_strict(std::string_view text, std::string& out);

} // namespace ov::connector
