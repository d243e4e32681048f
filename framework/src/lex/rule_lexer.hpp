#pragma once
// The lexer of the rule language: longest match over the token kinds of the language, one
// token per call, nothing read ahead beyond what the longest match needs.

#include <cstdint>
#include <string>
#include <string_view>

enum sx_rule_token_t : std::uint8_t {
    RT_END,
    RT_SPACE,
    RT_STRING,
    RT_WORD,
    RT_NUMBER,
    RT_ADDRESS,
    // punctuation
    RT_COMMA,
    RT_COLON,
    RT_SEMICOLON,
    RT_EQUALS,
    RT_LPAREN,
    RT_RPAREN,
    RT_PLUS,
    RT_LBRACE,
    RT_RBRACE,
    // keywords: conditions
    RK_PROTOCOL,
    RK_SNI_HOST,
    RK_SNI_CATEGORY,
    RK_URL_HOST,
    RK_URL_CATEGORY,
    RK_THREAT_CATEGORY,
    RK_USER,
    RK_SRC_IP,
    RK_TOTAL_SPAM_SCORE,
    RK_PROC,
    RK_DIRECTION,
    RK_DIVERT,
    RK_CONTENT_TYPE,
    RK_SMTP_MAIL_FROM,
    RK_SMTP_RCPT_TO,
    RK_HEADER,
    RK_BODY,
    RK_URL,
    RK_BODY_PART_HEADER,
    RK_ATTACHMENT_NAME,
    RK_DST_ADDRESS,
    // operators and words of operands
    RK_NOT,
    RK_IN,
    RK_MATCH,
    RK_ALL,
    RK_GT,
    RK_LT,
    RK_FILE,
    RK_DNSXL,
    RK_MASK,
    // protocols (in zl::Protocol order)
    RK_SMTP,
    RK_POP3,
    RK_IMAP,
    RK_HTTP,
    RK_FTP,
    // URL categories 1 to 17 in order
    RK_CATEGORY_FIRST,
    RK_CATEGORY_LAST = RK_CATEGORY_FIRST + 16,
    // threat types 1 to 8 in order
    RK_THREAT_FIRST,
    RK_THREAT_LAST = RK_THREAT_FIRST + 7,
    RK_REQUEST,
    RK_RESPONSE,
    RK_INPUT,
    RK_OUTPUT,
    RK_FORWARD,
    // actions
    RK_REJECT,
    RK_DISCARD,
    RK_TEMPFAIL,
    RK_REPACK,
    RK_PASS,
    RK_BLOCK,
    RK_SET,
    RK_ADD_HEADER,
    RK_CHANGE_HEADER,
    RK_ASK,
    RK_AS,
    RK_MATCH_VAR,
    RK_BLACKLIST,
    RK_UNWRAP_SSL,
    RK_HTTP_TEMPLATES_DIR,
    RK_MAIL_TEMPLATES_DIR,
    RK_TRUE,
    RK_FALSE,
    RK_VALUE_VAR,
};

struct sx_rule_lexeme_t {
    sx_rule_token_t kind;
    const char* begin;
    const char* end;

    std::string_view text() const noexcept { return {begin, static_cast<std::size_t>(end - begin)}; }
};

class sx_rule_lexer_t {
public:
    sx_rule_lexer_t(const char* begin, const char* end) noexcept : p_(begin), e_(end) {}

    // The next token; RT_END (no text) once the text is over. A byte that starts no token, or
    // a token that cannot end where the text ends, raises "invalid token".
    sx_rule_lexeme_t next();

private:
    const char* p_;
    const char* e_;
};

// The keyword that a word spells, or RT_WORD.
sx_rule_token_t sx_rule_keyword(std::string_view word) noexcept;
