// Case mapping, code-point classes, the comparison family, sorting by
// collation and text boundaries over ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/text/unicode.hpp"

namespace unicode {
namespace local {

// Passed to map_case and map_first_case to select the direction, so one function serves both
// mappings.
enum class case_mapping_t { upper, lower };

// The mapping depends on the language: Turkish pairs 'i' with a dotted capital, English with 'I'.
u16string_t map_case(const u16string_t& text, case_mapping_t mapping, const char* locale_name);
u16string_t to_upper(const u16string_t& text);
u16string_t to_lower(const u16string_t& text);
std::string to_upper(text_view_t local_text);
std::string to_lower(text_view_t local_text);

u16string_t map_first_case(const u16string_t& text, case_mapping_t mapping, const char* locale_name);
u16string_t upper_first(const u16string_t& text);
u16string_t lower_first(const u16string_t& text);
std::string upper_first(text_view_t local_text);
std::string lower_first(text_view_t local_text);

// Takes a whole code point, not a UTF-16 unit; a surrogate pair has to be joined first, e.g. D83D
// DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
bool is_print(int32_t code_point);
bool is_cntrl(int32_t code_point);
bool is_upper(int32_t code_point);
bool is_lower(int32_t code_point);
bool is_space(int32_t code_point);

// The comparison family (the zero-terminated local form is in unicode.hpp).
int compare_nocase(const char16_t* a, const char16_t* b);
int compare_nocase(const char* a, const char* b, std::size_t n);
int compare_nocase(const char16_t* a, const char16_t* b, std::size_t n);
// The views carry their lengths, so the texts need no terminating zero; a u16string_t converts
// implicitly.
int compare_nocase(u16_view_t a, u16_view_t b, const char* locale_name);
int compare_nocase(u16_view_t a, u16_view_t b);
int compare_case(u16_view_t a, u16_view_t b, const char* locale_name);
int compare_case(u16_view_t a, u16_view_t b);

// Reorders the caller's vector in place, so indexes held into it may name other texts afterwards.
void sort(std::vector<u16string_t>& texts, bool ignore_case, const char* locale_name);

// Text boundaries.
const char16_t* advance_graphemes(const char16_t* begin, const char16_t* end, std::size_t& count);
// One grapheme can span several code points: 'e' followed by U+0301 is 3 UTF-8 bytes.
std::size_t utf8_grapheme_cut(text_view_t utf8_text, std::size_t limit);
int32_t line_break_before(u16_view_t text, int32_t index);
int32_t word_break_before(u16_view_t text, int32_t index);

} // namespace local
} // namespace unicode
