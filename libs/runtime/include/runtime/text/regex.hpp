// Regular expressions over PCRE: compile and study, match, capture groups,
// templates, replacement, splitting, named groups and the text form
// "qr{pattern}flags".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/text/lstr.hpp"

struct real_pcre;
struct pcre_extra;

namespace runtime {

// Option flags of the text form and of the constructor.
enum regex_flags_t : uint32_t {
    regex_anchored = 0x01,       // a
    regex_caseless = 0x02,       // i
    regex_dollar_endonly = 0x04, // e
    regex_dotall = 0x08,         // s
    regex_extended = 0x10,       // x
    regex_multiline = 0x20,      // m
    regex_ungreedy = 0x40,       // u
    regex_utf8 = 0x80,           // 8
};

uint32_t regex_flags_to_pcre(uint32_t flags);
uint32_t regex_flags_from_pcre(uint32_t options);
std::string regex_version();

class regex_t {
public:
    // (start, end) byte offsets; a group that did not take part has start -1.
    using pair_t = std::pair<int32_t, int32_t>;
    using pairs_t = std::vector<pair_t>;

    regex_t();
    explicit regex_t(const char* pattern, uint32_t flags = 0);
    regex_t(const regex_t& other);
    regex_t(regex_t&& other) noexcept;
    regex_t& operator=(const regex_t& other);
    regex_t& operator=(regex_t&& other) noexcept;
    ~regex_t();

    void set_pattern(const lstr_t& pattern);
    void assign(const lstr_t& pattern);
    void assign(const regex_t& other);
    void free_match_data() noexcept;

    const std::string& pattern() const { return pattern_; }
    uint32_t options() const { return options_; }
    bool jit() const { return jit_; }

    // length -1: the subject is NUL-terminated.
    bool match(const char* subject, int64_t length = -1, int32_t offset = 0) const;
    bool match_groups(pairs_t& pairs, const char* subject, int64_t length = -1, int32_t offset = 0) const;
    static void group_text(std::string& out, const char* subject, const pairs_t& pairs, std::size_t index);
    static void group_texts(std::vector<std::string>& out, const char* subject, const pairs_t& pairs);
    static std::vector<lstr_t> group_views(const char* subject, const pairs_t& pairs);
    bool match_template(std::string& out, const char* subject, int64_t length, const char* templ,
                        int64_t templ_length) const;
    bool match_all(pairs_t& pairs, const char* subject, int64_t length = -1, int32_t offset = 0) const;
    std::string replace_all(const char* subject, int64_t length, const char* replacement,
                            int64_t replacement_length) const;
    void split(std::vector<std::string>& out, const char* subject, bool keep_empty, std::size_t max_pieces = 0) const;
    void named_group(std::string& out, const char* subject, const pairs_t& pairs, const char* group_name) const;

    static bool parse_expression(const lstr_t& text, std::string& pattern, uint32_t& flags, std::string& letters,
                                 bool log);
    static std::string expression_text(const std::string& pattern, uint32_t flags);

    // Raises for a match-time error code (below -1) with the subject shown.
    static void check_exec_result(int result, const char* subject, int64_t length, int32_t offset);

private:
    void compile();
    int capture_count() const;

    std::string pattern_;
    real_pcre* code_ = nullptr;
    pcre_extra* study_ = nullptr;
    uint32_t options_ = 0;
    bool jit_ = false;
};

} // namespace runtime
