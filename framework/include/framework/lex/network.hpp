#pragma once
// Network members of the lexical value family: interception settings, IP networks, addresses,
// sockets and HTTP proxy URLs.

#include <framework/lex/lex.hpp>

#include <interception_mode.pb.h>
#include <network.pb.h>
#include <proxy.pb.h>
#include <socket.pb.h>

template <> void sx_lex_cast<zl::InterceptionMode>(zl::InterceptionMode* value, const sx_lex_items_t& items);
template <>
void sx_lex_cast<zl::InterfaceInterceptionMode>(zl::InterfaceInterceptionMode* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::IPNetwork>(zl::IPNetwork* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::IPAddress>(zl::IPAddress* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::IPSocket>(zl::IPSocket* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::IPSocketAnyPort>(zl::IPSocketAnyPort* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::OptionalIPSocket>(zl::OptionalIPSocket* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::AnySocket>(zl::AnySocket* value, const sx_lex_items_t& items);
template <> void sx_lex_cast<zl::Proxy>(zl::Proxy* value, const sx_lex_items_t& items);

sx_lex_items_t sx_lex_print(const zl::InterceptionMode& value);
sx_lex_items_t sx_lex_print(const zl::InterfaceInterceptionMode& value);
sx_lex_items_t sx_lex_print(const zl::IPNetwork& value);
sx_lex_items_t sx_lex_print(const zl::IPAddress& value);
sx_lex_items_t sx_lex_print(const zl::IPSocket& value);
sx_lex_items_t sx_lex_print(const zl::IPSocketAnyPort& value);
sx_lex_items_t sx_lex_print(const zl::OptionalIPSocket& value);
sx_lex_items_t sx_lex_print(const zl::AnySocket& value);
// The whole URL, password included: for the configuration daemon and configuration files.
sx_lex_items_t sx_lex_print(const zl::Proxy& value);
// The same with the password replaced by "***": for log lines.
sx_lex_items_t sx_lex_print_masked(const zl::Proxy& value);

// The escapes of a proxy URL's user and password (":" "%3A", "@" "%40", "%" "%25").
std::string sx_url_escape(const std::string& text);
std::string sx_url_unescape(const std::string& text);
