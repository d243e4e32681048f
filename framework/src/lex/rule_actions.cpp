// The actions of the rule language: how each is read and how it is stored in its rule.

#include "rule_parser.hpp"

#include <framework/lex/network.hpp>

#include <cerrno>
#include <charconv>

using namespace sx_lex_detail;

namespace sx_rule_detail {

// Every action form; the action is stored by after_action (or, for the forms that may go
// on after a space, when that space is accepted).
void rule_parser_t::action()
{
    // The keyword is kept because t_ moves on with advance(), and the later steps still need to
    // know which action was begun.
    const sx_rule_token_t head = t_.kind;
    switch (head) {
    case RK_REJECT:
    case RK_TEMPFAIL:
    case RK_REPACK: {
        member_ = head == RK_REJECT ? AM_REJECT : head == RK_TEMPFAIL ? AM_TEMPFAIL : AM_REPACK;
        advance();
        // Without a space the action is complete but only noted in member_, and after_action
        // stores it.
        if (t_.kind != RT_SPACE)
            return;
        // The space ends the action unless a description or "as _match" follows.
        zl::RuleAction* stored = store_action();
        // The action is already in its rule at this point, so the pointer returned by store_action
        // is the way to add a description to it. store_action has also ended the current rule, and
        // b_.rule() should not be asked for it again.
        advance();
        if (t_.kind == RT_STRING) {
            std::string text = unquoted();
            // An empty string leaves the description unset, so REJECT "" is stored like a plain
            // REJECT.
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
            // The actions share a oneof, so this replaces the plain repack stored above.
            if (stored->action_case() != zl::RuleAction::kRepackAsMatch)
                stored->mutable_repack_as_match();
            advance();
        } else {
            // The space separated this rule from what follows.
            member_ = AM_NONE;
            // The space token has already been consumed. The flag tells after_action so, and it
            // then does not look for another one.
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
        // Each space before this point is required, and BLOCK has no form without "as": anything
        // but the two known words is a syntax error.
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
        // The setting is remembered because it decides both the kind of value that must follow "="
        // and the member that is stored.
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
            // The text waits in b_ until store_action moves it into the rule. Both directory
            // settings share this one field, and member_ tells them apart.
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
        // Reads one or more parts joined by "+", each a string or the value variable. A string,
        // the variable and another string give three components in that order. An empty list, or a
        // "+" before the parenthesis, is a syntax error.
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
        // A space completes the pending action, so it is stored at once. The member_ tests in the
        // cases below then find AM_NONE and do not store it a second time.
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
            // The pending action has to be stored before add_rule() below, because the copy is
            // taken from the last finished rule.
            if (member_ != AM_NONE)
                store_action();
            advance();
            skip_space();
            if (!is_action_start(t_.kind))
                syntax_error();
            // The chained action makes a copy of the last rule, whose action it then replaces.
            b_.current = b_.target.add_rule();
            // The new rule is already the last one, so its predecessor is at size - 2: with three
            // rules after the add, rule 1 is copied to rule 2. The chained action thus applies
            // under the same conditions.
            b_.current->CopyFrom(b_.target.rule(b_.target.rule_size() - 2));
            action();
            continue;
        case RT_SEMICOLON:
            if (member_ != AM_NONE)
                store_action();
            // A run of semicolons counts as one separator, and a trailing one before the end is
            // allowed.
            while (t_.kind == RT_SEMICOLON) {
                advance();
                skip_space();
            }
            if (t_.kind == RT_END)
                return;
            rule();
            continue;
        default:
            // The next rule may follow without a semicolon, but only with a token that can begin a
            // rule. The check comes before the store, so a stray token fails first.
            if (t_.kind != RT_COLON && !is_action_start(t_.kind) && !is_condition_start(t_.kind))
                syntax_error();
            if (member_ != AM_NONE)
                store_action();
            rule();
            continue;
        }
    }
}

zl::RuleAction* rule_parser_t::store_action()
{
    zl::RuleAction* a = b_.rule()->mutable_action();
    const action_member_t member = member_;
    // The member is cleared before the switch, so an action is stored once even though several
    // places call this. Callers test for AM_NONE first, because even then the line above would
    // create an empty action in the rule.
    member_ = AM_NONE;
    // The rule is finished with its action. A chained action points b_.current at its own copy
    // before it gets here.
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
        // The first "set_" is the setter prefix of protobuf and the second belongs to the field's
        // name.
        a->set_set_unwrap_ssl(unwrap_ssl_);
        break;
    case AM_SET_HTTP_TEMPLATES_DIR:
        a->set_set_http_templates_dir(std::move(b_.templates_dir));
        // A moved-from string has an unspecified content, so it is cleared before the next action
        // uses the field.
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
        // Swap hands the parts over without copying and takes the rule's old list in exchange. In
        // a chained rule that list can hold the parts copied from the previous CHANGE_HEADER, and
        // the Clear below throws them away so that they do not reach the next action.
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

} // namespace sx_rule_detail
