// The compiler of the rule language: a parser that pulls one token at a time from the lexer
// and a builder that turns what it reads into zl::Rule messages.

#include "lex_util.hpp"
#include "rule_lexer.hpp"

#include <framework/lex/network.hpp>
#include <framework/lex/rules.hpp>

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>

using namespace sx_lex_detail;

namespace {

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

bool is_condition_start(sx_rule_token_t t) noexcept
{
    switch (t) {
    case RK_PROTOCOL:
    case RK_SNI_HOST:
    case RK_SNI_CATEGORY:
    case RK_URL_HOST:
    case RK_URL_CATEGORY:
    case RK_THREAT_CATEGORY:
    case RK_USER:
    case RK_SRC_IP:
    case RK_TOTAL_SPAM_SCORE:
    case RK_PROC:
    case RK_DIRECTION:
    case RK_DIVERT:
    case RK_CONTENT_TYPE:
    case RK_SMTP_MAIL_FROM:
    case RK_SMTP_RCPT_TO:
    case RK_HEADER:
    case RK_BODY:
    case RK_URL:
    case RK_BODY_PART_HEADER:
    case RK_ATTACHMENT_NAME:
    case RT_LPAREN:
        return true;
    default:
        return false;
    }
}

bool is_action_start(sx_rule_token_t t) noexcept
{
    switch (t) {
    case RK_REJECT:
    case RK_DISCARD:
    case RK_TEMPFAIL:
    case RK_REPACK:
    case RK_PASS:
    case RK_BLOCK:
    case RK_SET:
    case RK_ADD_HEADER:
    case RK_CHANGE_HEADER:
    case RK_ASK:
        return true;
    default:
        return false;
    }
}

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

void rule_parser_t::syntax_error() const
{
    if (t_.kind == RT_END)
        fail_invalid();
    throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_OPTION_VALUE),
                                      "syntax error: \"" + std::string(t_.text()) + "\"");
}

void rule_parser_t::run()
{
    advance();
    if (t_.kind == RT_END)
        return;
    skip_space();
    rule();
    after_action();
}

// condition { [SP] "," [SP] condition } [SP] ":" [SP] action | ":" [SP] action | action
void rule_parser_t::rule()
{
    if (t_.kind == RT_COLON) {
        advance();
        skip_space();
        action();
        return;
    }
    if (is_action_start(t_.kind)) {
        action();
        return;
    }
    if (!is_condition_start(t_.kind))
        syntax_error();
    for (;;) {
        condition();
        bool space = false;
        if (t_.kind == RT_SPACE) {
            store_condition();
            space = true;
            advance();
        }
        if (t_.kind == RT_COMMA) {
            if (!space)
                store_condition();
            advance();
            skip_space();
            if (!is_condition_start(t_.kind))
                syntax_error();
            continue;
        }
        if (t_.kind == RT_COLON) {
            if (!space)
                store_condition();
            advance();
            skip_space();
            action();
            return;
        }
        syntax_error();
    }
}

void rule_parser_t::negations()
{
    while (t_.kind == RK_NOT) {
        b_.negate = !b_.negate;
        advance();
        take(RT_SPACE);
    }
}

void rule_parser_t::condition()
{
    const sx_rule_token_t head = t_.kind;
    if (head == RT_LPAREN) {
        connection_match();
        return;
    }
    advance();
    take(RT_SPACE);
    negations();
    switch (head) {
    case RK_PROTOCOL:
        kind_ = CK_PROTOCOL;
        in_operand(false, false, IK_PROTOCOL);
        break;
    case RK_SNI_HOST:
        kind_ = CK_SNI_HOST;
        in_operand(true, false, IK_STRING);
        break;
    case RK_SNI_CATEGORY:
        kind_ = CK_SNI_CATEGORY;
        in_operand(true, false, IK_CATEGORY);
        break;
    case RK_URL_HOST:
        kind_ = CK_URL_HOST;
        in_operand(true, true, IK_STRING);
        break;
    case RK_URL_CATEGORY:
        kind_ = CK_URL_CATEGORY;
        in_operand(true, false, IK_CATEGORY);
        break;
    case RK_THREAT_CATEGORY:
        kind_ = CK_THREAT_CATEGORY;
        in_operand(true, false, IK_THREAT);
        break;
    case RK_USER:
        kind_ = CK_USER;
        in_operand(true, false, IK_STRING);
        break;
    case RK_SRC_IP:
        kind_ = CK_SRC_IP;
        in_operand(true, true, IK_ADDRESS);
        break;
    case RK_PROC:
        kind_ = CK_PROC;
        in_operand(true, false, IK_STRING);
        break;
    case RK_CONTENT_TYPE:
        kind_ = CK_CONTENT_TYPE;
        in_operand(true, false, IK_STRING);
        break;
    case RK_TOTAL_SPAM_SCORE:
        kind_ = CK_TOTAL_SPAM_SCORE;
        if (t_.kind == RK_GT)
            form_ = OF_GT;
        else if (t_.kind == RK_LT)
            form_ = OF_LT;
        else
            syntax_error();
        advance();
        take(RT_SPACE);
        expect(RT_NUMBER);
        {
            const std::string_view text = t_.text();
            float value = 0;
            std::from_chars(text.data(), text.data() + text.size(), value);
            b_.number = value;
        }
        advance();
        break;
    case RK_DIRECTION:
        kind_ = CK_DIRECTION;
        form_ = OF_VALUE;
        if (t_.kind == RK_REQUEST)
            b_.direction = zl::D_REQUEST;
        else if (t_.kind == RK_RESPONSE)
            b_.direction = zl::D_RESPONSE;
        else
            syntax_error();
        advance();
        break;
    case RK_DIVERT:
        kind_ = CK_DIVERT;
        form_ = OF_VALUE;
        if (t_.kind == RK_INPUT)
            b_.divert = zl::D_INPUT;
        else if (t_.kind == RK_OUTPUT)
            b_.divert = zl::D_OUTPUT;
        else if (t_.kind == RK_FORWARD)
            b_.divert = zl::D_FORWARD;
        else
            syntax_error();
        advance();
        break;
    case RK_SMTP_MAIL_FROM:
        kind_ = CK_SMTP_MAIL_FROM;
        match_operand(false);
        break;
    case RK_SMTP_RCPT_TO:
        kind_ = CK_SMTP_RCPT_TO;
        if (t_.kind == RK_ALL) {
            kind_ = CK_SMTP_RCPT_TO_ALL;
            advance();
            take(RT_SPACE);
        }
        match_operand(false);
        break;
    case RK_HEADER:
        kind_ = CK_HEADER;
        match_operand(false);
        break;
    case RK_BODY:
        kind_ = CK_BODY;
        match_operand(false);
        break;
    case RK_URL:
        kind_ = CK_URL;
        match_operand(true);
        break;
    case RK_BODY_PART_HEADER:
        kind_ = CK_BODY_PART_HEADER;
        match_operand(false);
        break;
    case RK_ATTACHMENT_NAME:
        kind_ = CK_ATTACHMENT_NAME;
        match_operand(false);
        break;
    default:
        syntax_error();
    }
}

// "in" followed by [SP] list, SP file, SP name, or SP dnsxl(...).
void rule_parser_t::in_operand(bool lookup, bool dnsxl, item_kind_t items)
{
    take(RK_IN);
    if (t_.kind == RT_LPAREN) {
        list(items);
        return;
    }
    take(RT_SPACE);
    if (t_.kind == RT_LPAREN) {
        list(items);
    } else if (t_.kind == RK_FILE) {
        file();
    } else if (lookup && (t_.kind == RT_STRING || t_.kind == RT_WORD)) {
        name();
    } else if (dnsxl && t_.kind == RK_DNSXL) {
        dns_lists();
    } else {
        syntax_error();
    }
}

// "match" followed by [SP] list of strings, SP file, or (url only) SP name.
void rule_parser_t::match_operand(bool lookup)
{
    take(RK_MATCH);
    if (t_.kind == RT_LPAREN) {
        list(IK_STRING);
        return;
    }
    take(RT_SPACE);
    if (t_.kind == RT_LPAREN)
        list(IK_STRING);
    else if (t_.kind == RK_FILE)
        file();
    else if (lookup && (t_.kind == RT_STRING || t_.kind == RT_WORD))
        name();
    else
        syntax_error();
}

// "(" [SP] [ x { [SP] "," [SP] x } ] [SP] ")"
void rule_parser_t::list(item_kind_t items)
{
    form_ = OF_LIST;
    take(RT_LPAREN);
    skip_space();
    if (t_.kind != RT_RPAREN) {
        for (;;) {
            list_item(items);
            advance();
            skip_space();
            if (t_.kind == RT_RPAREN)
                break;
            take(RT_COMMA);
            skip_space();
        }
    }
    advance();
}

void rule_parser_t::list_item(item_kind_t items)
{
    const sx_rule_token_t k = t_.kind;
    switch (items) {
    case IK_STRING:
        expect(RT_STRING);
        b_.strings.add_item(unquoted());
        return;
    case IK_PROTOCOL:
        if (k < RK_SMTP || k > RK_FTP)
            syntax_error();
        b_.protocols.add_item(static_cast<zl::Protocol>(zl::SMTP + (k - RK_SMTP)));
        return;
    case IK_CATEGORY:
        if (k < RK_CATEGORY_FIRST || k > RK_CATEGORY_LAST)
            syntax_error();
        b_.categories.add_item(static_cast<zl::UrlCategory>(1 + (k - RK_CATEGORY_FIRST)));
        return;
    case IK_THREAT:
        if (k < RK_THREAT_FIRST || k > RK_THREAT_LAST)
            syntax_error();
        b_.threat_types.add_item(static_cast<zl::VirusType>(1 + (k - RK_THREAT_FIRST)));
        return;
    case IK_ADDRESS: {
        expect(RT_ADDRESS);
        const sx_lex_items_t item{std::string(t_.text())};
        if (t_.text().find('/') != std::string_view::npos) {
            zl::IPNetwork network;
            sx_lex_cast(&network, item);
            *b_.networks.add_network() = std::move(network);
        } else {
            zl::IPAddress address;
            sx_lex_cast(&address, item);
            *b_.addresses.add_ip() = std::move(address);
        }
        return;
    }
    }
}

// "file" [SP] "(" [SP] string [SP] ")"
void rule_parser_t::file()
{
    form_ = OF_FILE;
    take(RK_FILE);
    skip_space();
    take(RT_LPAREN);
    skip_space();
    expect(RT_STRING);
    b_.list_file = unquoted();
    advance();
    skip_space();
    take(RT_RPAREN);
}

void rule_parser_t::name()
{
    form_ = OF_LOOKUP;
    b_.lookup_name = t_.kind == RT_STRING ? unquoted() : std::string(t_.text());
    advance();
}

// "dnsxl" "(" [SP] [ entry { [SP] "," [SP] entry } ] [SP] ")",
// entry = string [ [SP] ":" [SP] ( address | "mask" SP address ) ]
void rule_parser_t::dns_lists()
{
    form_ = OF_DNSXL;
    take(RK_DNSXL);
    take(RT_LPAREN);
    skip_space();
    if (t_.kind != RT_RPAREN) {
        for (;;) {
            expect(RT_STRING);
            zl::DNSxL* entry = b_.dns_lists.add_item();
            entry->set_zone(unquoted());
            entry->set_mask(0);
            entry->set_value(0);
            advance();
            skip_space();
            if (t_.kind == RT_COLON) {
                advance();
                skip_space();
                bool masked = false;
                if (t_.kind == RK_MASK) {
                    masked = true;
                    advance();
                    take(RT_SPACE);
                }
                expect(RT_ADDRESS);
                const std::string text(t_.text());
                in_addr address{};
                if (inet_pton(AF_INET, text.c_str(), &address) != 1)
                    throw boost::system::system_error(
                        boost::system::error_code(EINVAL, boost::system::system_category()));
                const std::uint32_t value = ntohl(address.s_addr);
                entry->set_value(value);
                entry->set_mask(masked ? value : 0xFFFFFFFFu);
                advance();
                skip_space();
            }
            if (t_.kind == RT_RPAREN)
                break;
            take(RT_COMMA);
            skip_space();
        }
    }
    advance();
}

// "(" [SP] [ pair { [SP] "," [SP] pair } ] [SP] ")",
// pair = "{" [SP] string [SP] "," [SP] string [SP] "}"
void rule_parser_t::pairs()
{
    form_ = OF_PAIRS;
    take(RT_LPAREN);
    skip_space();
    if (t_.kind != RT_RPAREN) {
        for (;;) {
            take(RT_LBRACE);
            skip_space();
            expect(RT_STRING);
            std::string first = unquoted();
            advance();
            skip_space();
            take(RT_COMMA);
            skip_space();
            expect(RT_STRING);
            zl::StringPair* pair = b_.pairs.add_item();
            pair->set_first(std::move(first));
            pair->set_second(unquoted());
            advance();
            skip_space();
            take(RT_RBRACE);
            skip_space();
            if (t_.kind == RT_RPAREN)
                break;
            take(RT_COMMA);
            skip_space();
        }
    }
    advance();
}

// "(" [SP] proc [SP] "," [SP] ( dst_address | sni_host | url ) [SP] ")" [SP] negations
// "match" ( [SP] pairs | [SP] name )
void rule_parser_t::connection_match()
{
    take(RT_LPAREN);
    skip_space();
    take(RK_PROC);
    skip_space();
    take(RT_COMMA);
    skip_space();
    switch (t_.kind) {
    case RK_DST_ADDRESS:
        kind_ = CK_CONNECTION_IP;
        break;
    case RK_SNI_HOST:
        kind_ = CK_CONNECTION_SNI_HOST;
        break;
    case RK_URL:
        kind_ = CK_CONNECTION_URL;
        break;
    default:
        syntax_error();
    }
    advance();
    skip_space();
    take(RT_RPAREN);
    skip_space();
    negations();
    take(RK_MATCH);
    skip_space();
    if (t_.kind == RT_LPAREN)
        pairs();
    else if (t_.kind == RT_STRING || t_.kind == RT_WORD)
        name();
    else
        syntax_error();
}

// Every action form; the action is stored by after_action (or, for the forms that may go
// on after a space, when that space is accepted).
void rule_parser_t::action()
{
    const sx_rule_token_t head = t_.kind;
    switch (head) {
    case RK_REJECT:
    case RK_TEMPFAIL:
    case RK_REPACK: {
        member_ = head == RK_REJECT ? AM_REJECT : head == RK_TEMPFAIL ? AM_TEMPFAIL : AM_REPACK;
        advance();
        if (t_.kind != RT_SPACE)
            return;
        // The space ends the action unless a description or "as _match" follows.
        zl::RuleAction* stored = store_action();
        advance();
        if (t_.kind == RT_STRING) {
            std::string text = unquoted();
            if (!text.empty()) {
                switch (stored->action_case()) {
                case zl::RuleAction::kReject:
                    stored->mutable_reject()->set_description(std::move(text));
                    break;
                case zl::RuleAction::kTempfail:
                    stored->mutable_tempfail()->set_description(std::move(text));
                    break;
                default:
                    stored->mutable_repack()->set_description(std::move(text));
                    break;
                }
            }
            advance();
        } else if (head == RK_REPACK && t_.kind == RK_AS) {
            advance();
            take(RT_SPACE);
            expect(RK_MATCH_VAR);
            if (stored->action_case() != zl::RuleAction::kRepackAsMatch)
                stored->mutable_repack_as_match();
            advance();
        } else {
            // The space separated this rule from what follows.
            member_ = AM_NONE;
            after_space_ = true;
            return;
        }
        member_ = AM_NONE;
        return;
    }
    case RK_DISCARD:
        member_ = AM_DISCARD;
        advance();
        return;
    case RK_PASS:
        member_ = AM_PASS;
        advance();
        return;
    case RK_ASK:
        member_ = AM_ASK;
        advance();
        return;
    case RK_BLOCK:
        advance();
        take(RT_SPACE);
        take(RK_AS);
        take(RT_SPACE);
        if (t_.kind == RK_MATCH_VAR)
            member_ = AM_BLOCK_AS_MATCH;
        else if (t_.kind == RK_BLACKLIST)
            member_ = AM_BLOCK_AS_BLACKLIST;
        else
            syntax_error();
        advance();
        return;
    case RK_SET: {
        advance();
        take(RT_SPACE);
        const sx_rule_token_t setting = t_.kind;
        if (setting != RK_UNWRAP_SSL && setting != RK_HTTP_TEMPLATES_DIR && setting != RK_MAIL_TEMPLATES_DIR)
            syntax_error();
        advance();
        skip_space();
        take(RT_EQUALS);
        skip_space();
        if (setting == RK_UNWRAP_SSL) {
            if (t_.kind == RK_TRUE)
                unwrap_ssl_ = true;
            else if (t_.kind == RK_FALSE)
                unwrap_ssl_ = false;
            else
                syntax_error();
            member_ = AM_SET_UNWRAP_SSL;
        } else {
            expect(RT_STRING);
            b_.templates_dir = unquoted();
            member_ = setting == RK_HTTP_TEMPLATES_DIR ? AM_SET_HTTP_TEMPLATES_DIR : AM_SET_MAIL_TEMPLATES_DIR;
        }
        advance();
        return;
    }
    case RK_ADD_HEADER:
        advance();
        skip_space();
        take(RT_LPAREN);
        skip_space();
        expect(RT_STRING);
        b_.add_header_name = unquoted();
        advance();
        skip_space();
        take(RT_COMMA);
        skip_space();
        expect(RT_STRING);
        b_.add_header_value = unquoted();
        advance();
        skip_space();
        take(RT_RPAREN);
        member_ = AM_ADD_HEADER;
        return;
    case RK_CHANGE_HEADER:
        advance();
        skip_space();
        take(RT_LPAREN);
        skip_space();
        expect(RT_STRING);
        b_.change_header_name = unquoted();
        advance();
        skip_space();
        take(RT_COMMA);
        skip_space();
        for (;;) {
            if (t_.kind == RT_STRING)
                b_.value_components.Add()->set_literal(unquoted());
            else if (t_.kind == RK_VALUE_VAR)
                b_.value_components.Add()->mutable_original_value();
            else
                syntax_error();
            advance();
            skip_space();
            if (t_.kind == RT_RPAREN)
                break;
            take(RT_PLUS);
            skip_space();
        }
        advance();
        member_ = AM_CHANGE_HEADER;
        return;
    default:
        syntax_error();
    }
}

// What may follow an action: the end, ";" separators, a chained action after ",", or the
// next rule, each after optional space.
void rule_parser_t::after_action()
{
    for (;;) {
        bool space = after_space_;
        after_space_ = false;
        if (!space && t_.kind == RT_SPACE) {
            if (member_ != AM_NONE)
                store_action();
            space = true;
            advance();
        }
        switch (t_.kind) {
        case RT_END:
            if (member_ != AM_NONE)
                store_action();
            return;
        case RT_COMMA:
            if (member_ != AM_NONE)
                store_action();
            advance();
            skip_space();
            if (!is_action_start(t_.kind))
                syntax_error();
            // The chained action makes a copy of the last rule, whose action it then replaces.
            b_.current = b_.target.add_rule();
            b_.current->CopyFrom(b_.target.rule(b_.target.rule_size() - 2));
            action();
            continue;
        case RT_SEMICOLON:
            if (member_ != AM_NONE)
                store_action();
            while (t_.kind == RT_SEMICOLON) {
                advance();
                skip_space();
            }
            if (t_.kind == RT_END)
                return;
            rule();
            continue;
        default:
            if (t_.kind != RT_COLON && !is_action_start(t_.kind) && !is_condition_start(t_.kind))
                syntax_error();
            if (member_ != AM_NONE)
                store_action();
            rule();
            continue;
        }
    }
}

void rule_parser_t::store_condition()
{
    zl::RuleCondition* c = b_.rule()->add_condition();
    if (b_.negate) {
        c->set_negative(true);
        b_.negate = false;
    }
    auto take_strings = [&](zl::StringList* list) { list->Swap(&b_.strings); b_.strings.Clear(); };

    if (form_ == OF_FILE) {
        c->set_list_file(b_.list_file);
        b_.list_file.clear();
    }
    if (form_ == OF_LIST || form_ == OF_FILE) {
        // The list member of the kind; empty with a file.
        switch (kind_) {
        case CK_PROTOCOL:
            c->mutable_protocol_in_list()->Swap(&b_.protocols);
            break;
        case CK_SNI_HOST:
            take_strings(c->mutable_sni_host_in_list());
            break;
        case CK_SNI_CATEGORY:
            c->mutable_sni_category_in_list()->Swap(&b_.categories);
            break;
        case CK_URL_HOST:
            take_strings(c->mutable_url_host_in_list());
            break;
        case CK_URL_CATEGORY:
            c->mutable_url_category_in_list()->Swap(&b_.categories);
            break;
        case CK_THREAT_CATEGORY:
            c->mutable_threat_category_in_list()->Swap(&b_.threat_types);
            break;
        case CK_USER:
            take_strings(c->mutable_user_in_list());
            break;
        case CK_SRC_IP: {
            zl::IPList* list = c->mutable_src_ip_in_list();
            list->mutable_net_list()->Swap(&b_.networks);
            list->mutable_addr_list()->Swap(&b_.addresses);
            break;
        }
        case CK_PROC: {
            zl::PathList* list = c->mutable_proc_in_list();
            list->mutable_path()->Swap(b_.strings.mutable_item());
            break;
        }
        case CK_CONTENT_TYPE:
            take_strings(c->mutable_content_type_in_list());
            break;
        case CK_SMTP_MAIL_FROM:
            take_strings(c->mutable_smtp_mail_from_match());
            break;
        case CK_SMTP_RCPT_TO:
            take_strings(c->mutable_smtp_rcpt_to_match());
            break;
        case CK_SMTP_RCPT_TO_ALL:
            take_strings(c->mutable_smtp_rcpt_to_all_match());
            break;
        case CK_HEADER:
            take_strings(c->mutable_header_match());
            break;
        case CK_BODY:
            take_strings(c->mutable_body_match());
            break;
        case CK_URL:
            take_strings(c->mutable_url_match_list());
            break;
        case CK_BODY_PART_HEADER:
            take_strings(c->mutable_body_part_header_match());
            break;
        case CK_ATTACHMENT_NAME:
            take_strings(c->mutable_attachment_name_match());
            break;
        default:
            break;
        }
        b_.protocols.Clear();
        b_.categories.Clear();
        b_.threat_types.Clear();
        b_.networks.Clear();
        b_.addresses.Clear();
        b_.strings.Clear();
        return;
    }
    switch (form_) {
    case OF_LOOKUP: {
        std::string name = std::move(b_.lookup_name);
        b_.lookup_name.clear();
        switch (kind_) {
        case CK_SNI_HOST: c->set_sni_host_lookup(std::move(name)); break;
        case CK_SNI_CATEGORY: c->set_sni_category_lookup(std::move(name)); break;
        case CK_URL_HOST: c->set_url_host_lookup(std::move(name)); break;
        case CK_URL_CATEGORY: c->set_url_category_lookup(std::move(name)); break;
        case CK_THREAT_CATEGORY: c->set_threat_category_lookup(std::move(name)); break;
        case CK_USER: c->set_user_lookup(std::move(name)); break;
        case CK_SRC_IP: c->set_src_ip_lookup(std::move(name)); break;
        case CK_PROC: c->set_proc_lookup(std::move(name)); break;
        case CK_CONTENT_TYPE: c->set_content_type_lookup(std::move(name)); break;
        case CK_URL: c->set_url_match_lookup(std::move(name)); break;
        case CK_CONNECTION_IP: c->set_connection_match_by_ip_lookup(std::move(name)); break;
        case CK_CONNECTION_SNI_HOST: c->set_connection_match_by_sni_host_lookup(std::move(name)); break;
        case CK_CONNECTION_URL: c->set_connection_match_by_url_lookup(std::move(name)); break;
        default: break;
        }
        return;
    }
    case OF_DNSXL:
        if (kind_ == CK_SRC_IP)
            c->mutable_src_ip_dnsxl_in_list()->Swap(&b_.dns_lists);
        else
            c->mutable_url_host_dnsxl_in_list()->Swap(&b_.dns_lists);
        b_.dns_lists.Clear();
        return;
    case OF_PAIRS:
        if (kind_ == CK_CONNECTION_IP)
            c->mutable_connection_match_by_ip()->Swap(&b_.pairs);
        else if (kind_ == CK_CONNECTION_SNI_HOST)
            c->mutable_connection_match_by_sni_host()->Swap(&b_.pairs);
        else
            c->mutable_connection_match_by_url()->Swap(&b_.pairs);
        b_.pairs.Clear();
        return;
    case OF_GT:
        c->set_total_spam_score_gt(b_.number);
        return;
    case OF_LT:
        c->set_total_spam_score_lt(b_.number);
        return;
    case OF_VALUE:
        if (kind_ == CK_DIRECTION)
            c->set_direction(b_.direction);
        else
            c->set_divert(b_.divert);
        return;
    default:
        return;
    }
}

zl::RuleAction* rule_parser_t::store_action()
{
    zl::RuleAction* a = b_.rule()->mutable_action();
    const action_member_t member = member_;
    member_ = AM_NONE;
    b_.current = nullptr;
    switch (member) {
    case AM_REJECT:
        a->mutable_reject();
        break;
    case AM_DISCARD:
        a->mutable_discard();
        break;
    case AM_TEMPFAIL:
        a->mutable_tempfail();
        break;
    case AM_REPACK:
        a->mutable_repack();
        break;
    case AM_REPACK_AS_MATCH:
        a->mutable_repack_as_match();
        break;
    case AM_PASS:
        a->mutable_pass();
        break;
    case AM_BLOCK_AS_MATCH:
        a->mutable_block_as_match();
        break;
    case AM_BLOCK_AS_BLACKLIST:
        a->mutable_block_as_blacklist();
        break;
    case AM_SET_UNWRAP_SSL:
        a->set_set_unwrap_ssl(unwrap_ssl_);
        break;
    case AM_SET_HTTP_TEMPLATES_DIR:
        a->set_set_http_templates_dir(std::move(b_.templates_dir));
        b_.templates_dir.clear();
        break;
    case AM_SET_MAIL_TEMPLATES_DIR:
        a->set_set_mail_templates_dir(std::move(b_.templates_dir));
        b_.templates_dir.clear();
        break;
    case AM_ADD_HEADER: {
        zl::RuleActionAddHeader* h = a->mutable_add_header();
        h->set_name(std::move(b_.add_header_name));
        h->set_value(std::move(b_.add_header_value));
        b_.add_header_name.clear();
        b_.add_header_value.clear();
        break;
    }
    case AM_CHANGE_HEADER: {
        zl::RuleActionChangeHeader* h = a->mutable_change_header();
        h->set_name(std::move(b_.change_header_name));
        h->mutable_value_components()->Swap(&b_.value_components);
        b_.change_header_name.clear();
        b_.value_components.Clear();
        break;
    }
    case AM_ASK:
        a->mutable_ask();
        break;
    case AM_NONE:
        break;
    }
    return a;
}

} // namespace

void sx_rule_parse(const char* begin, const char* end, zl::RuleSet& set)
{
    rule_parser_t(begin, end, set).run();
}

void sx_rule_parse(const std::string& text, zl::RuleSet& set)
{
    sx_rule_parse(text.data(), text.data() + text.size(), set);
}

template <>
void sx_lex_cast<zl::RuleSet>(zl::RuleSet* value, const sx_lex_items_t& items)
{
    if (items.empty())
        fail_invalid();
    value->Clear();
    for (const std::string& item : items)
        sx_rule_parse(item, *value);
}
