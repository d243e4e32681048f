#pragma once
// Helpers with which command handlers split and check their parameters. Every parameter failure
// raises text_protocol_error, which ends the connection as a protocol violation.

#include <runtime/text/lstr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace network::proto {

// The parameters of a command: leading and trailing blanks dropped, cut at blanks (a run of blanks
// is one separator), each unquoted (a malformed one raises quoted_format_exception). With
// check_utf8 every byte that does not start a well-formed UTF-8 sequence becomes U+FFFD. An empty
// text gives no parameters; "%Z" gives one empty parameter.
std::vector<std::string> split_params(runtime::lstr_t params, bool check_utf8);
// Cut at each blank, nothing unquoted: two blanks in a row give an empty word.
std::vector<std::string> split_words(runtime::lstr_t params);

// With range set: at least a parameters, and at most b unless b is 0. Without: exactly a or b.
void check_param_count(const char* command, const std::vector<std::string>& params, std::uint32_t a, std::uint32_t b,
                       bool range);

enum class param_count_op : unsigned { exactly = 0, at_least = 1, either = 2, at_most = 3 };
// Operation 0: exactly n; 1: at least n; 2: n or m; 3: at most n. Any other operation raises too.
void check_param_count_op(std::size_t n, std::size_t received, const char* command, unsigned operation, std::size_t m);
inline void check_param_count_op(std::size_t n, std::size_t received, const char* command, param_count_op op,
                                 std::size_t m = 0)
{
    check_param_count_op(n, received, command, static_cast<unsigned>(op), m);
}

// unknown command "KEYWORD"
std::string unknown_command_text(runtime::lstr_t keyword);

// A reader of blank-separated quoted tokens: the text and the read position.
struct token_cursor_t {
    std::string text;
    std::size_t position = 0;

    bool at_end() const noexcept { return position >= text.size(); }
};

// The next token, unquoted: the bytes up to the next blank (consumed) or the end. Raises
// parse_exception "EOS before string detected" at the end and "empty quotted string" for an empty
// token; a malformed token raises quoted_format_exception.
void read_token(token_cursor_t& cursor, std::string& out);
// The next token as an unsigned 64-bit number (0x hexadecimal, leading 0 octal, else decimal);
// parse_exception "unable to convert \"%s\" to number" with the number error as its cause.
std::uint64_t read_number(token_cursor_t& cursor);
// Appends the text in protocol quoting (no separator).
void write_token(std::string& out, runtime::lstr_t text);
// Appends the decimal digits.
void write_number(std::string& out, std::uint64_t value);

} // namespace network::proto
