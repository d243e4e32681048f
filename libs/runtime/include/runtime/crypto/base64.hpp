// Base64 (RFC 4648, section 4) over OpenSSL's base64 filter BIO.
#pragma once

#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime::security::base64 {

// Creates the strbuf BIO method (once, at start-up); freed at exit.
void strbuf_bio();

// Appends the base64 text of the bytes (no line breaks, '=' padding).
void encode(const lstr_t& bytes, std::string& out);
// Appends the bytes of base64 text; blanks, tabs and line ends separate
// pieces that are decoded one by one.  Malformed text raises
// exceptions_namespace::base64_exception "invalid base64 data".
void decode(const lstr_t& text, std::string& out);

} // namespace runtime::security::base64
