#pragma once
// The channel options of a server connection, compression and encryption, and the decision of
// each against what the server offers. The decisions log into "TextProtocol".

#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <string>

namespace network::proto::c2s {

// The local setting of one channel option (connection_settings_t::my_compress_trafic and
// my_crypt_trafic). co_error stands for a text that does not parse.
enum channel_option_t : std::int32_t { co_no = 0, co_mandatory = 1, co_possible = 2, co_error = 3 };

// "yes" 1, "no" 0, "possible" 2, compared without regard to case; any other text co_error.
channel_option_t channel_option_from_text(runtime::lstr_t text) noexcept;
// "No", "Yes", "Possible", "Error"; "Unknown" for any other value.
const char* channel_option_name(std::int32_t value) noexcept;

// The decision of one option: `use` gets the outcome; false when the setting is mandatory and the
// server does not offer it (an ERROR line names the connection). A setting outside 0..2 raises
// BUG_exception "invalid my_compress_trafic #%d" (or my_crypt_trafic).
bool negotiate_compression(bool remote_offers, std::int32_t local, bool& use, const std::string& connection_name);
bool negotiate_encryption(bool remote_offers, std::int32_t local, bool& use, const std::string& connection_name);

} // namespace network::proto::c2s
