// The lexer of the rule language.

#include "rule_lexer.hpp"

#include "lex_util.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

using namespace sx_lex_detail;

namespace {

struct keyword_t {
    const char* name;
    sx_rule_token_t token;
};

// Several spellings may share a token, such as tempfail and temp_fail. Names must be in lower
// case, because sx_rule_keyword() lowers the word before the search. Categories and threats are
// offsets from their first token: "jobs" at offset 16 is RK_CATEGORY_LAST.
constexpr keyword_t kKeywords[] = {
    {"protocol", RK_PROTOCOL},
    {"sni_host", RK_SNI_HOST},
    {"sni_category", RK_SNI_CATEGORY},
    {"url_host", RK_URL_HOST},
    {"url_category", RK_URL_CATEGORY},
    {"threat_category", RK_THREAT_CATEGORY},
    {"user", RK_USER},
    {"src_ip", RK_SRC_IP},
    {"total_spam_score", RK_TOTAL_SPAM_SCORE},
    {"proc", RK_PROC},
    {"direction", RK_DIRECTION},
    {"divert", RK_DIVERT},
    {"content_type", RK_CONTENT_TYPE},
    {"smtp_mail_from", RK_SMTP_MAIL_FROM},
    {"smtp_rcpt_to", RK_SMTP_RCPT_TO},
    {"header", RK_HEADER},
    {"body", RK_BODY},
    {"url", RK_URL},
    {"body_part_header", RK_BODY_PART_HEADER},
    {"attachment_name", RK_ATTACHMENT_NAME},
    {"dst_address", RK_DST_ADDRESS},
    {"not", RK_NOT},
    {"in", RK_IN},
    {"match", RK_MATCH},
    {"all", RK_ALL},
    {"gt", RK_GT},
    {"lt", RK_LT},
    {"file", RK_FILE},
    {"dnsxl", RK_DNSXL},
    {"mask", RK_MASK},
    {"smtp", RK_SMTP},
    {"pop3", RK_POP3},
    {"imap", RK_IMAP},
    {"http", RK_HTTP},
    {"ftp", RK_FTP},
    {"infection_source", sx_rule_token_t(RK_CATEGORY_FIRST + 0)},
    {"not_recommended", sx_rule_token_t(RK_CATEGORY_FIRST + 1)},
    {"adult_content", sx_rule_token_t(RK_CATEGORY_FIRST + 2)},
    {"violence", sx_rule_token_t(RK_CATEGORY_FIRST + 3)},
    {"weapons", sx_rule_token_t(RK_CATEGORY_FIRST + 4)},
    {"gambling", sx_rule_token_t(RK_CATEGORY_FIRST + 5)},
    {"drugs", sx_rule_token_t(RK_CATEGORY_FIRST + 6)},
    {"obscene_language", sx_rule_token_t(RK_CATEGORY_FIRST + 7)},
    {"chats", sx_rule_token_t(RK_CATEGORY_FIRST + 8)},
    {"terrorism", sx_rule_token_t(RK_CATEGORY_FIRST + 9)},
    {"free_email", sx_rule_token_t(RK_CATEGORY_FIRST + 10)},
    {"social_networks", sx_rule_token_t(RK_CATEGORY_FIRST + 11)},
    {"owners_notice", sx_rule_token_t(RK_CATEGORY_FIRST + 12)},
    {"copyright_notice", sx_rule_token_t(RK_CATEGORY_FIRST + 12)},
    {"online_games", sx_rule_token_t(RK_CATEGORY_FIRST + 13)},
    {"anonymizers", sx_rule_token_t(RK_CATEGORY_FIRST + 14)},
    {"cryptocurrency_mining_pools", sx_rule_token_t(RK_CATEGORY_FIRST + 15)},
    {"jobs", sx_rule_token_t(RK_CATEGORY_FIRST + 16)},
    {"known_virus", sx_rule_token_t(RK_THREAT_FIRST + 0)},
    {"virus_modification", sx_rule_token_t(RK_THREAT_FIRST + 1)},
    {"unknown_virus", sx_rule_token_t(RK_THREAT_FIRST + 2)},
    {"adware", sx_rule_token_t(RK_THREAT_FIRST + 3)},
    {"dialer", sx_rule_token_t(RK_THREAT_FIRST + 4)},
    {"joke", sx_rule_token_t(RK_THREAT_FIRST + 5)},
    {"riskware", sx_rule_token_t(RK_THREAT_FIRST + 6)},
    {"hacktool", sx_rule_token_t(RK_THREAT_FIRST + 7)},
    {"request", RK_REQUEST},
    {"response", RK_RESPONSE},
    {"input", RK_INPUT},
    {"output", RK_OUTPUT},
    {"forward", RK_FORWARD},
    {"reject", RK_REJECT},
    {"discard", RK_DISCARD},
    {"tempfail", RK_TEMPFAIL},
    {"temp_fail", RK_TEMPFAIL},
    {"repack", RK_REPACK},
    {"pass", RK_PASS},
    {"block", RK_BLOCK},
    {"set", RK_SET},
    {"add_header", RK_ADD_HEADER},
    {"change_header", RK_CHANGE_HEADER},
    {"ask", RK_ASK},
    {"as", RK_AS},
    {"_match", RK_MATCH_VAR},
    {"blacklist", RK_BLACKLIST},
    {"black_list", RK_BLACKLIST},
    {"unwrap_ssl", RK_UNWRAP_SSL},
    {"http_templates_dir", RK_HTTP_TEMPLATES_DIR},
    {"mail_templates_dir", RK_MAIL_TEMPLATES_DIR},
    {"true", RK_TRUE},
    {"false", RK_FALSE},
    {"_value", RK_VALUE_VAR},
};

// Size of the lower-casing buffer and limit for a lookup. The longest name above,
// cryptocurrency_mining_pools, has 27 characters; a name of more than 32 would never be found
// unless this grows too.
constexpr std::size_t kLongestKeyword = 32;

// Lower-case spelling → keyword, each keyword also without its inner underscores.
const std::unordered_map<std::string, sx_rule_token_t>& keyword_table()
{
    // Built once, on the first call, and shared by all later lookups.
    static const std::unordered_map<std::string, sx_rule_token_t> table = [] {
        std::unordered_map<std::string, sx_rule_token_t> t;
        for (const auto& k : kKeywords) {
            const std::string name = k.name;
            t.emplace(name, k.token);
            // "sni_host" is also entered as "snihost". Names with a leading underscore are left
            // out: "_match" would shrink to "match", which is a keyword of its own, and "_value"
            // would make the plain word "value" a keyword.
            if (name.front() != '_') {
                std::string joined;
                for (char c : name)
                    if (c != '_')
                        joined += c;
                // emplace keeps an existing entry, so a joined form that is already present, such
                // as "tempfail" from "temp_fail", changes nothing.
                t.emplace(joined, k.token);
            }
        }
        return t;
    }();
    return table;
}

bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The result of one recogniser run from a token start: the longest accepted length (0 for
// none) and whether it was still inside a possible token when the text ended.
struct scan_t {
    std::size_t accept = 0;
    bool open_at_end = false;
};

// A letter or underscore starts a word; dots and "@" may follow, so a dotted host name stays one
// token without quotes.
scan_t scan_word(const char* p, const char* e)
{
    scan_t r;
    if (!is_alpha(*p) && *p != '_')
        return r;
    const char* q = p + 1;
    while (q != e && (is_word(*q) || *q == '.' || *q == '@'))
        ++q;
    r.accept = static_cast<std::size_t>(q - p);
    r.open_at_end = q == e;
    return r;
}

// 0 | 1 | 0. digits* | 1. zeros*
scan_t scan_number(const char* p, const char* e)
{
    scan_t r;
    if (*p != '0' && *p != '1')
        return r;
    const char first = *p;
    const char* q = p + 1;
    if (q != e && *q == '.') {
        ++q;
        // After "0." any digits may follow, after "1." just zeros, which keeps the value from
        // exceeding 1: "0.75" is accepted whole, but "1.05" only up to "1.0". A bare "0." is
        // accepted as well.
        while (q != e && (first == '0' ? is_digit(*q) : *q == '0'))
            ++q;
    }
    r.accept = static_cast<std::size_t>(q - p);
    r.open_at_end = q == e;
    return r;
}

// The accepted length includes both quotes. There are no escapes: the first quote of the opening
// kind ends the string, while the other kind may stand inside it.
scan_t scan_string(const char* p, const char* e)
{
    scan_t r;
    const char quote = *p;
    if (quote != '"' && quote != '\'')
        return r;
    for (const char* q = p + 1; q != e; ++q) {
        if (*q == quote) {
            r.accept = static_cast<std::size_t>(q + 1 - p);
            return r;
        }
        // A string cannot span lines; nothing is accepted, and the scan is not open either.
        if (*q == '\r' || *q == '\n')
            return r;
    }
    // The closing quote is missing at the end of the text, so next() raises an error.
    r.open_at_end = true;
    return r;
}

// digits "." digits "." digits "." digits [ "/" digits ]
scan_t scan_ipv4(const char* p, const char* e)
{
    scan_t r;
    // dots counts the dots read, run the digits since the last dot or slash, and prefix tells that
    // the slash has been passed. Neither the size of an octet nor that of the prefix is checked.
    int dots = 0;
    std::size_t run = 0;
    bool prefix = false;
    const char* q = p;
    for (; q != e; ++q) {
        const char c = *q;
        if (is_digit(c)) {
            ++run;
            if (dots == 3)
                r.accept = static_cast<std::size_t>(q + 1 - p);
        } else if (c == '.' && !prefix && run > 0 && dots < 3) {
            ++dots;
            run = 0;
        } else if (c == '/' && !prefix && dots == 3 && run > 0) {
            prefix = true;
            run = 0;
        } else {
            return r;
        }
    }
    // Reached when each character fitted, even if the address is incomplete: "10.0.0" gives accept
    // 0 and open_at_end.
    r.open_at_end = true;
    return r;
}

// Hexadecimal groups joined by ":", "::" for a run of zero groups, optionally ending in an
// IPv4 form, then optionally "/" and digits. Group values and the prefix are not checked.
scan_t scan_ipv6(const char* p, const char* e)
{
    scan_t r;
    if (!is_hex(*p) && *p != ':')
        return r;
    // HEX reads the colon-separated groups, V4 the dotted ending and PREFIX the digits after the
    // slash; the scan moves forward through them and never back.
    enum { HEX, V4, PREFIX } phase = HEX;
    int groups = 0; // groups closed by a colon
    int hexlen = 0; // digits of the current group
    bool decimal = true;
    // 1 after a single colon, 2 after "::", and 0 again once a digit of the next group is read.
    int colons = 0; // colons just read
    bool double_colon = false;
    // Set while the text has just one colon at its start, which must be followed by a second one.
    bool leading = false;
    int octets = 0, octet_digits = 0;

    // Tells whether the address could end here. It cannot after a single colon or with a group of
    // more than four digits. Otherwise it needs eight groups, or at most seven beside "::", which
    // stands for at least one group. For "1::2" one closed group and the current one make 2, so it
    // is accepted.
    auto hex_accepts = [&] {
        if (colons == 1 || (hexlen > 4))
            return false;
        const int total = groups + (hexlen > 0 ? 1 : 0);
        return double_colon ? total <= 7 : (total == 8 && hexlen > 0);
    };

    const char* q = p;
    for (; q != e; ++q) {
        const char c = *q;
        bool ok = false;
        if (phase == HEX) {
            if (is_hex(c)) {
                if (!(leading && colons == 1)) {
                    ++hexlen;
                    decimal = decimal && is_digit(c);
                    colons = 0;
                    // A decimal run may grow past four digits because it may still be the first
                    // octet of an IPv4 ending, whose length is not limited; as a hexadecimal group
                    // it is refused by hex_accepts() and by the colon branch.
                    ok = hexlen <= 4 || decimal;
                }
            } else if (c == ':') {
                if (hexlen > 0) {
                    // At most seven groups can be closed by a colon, since an eighth would have to
                    // be the last.
                    if (hexlen <= 4 && groups < 7) {
                        ++groups;
                        hexlen = 0;
                        decimal = true;
                        colons = 1;
                        ok = true;
                    }
                } else if (colons == 1 && !double_colon) {
                    double_colon = true;
                    colons = 2;
                    // Without this reset, the digit after the next single colon, as in "::1:2",
                    // would be refused by the check for a lone leading colon.
                    leading = false;
                    ok = true;
                } else if (q == p) {
                    leading = true;
                    colons = 1;
                    ok = true;
                }
            } else if (c == '.') {
                if (hexlen > 0 && decimal && (double_colon ? groups <= 5 : groups == 6) &&
                    (groups > 0 || double_colon)) {
                    phase = V4;
                    octets = 1;
                    octet_digits = 0;
                    ok = true;
                }
            } else if (c == '/') {
                // A prefix may follow only a complete address; "::/0" passes, as "::" alone is
                // one.
                if (hex_accepts()) {
                    phase = PREFIX;
                    ok = true;
                }
            }
            if (ok && phase == HEX && hex_accepts())
                r.accept = static_cast<std::size_t>(q + 1 - p);
        } else if (phase == V4) {
            if (is_digit(c)) {
                ++octet_digits;
                ok = true;
            } else if (c == '.' && octet_digits > 0 && octets < 3) {
                ++octets;
                octet_digits = 0;
                ok = true;
            } else if (c == '/' && octets == 3 && octet_digits > 0) {
                phase = PREFIX;
                ok = true;
            }
            if (ok && phase == V4 && octets == 3 && octet_digits > 0)
                r.accept = static_cast<std::size_t>(q + 1 - p);
        } else {
            if (is_digit(c)) {
                ok = true;
                r.accept = static_cast<std::size_t>(q + 1 - p);
            }
        }
        // The first character that does not fit ends the scan; accept still holds the last length
        // at which the address was complete.
        if (!ok)
            return r;
    }
    r.open_at_end = true;
    return r;
}

// Both callers in next() pass the part to quote in the message, at least one byte long.
[[noreturn]] void invalid_token(const char* begin, std::size_t length)
{
    throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_OPTION_VALUE),
                                      "invalid token: \"" + std::string(begin, length) + "\"");
}

// RT_END stands for "no punctuation" here, not for the end of the text.
sx_rule_token_t punctuation(char c) noexcept
{
    switch (c) {
    case ',':
        return RT_COMMA;
    case ':':
        return RT_COLON;
    case ';':
        return RT_SEMICOLON;
    case '=':
        return RT_EQUALS;
    case '(':
        return RT_LPAREN;
    case ')':
        return RT_RPAREN;
    case '+':
        return RT_PLUS;
    case '{':
        return RT_LBRACE;
    case '}':
        return RT_RBRACE;
    default:
        return RT_END;
    }
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

// Letter case and, for most names, inner underscores do not matter: "SNI_Host" and "SniHost" both
// give RK_SNI_HOST.
sx_rule_token_t sx_rule_keyword(std::string_view word) noexcept
{
    // A longer word cannot be in the table and would overrun the buffer below.
    if (word.size() > kLongestKeyword)
        return RT_WORD;
    std::array<char, kLongestKeyword> buffer{};
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const auto& table = keyword_table();
    const auto found = table.find(std::string(buffer.data(), word.size()));
    return found == table.end() ? RT_WORD : found->second;
}

// Runs the recognisers from the same position and takes the longest accepted text, so "fe80::1"
// becomes an address of 7 characters although scan_word() accepts "fe80".
sx_rule_lexeme_t sx_rule_lexer_t::next()
{
    const char* s = p_;
    // p_ stays put, so further calls keep returning RT_END.
    if (s == e_)
        return {RT_END, s, s};
    const char c = *s;

    if (is_space(c)) {
        const char* q = s + 1;
        while (q != e_ && is_space(*q))
            ++q;
        p_ = q;
        return {RT_SPACE, s, q};
    }

    // Every recogniser that can start here; the longest accepted text wins.
    std::size_t best = 0;
    sx_rule_token_t kind = RT_END;
    bool open_at_end = false;
    auto consider = [&](const scan_t& r, sx_rule_token_t k) {
        // Remembered even from a recogniser that loses, because the check below concerns any token
        // that might have continued past the end. With equal lengths, the earlier kind stays.
        open_at_end = open_at_end || r.open_at_end;
        if (r.accept > best) {
            best = r.accept;
            kind = k;
        }
    };
    const sx_rule_token_t punct = punctuation(c);
    if (punct != RT_END)
        consider(scan_t{1, s + 1 == e_}, punct);
    consider(scan_string(s, e_), RT_STRING);
    consider(scan_word(s, e_), RT_WORD);
    consider(scan_number(s, e_), RT_NUMBER);
    // Spares a scan that could accept nothing without a leading digit; scan_ipv6() has to run for
    // other characters too, as it may start with a letter or colon.
    if (is_digit(c))
        consider(scan_ipv4(s, e_), RT_ADDRESS);
    consider(scan_ipv6(s, e_), RT_ADDRESS);

    const std::size_t rest = static_cast<std::size_t>(e_ - s);
    // Something was unfinished when the text ended, and no token covers the whole rest. "10.0.0"
    // at the end raises an error here instead of being cut up, with the accepted "1" as the quoted
    // part.
    if (open_at_end && best != rest)
        invalid_token(s, best != 0 ? best : 1);
    if (best == 0)
        invalid_token(s, 1);

    // p_ moves only after the checks, so it is unchanged when an error is thrown.
    const char* end = s + best;
    p_ = end;
    if (kind == RT_WORD)
        kind = sx_rule_keyword(std::string_view(s, best));
    return {kind, s, end};
}
