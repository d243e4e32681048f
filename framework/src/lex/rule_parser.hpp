#pragma once
// The compiler of the rule language, shared by its three sources: rule_parser.cpp reads rules
// and their operands, rule_conditions.cpp says what each condition reads and where it is
// stored, rule_actions.cpp reads and stores the actions.

#include "lex_util.hpp"
#include "rule_lexer.hpp"

#include <framework/lex/rules.hpp>

#include <string>
#include <string_view>

namespace sx_rule_detail {

// What a condition is about; each kind selects its members of zl::RuleCondition.
enum condition_kind_t {
    CK_PROTOCOL,
    CK_SNI_HOST,
    CK_SNI_CATEGORY,
    CK_URL_HOST,
    CK_URL_CATEGORY,
    CK_THREAT_CATEGORY,
    CK_USER,
    CK_SRC_IP,
    CK_TOTAL_SPAM_SCORE,
    CK_PROC,
    CK_DIRECTION,
    CK_DIVERT,
    CK_CONTENT_TYPE,
    CK_SMTP_MAIL_FROM,
    CK_SMTP_RCPT_TO,
    CK_SMTP_RCPT_TO_ALL,
    CK_HEADER,
    CK_BODY,
    CK_URL,
    CK_BODY_PART_HEADER,
    CK_ATTACHMENT_NAME,
    CK_CONNECTION_IP,
    CK_CONNECTION_SNI_HOST,
    CK_CONNECTION_URL,
};

// The operand form that was read.
enum operand_form_t {
    OF_LIST,
    OF_FILE,
    OF_LOOKUP,
    OF_DNSXL,
    OF_PAIRS,
    OF_GT,
    OF_LT,
    OF_VALUE,
};

// The items a list of that kind holds.
enum item_kind_t { IK_STRING, IK_PROTOCOL, IK_CATEGORY, IK_THREAT, IK_ADDRESS };

// The builder: the values collected for the construct being read and the place where rules go.
struct sx_rule_builder_t {
    zl::RuleSet& target;
    bool negate = false;
    zl::StringList strings;
    zl::ProtocolList protocols;
    zl::UrlCategoryList categories;
    zl::VirusTypeList threat_types;
    zl::IPNetworkList networks;
    zl::IPAddressList addresses;
    zl::DNSxLList dns_lists;
    std::string list_file;
    std::string lookup_name;
    float number = 0;
    zl::Direction direction = zl::D_REQUEST;
    zl::Divert divert = zl::D_INPUT;
    std::string templates_dir;
    std::string description;
    std::string add_header_name, add_header_value;
    std::string change_header_name;
    google::protobuf::RepeatedPtrField<zl::RuleActionChangeHeader::Value> value_components;
    zl::StringPairList pairs;
    zl::Rule* current = nullptr;

    explicit sx_rule_builder_t(zl::RuleSet& set) : target(set) {}

    zl::Rule* rule()
    {
        if (current == nullptr)
            current = target.add_rule();
        return current;
    }
};

// A condition keyword, or "(" of a connection match, begins here.
bool is_condition_start(sx_rule_token_t t) noexcept;
bool is_action_start(sx_rule_token_t t) noexcept;

class rule_parser_t {
public:
    rule_parser_t(const char* begin, const char* end, zl::RuleSet& set) : lexer_(begin, end), b_(set) {}

    void run();

private:
    // The action being read, stored when the token after it has been accepted.
    enum action_member_t {
        AM_NONE,
        AM_REJECT,
        AM_DISCARD,
        AM_TEMPFAIL,
        AM_REPACK,
        AM_REPACK_AS_MATCH,
        AM_PASS,
        AM_BLOCK_AS_MATCH,
        AM_BLOCK_AS_BLACKLIST,
        AM_SET_UNWRAP_SSL,
        AM_SET_HTTP_TEMPLATES_DIR,
        AM_SET_MAIL_TEMPLATES_DIR,
        AM_ADD_HEADER,
        AM_CHANGE_HEADER,
        AM_ASK,
    };

    void advance() { t_ = lexer_.next(); }
    void skip_space()
    {
        if (t_.kind == RT_SPACE)
            advance();
    }
    [[noreturn]] void syntax_error() const;
    void expect(sx_rule_token_t kind) const
    {
        if (t_.kind != kind)
            syntax_error();
    }
    // Requires the current token and reads the next one.
    void take(sx_rule_token_t kind)
    {
        expect(kind);
        advance();
    }

    void rule();
    void condition();
    void negations();
    void in_operand(bool lookup, bool dnsxl, item_kind_t items);
    void spam_score();
    void direction();
    void divert();
    void rcpt_to();
    void match_operand(bool lookup);
    void list(item_kind_t items);
    void list_item(item_kind_t items);
    void file();
    void dns_lists();
    void pairs();
    void name();
    void connection_match();

    void action();
    void after_action();
    void store_condition();
    zl::RuleAction* store_action();

    std::string unquoted() const
    {
        const std::string_view text = t_.text();
        return std::string(text.substr(1, text.size() - 2));
    }

    sx_rule_lexer_t lexer_;
    sx_rule_builder_t b_;
    sx_rule_lexeme_t t_{RT_END, nullptr, nullptr};

    condition_kind_t kind_ = CK_PROTOCOL;
    operand_form_t form_ = OF_LIST;
    action_member_t member_ = AM_NONE;
    bool unwrap_ssl_ = false;
    // The space after the action has been read (and the action stored) by action().
    bool after_space_ = false;
};

} // namespace sx_rule_detail
