#pragma once
// The lexical value family: every structured configuration value has a parser that fills a
// message from the items of an option value (the last item counts) and a printer that renders
// it back as items. This header holds the common declarations and the keyword-and-number
// members: truth values, firewall marks, netfilter queue numbers, local users and log
// destinations.
//
// Bad values are refused with boost::system::system_error carrying EC_INVALID_OPTION_VALUE
// of the "zl.Error" category (firewall marks and queue numbers: sx_proto_exception_t with the
// same code), unless a member says otherwise.

#include <fwmark.pb.h>
#include <local_user.pb.h>
#include <log.pb.h>
#include <nfqueue.pb.h>

#include <string>
#include <vector>

using sx_lex_items_t = std::vector<std::string>;

// Fills *value from the items; one specialisation per member of the family.
template <class T> void sx_lex_cast(T* value, const sx_lex_items_t& items);

// Truth values.
bool sx_parse_bool(const std::string& text);
std::string sx_print_on_off(bool value);
std::string sx_print_yes_no(bool value);

template <> void sx_lex_cast<zl::FwMark>(zl::FwMark* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::FwMarkOptional>(zl::FwMarkOptional* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::NfqueueNumber>(zl::NfqueueNumber* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::LocalUser>(zl::LocalUser* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::Log>(zl::Log* value, const sx_lex_items_t& items);

sx_lex_items_t sx_lex_print(const zl::FwMark& value);
sx_lex_items_t sx_lex_print(const zl::FwMarkOptional& value);
sx_lex_items_t sx_lex_print(const zl::NfqueueNumber& value);
sx_lex_items_t sx_lex_print(const zl::LocalUser& value);
sx_lex_items_t sx_lex_print(const zl::Log& value);
