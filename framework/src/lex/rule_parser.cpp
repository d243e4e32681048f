// The compiler of the rule language: a parser that pulls one token at a time from the lexer
// and a builder that turns what it reads into zl::Rule messages. This file reads rules and the
// operands of their conditions.

#include "rule_parser.hpp"

#include <framework/lex/network.hpp>

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>

using namespace sx_lex_detail;

namespace sx_rule_detail {

// Reads one rule by recursive descent and collects its parts for a zl::RuleSet. run() loads the
// first token, rule() reads conditions up to the colon and then the action, and after_action()
// deals with what follows. The readers look only at the current token t_ and, list_item()
// excepted, finish on the token after their construct. Operand readers leave values in the builder
// b_ and the shape they saw in form_, so store_condition() must come after the operand. The
// function here lets rule() recognise an action that has no condition before it.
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

// Does not return, and callers rely on that: they go on as if the token they wanted were there. At
// the end of the input there is no token text to quote, so the general error is used.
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
    // An empty text is accepted as no rule at all, which is how an empty set is printed.
    if (t_.kind == RT_END)
        return;
    skip_space();
    rule();
    after_action();
}

// condition { [SP] "," [SP] condition } [SP] ":" [SP] action | ":" [SP] action | action
void rule_parser_t::rule()
{
    // A leading colon means a rule without conditions.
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
        // A space already ends the condition, so it is stored here, and the flag keeps the comma
        // and colon branches from storing it a second time.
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
            // A comma promises another condition, so a colon or an action straight after it is an
            // error.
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
    // Each "not" flips the flag, so "not not" cancels out: false, true, false. A space is required
    // after each one.
    while (t_.kind == RK_NOT) {
        b_.negate = !b_.negate;
        advance();
        take(RT_SPACE);
    }
}

// "in" followed by [SP] list, SP file, SP name, or SP dnsxl(...).
void rule_parser_t::in_operand(bool lookup, bool dnsxl, item_kind_t items)
{
    take(RK_IN);
    // Only a list may follow "in" without a space; a file, name or dnsxl operand needs one.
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
            // list_item() stays on the item it read, so the loop moves on itself. An empty "()" is
            // accepted, but after a comma another item must come.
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
        // Maps by distance, so the tokens from RK_SMTP to RK_FTP must keep the order of the
        // zl::Protocol enumerators that start at zl::SMTP.
        b_.protocols.add_item(static_cast<zl::Protocol>(zl::SMTP + (k - RK_SMTP)));
        return;
    case IK_CATEGORY:
        if (k < RK_CATEGORY_FIRST || k > RK_CATEGORY_LAST)
            syntax_error();
        // The first category token becomes 1 and the fifth 5. Token order and enumerator numbers
        // must therefore change together, and the same holds for the threat types below.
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
    // Must be copied before advance(), which replaces the current token.
    b_.list_file = unquoted();
    advance();
    skip_space();
    take(RT_RPAREN);
}

void rule_parser_t::name()
{
    form_ = OF_LOOKUP;
    // A quoted name loses its delimiters, a bare word is taken whole. Callers have already checked
    // that the token is one of the two.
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
            // Zero in both fields stands for an entry without an address; the printer tests for
            // exactly that.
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
                // inet_pton() needs a terminated string, which a view into the rule text is not.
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
            // Kept aside because reading on replaces the token. The pair is added only when its
            // second string is there, so no half pair reaches the builder.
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
    // The second name alone selects the condition kind; the first must be "proc".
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
    // The space is optional before both operand forms here, while match_operand() insists on one
    // before a name.
    skip_space();
    if (t_.kind == RT_LPAREN)
        pairs();
    else if (t_.kind == RT_STRING || t_.kind == RT_WORD)
        name();
    else
        syntax_error();
}

} // namespace sx_rule_detail

using sx_rule_detail::rule_parser_t;

// Adds to the set without clearing it, so several texts can be parsed into one set.
void sx_rule_parse(const char* begin, const char* end, zl::RuleSet& set) { rule_parser_t(begin, end, set).run(); }

void sx_rule_parse(const std::string& text, zl::RuleSet& set)
{
    sx_rule_parse(text.data(), text.data() + text.size(), set);
}

template <> void sx_lex_cast<zl::RuleSet>(zl::RuleSet* value, const sx_lex_items_t& items)
{
    // No items is an error, whereas one empty item is a valid empty set.
    if (items.empty())
        fail_invalid();
    value->Clear();
    // Each item is parsed by a parser of its own, so no state carries over from one rule text to
    // the next. Nothing is rolled back here if a later item throws.
    for (const std::string& item : items)
        sx_rule_parse(item, *value);
}
