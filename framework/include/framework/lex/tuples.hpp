#pragma once
// Members of the lexical value family written as brace-enclosed tuples of quoted texts: string
// pairs and connection matches.

#include <framework/lex/lex.hpp>

#include <connection_match.pb.h>
#include <pair.pb.h>

// The printed form of a text: double quotes around it, inner double quotes doubled.
std::string sx_quote(const std::string& text);
// The text of a quoted text that a grammar has already matched (either kind of quotes).
std::string sx_unquote(const std::string& quoted);

template <> void sx_lex_cast<zl::StringPair>(zl::StringPair* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::StringBytesPair>(zl::StringBytesPair* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::ConnectionMatch>(zl::ConnectionMatch* value, const sx_lex_items_t& items);

sx_lex_items_t sx_lex_print(const zl::StringPair& value);
sx_lex_items_t sx_lex_print(const zl::StringBytesPair& value);
sx_lex_items_t sx_lex_print(const zl::ConnectionMatch& value);
