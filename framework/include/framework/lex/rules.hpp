#pragma once
// The rule language: the compiler from rule text to zl::RuleSet and the printer back.

#include <framework/lex/lex.hpp>

#include <rules.pb.h>

#include <ostream>

// Compiles the text [begin, end) (any bytes) and appends its rules to `set`. Failures raise
// boost::system::system_error (mostly EC_INVALID_OPTION_VALUE with a detail in front of the
// code's text); the rules stored before the failure stay in `set`.
void sx_rule_parse(const char* begin, const char* end, zl::RuleSet& set);
void sx_rule_parse(const std::string& text, zl::RuleSet& set);

// Clears the set, then compiles every item into it in order.
template <> void sx_lex_cast<zl::RuleSet>(zl::RuleSet* value, const sx_lex_items_t& items);

// The printers write rule-language text.
std::ostream& sx_rule_print(std::ostream& out, const zl::RuleCondition& condition);
std::ostream& sx_rule_print(std::ostream& out, const zl::RuleAction& action);
std::ostream& sx_rule_print(std::ostream& out, const zl::Rule& rule);

// One item with the condition's or the action's text.
sx_lex_items_t sx_lex_print(const zl::RuleCondition& value);
sx_lex_items_t sx_lex_print(const zl::RuleAction& value);
// One item per rule; a set without rules gives one empty item.
sx_lex_items_t sx_lex_print(const zl::RuleSet& value);
