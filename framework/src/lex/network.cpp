// Network members of the lexical value family: interception settings, IP networks, addresses,
// sockets and HTTP proxy URLs.

#include "lex_util.hpp"

#include <framework/lex/network.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>

#include <climits>
#include <cstdint>
#include <limits>

using namespace sx_lex_detail;
namespace ip = boost::asio::ip;

namespace {

// A run of decimal digits as a number no larger than `max`; anything larger is refused.
std::uint32_t decimal_in_range(std::string_view digits, std::uint32_t max)
{
    // The limit is tested after each digit, so n is at most max before the next step and n * 10 +
    // 9 always fits in 64 bits, however long the text is. With max 65535, "70000" passes 7000 and
    // is refused at 70000. An empty view gives 0.
    std::uint64_t n = 0;
    for (char c : digits) {
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > max)
            fail_invalid();
    }
    return static_cast<std::uint32_t>(n);
}

// The port of the simple interception setting: a leading 0 makes the digits octal and the
// first 8 or 9 ends the number, as configuration texts have always been read; the value must
// still be a port number.
std::uint32_t octal_aware_port(std::string_view digits)
{
    // A lone "0" is plain decimal. "010" gives 8, "0178" reads 1 and 7, stops at the 8 and gives
    // 15, and "08080" stops at once and gives 0.
    if (digits.size() > 1 && digits.front() == '0') {
        std::uint64_t n = 0;
        for (char c : digits.substr(1)) {
            if (c > '7')
                break;
            n = n * 8 + static_cast<unsigned>(c - '0');
            if (n > 65535)
                fail_invalid();
        }
        return static_cast<std::uint32_t>(n);
    }
    return decimal_in_range(digits, 65535);
}

} // namespace

// ---- interception settings ----------------------------------------------------------------

template <> void sx_lex_cast<zl::InterceptionMode>(zl::InterceptionMode* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    cursor_t c(text);
    std::string_view port;
    // A mismatch at any depth reports nothing itself. Control drops out of the nested ifs to the
    // "auto" and "off" tests, which such a text cannot pass either, and the refusal comes at the
    // end.
    if (c.word_ci("manual")) {
        c.blanks();
        if (c.ch('(')) {
            c.blanks();
            if (c.word_ci("port:")) {
                c.blanks();
                if (c.digits(port)) {
                    c.blanks();
                    if (c.ch(')') && c.at_end()) {
                        // The port is converted before the first setter runs, so a port that is
                        // out of range leaves the value as it was.
                        const std::uint32_t number = octal_aware_port(port);
                        value->set_mode(zl::InterceptionMode::IM_MANUAL);
                        value->set_port(number);
                        return;
                    }
                }
            }
        }
    }
    // The whole text is compared here, so "Auto" is accepted in any letter case, but blanks around
    // it are refused.
    if (iequals(text, "auto")) {
        value->set_mode(zl::InterceptionMode::IM_AUTO);
        return;
    }
    if (iequals(text, "off")) {
        value->set_mode(zl::InterceptionMode::IM_OFF);
        return;
    }
    fail_invalid();
}

sx_lex_items_t sx_lex_print(const zl::InterceptionMode& value)
{
    // A value without a mode prints as an empty list, which stands for "not set" and is different
    // from a list with one empty text.
    if (!value.has_mode())
        return {};
    switch (value.mode()) {
    case zl::InterceptionMode::IM_OFF:
        return {"Off"};
    case zl::InterceptionMode::IM_AUTO:
        return {"Auto"};
    case zl::InterceptionMode::IM_MANUAL:
        // The port is printed in decimal without a leading zero, so octal_aware_port reads the
        // same number back.
        return {"Manual (port: " + std::to_string(value.port()) + ")"};
    default:
        return {};
    }
}

namespace {

// "auto"/"proxy" ( interface: i protected: l ), the keyword already read.
bool interface_form(cursor_t c, zl::InterfaceInterceptionMode* value, bool automatic)
{
    // The cursor is a copy, so the caller's position does not move. A text of another shape
    // returns false and lets the caller try further forms, while a number out of range in a
    // matching text throws from decimal_in_range.
    std::string_view interface, list;
    c.blanks();
    if (!c.ch('('))
        return false;
    c.blanks();
    if (!c.word_ci("interface:"))
        return false;
    c.blanks();
    // Only letters, digits and "_" belong to the name. "eth0.1" stops at the dot, and the search
    // for "protected:" then fails.
    if (!c.word(interface))
        return false;
    c.blanks();
    if (!c.word_ci("protected:"))
        return false;
    c.blanks();
    if (!c.run([](char ch) { return is_digit(ch) || ch == ','; }, list))
        return false;
    c.blanks();
    if (!c.ch(')') || !c.at_end())
        return false;

    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string_view piece = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
        // An empty piece counts as 0, so "1,,3" gives 1, 0, 3 and "5," gives 5, 0.
        numbers.push_back(piece.empty() ? 0 : decimal_in_range(piece, std::numeric_limits<std::uint32_t>::max()));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // All numbers have been converted by now, so a refused list never leaves the value half
    // written.
    value->set_mode(zl::InterfaceInterceptionMode::IIM_AUTO);
    value->set_interface(std::string(interface));
    value->set_automatic(automatic);
    for (std::uint32_t n : numbers)
        value->add_protected_list(n);
    return true;
}

} // namespace

template <>
void sx_lex_cast<zl::InterfaceInterceptionMode>(zl::InterfaceInterceptionMode* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    {
        // Each form starts with a fresh cursor, because a failed attempt leaves its cursor
        // somewhere in the middle of the text.
        cursor_t c(text);
        std::string_view port, mark;
        if (c.word_ci("manual")) {
            c.blanks();
            if (c.ch('(')) {
                c.blanks();
                if (c.word_ci("port:")) {
                    c.blanks();
                    if (c.digits(port)) {
                        c.blanks();
                        if (c.word_ci("mark:")) {
                            c.blanks();
                            if (c.digits(mark)) {
                                c.blanks();
                                if (c.ch(')') && c.at_end()) {
                                    // Both numbers are converted before anything is stored, so a
                                    // bad mark does not leave a new port behind.
                                    const std::uint32_t p = decimal_in_range(port, 65535);
                                    const std::uint32_t m =
                                        decimal_in_range(mark, std::numeric_limits<std::uint32_t>::max());
                                    value->set_mode(zl::InterfaceInterceptionMode::IIM_MANUAL);
                                    value->set_port(p);
                                    value->set_mark(m);
                                    return;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    {
        cursor_t c(text);
        // The keyword alone is not enough here: a bare "auto" has no parenthesis, so
        // interface_form returns false and the text is refused at the end. "auto" and "proxy" both
        // store IIM_AUTO and differ only in the automatic flag, which sx_lex_print uses to choose
        // the word.
        if (c.word_ci("auto") && interface_form(c, value, true))
            return;
    }
    {
        cursor_t c(text);
        if (c.word_ci("proxy") && interface_form(c, value, false))
            return;
    }
    if (iequals(text, "off")) {
        value->set_mode(zl::InterfaceInterceptionMode::IIM_OFF);
        return;
    }
    fail_invalid();
}

sx_lex_items_t sx_lex_print(const zl::InterfaceInterceptionMode& value)
{
    if (!value.has_mode())
        return {};
    switch (value.mode()) {
    case zl::InterfaceInterceptionMode::IIM_OFF:
        return {"Off"};
    case zl::InterfaceInterceptionMode::IIM_AUTO: {
        std::string text = value.automatic() ? "Auto (interface: " : "Proxy (interface: ";
        text += value.interface();
        text += " protected: ";
        for (int i = 0; i < value.protected_list_size(); ++i) {
            // No blank is put after the comma, because interface_form reads the list as one run of
            // digits and commas, and a blank would end it.
            if (i != 0)
                text += ',';
            text += std::to_string(value.protected_list(i));
        }
        text += ')';
        return {text};
    }
    case zl::InterfaceInterceptionMode::IIM_MANUAL:
        return {"Manual (port:" + std::to_string(value.port()) + " mark:" + std::to_string(value.mark()) + ")"};
    default:
        return {};
    }
}

// ---- IP networks and addresses ------------------------------------------------------------

template <> void sx_lex_cast<zl::IPNetwork>(zl::IPNetwork* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    // The old content is dropped before the text is checked, so after a refusal the value is empty
    // and does not keep its former network.
    value->Clear();
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        fail_invalid();
    const std::string address_text = text.substr(0, slash);
    // Only the first slash splits the text. A second one lands in the prefix, where the number
    // conversion refuses it.
    const std::string prefix_text = text.substr(slash + 1);

    boost::system::error_code ec;
    const ip::address address = ip::make_address(address_text, ec);
    if (ec)
        fail_invalid();
    std::uint32_t prefix = 0;
    try {
        prefix = boost::lexical_cast<std::uint32_t>(prefix_text);
    } catch (const boost::bad_lexical_cast&) {
        // An empty or non-numeric prefix is turned into the same refusal as the other bad inputs
        // instead of letting the conversion's own exception out.
        fail_invalid();
    }

    if (address.is_v4()) {
        if (prefix > 32)
            fail_invalid();
        const std::uint32_t bits = address.to_v4().to_uint();
        const std::uint32_t host = prefix == 32 ? 0 : (prefix == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> prefix));
        if ((bits & host) != 0)
            fail_invalid();
    } else {
        if (prefix > 128)
            fail_invalid();
        const auto bytes = address.to_v6().to_bytes();
        // Bits are counted from the top bit of the first byte, and all those from the prefix
        // onwards must be zero. For /10 the test starts in byte 1 with mask 0x20, so fe80::/10
        // passes and febf::/10 is refused. With /128 the loop does not run.
        for (std::uint32_t bit = prefix; bit < 128; ++bit) {
            if (bytes[bit / 8] & (0x80u >> (bit % 8)))
                fail_invalid();
        }
    }
    // The address is stored as it was written, not in a normalised form, so printing gives back
    // the user's spelling.
    value->set_address(address_text);
    value->set_mask(prefix);
}

sx_lex_items_t sx_lex_print(const zl::IPNetwork& value)
{
    return {value.address() + "/" + std::to_string(value.mask())};
}

template <> void sx_lex_cast<zl::IPAddress>(zl::IPAddress* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    // An empty text is a legal value and stores an empty address. Other texts are parsed only to
    // check them and then stored as written.
    if (!text.empty()) {
        boost::system::error_code ec;
        ip::make_address(text, ec);
        if (ec)
            fail_invalid();
    }
    value->set_address(text);
}

sx_lex_items_t sx_lex_print(const zl::IPAddress& value) { return {value.address()}; }

// ---- IP sockets ---------------------------------------------------------------------------

namespace {

// The IPv4 form (a:p) or the IPv6 form ([a]:p) of an IP socket.
bool socket_form(const std::string& text, std::string_view& address, std::string_view& port)
{
    {
        // An IPv6 text begins with "[", which fails the first run, so the two forms cannot be
        // confused. The views point into the text and are meaningful only when the function
        // returns true.
        cursor_t c(text);
        if (c.run([](char ch) { return is_digit(ch) || ch == '.'; }, address) && c.ch(':') && c.digits(port) &&
            c.at_end())
            return true;
    }
    cursor_t c(text);
    auto v6 = [](char ch) {
        return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == ':' || ch == '.';
    };
    // Only the character set is checked here, not the address. "[::::]:80" passes this step and is
    // left for make_address to refuse. The run swallows every colon up to the "]", which is why
    // IPv6 needs the brackets to set the port apart.
    return c.ch('[') && c.run(v6, address) && c.ch(']') && c.ch(':') && c.digits(port) && c.at_end();
}

template <class Socket> void parse_ip_socket(Socket* value, const sx_lex_items_t& items, bool any_port)
{
    const std::string& text = last_item(items);
    // An empty text means "no socket" and stores port 0 for both socket types, even for the one
    // that refuses 0 in a written socket.
    if (text.empty()) {
        value->set_address(std::string());
        value->set_port(0);
        return;
    }
    std::string_view address_text, port_text;
    if (!socket_form(text, address_text, port_text))
        fail_invalid();
    // A text of the right shape can still fail here. Both conversions throw their own exceptions,
    // boost::system::system_error for the address and boost::bad_lexical_cast for the port.
    const ip::address address = ip::make_address(std::string(address_text));
    const std::uint16_t port = to_uint16(port_text);
    if (port == 0 && !any_port)
        fail_invalid();
    // The address is stored in its normalised form, so "[0:0:0:0:0:0:0:1]:80" is kept as "::1"
    // with port 80.
    value->set_address(address.to_string());
    value->set_port(port);
}

template <class Socket> sx_lex_items_t print_ip_socket(const Socket& value)
{
    if (value.address().empty())
        return {std::string()};
    // The stored address is parsed only to learn its family, because IPv6 needs brackets: "::1"
    // with port 80 prints as "[::1]:80". A stored text that is no address makes this throw.
    const ip::address address = ip::make_address(value.address());
    if (address.is_v6())
        return {"[" + value.address() + "]:" + std::to_string(value.port())};
    return {value.address() + ":" + std::to_string(value.port())};
}

} // namespace

template <> void sx_lex_cast<zl::IPSocket>(zl::IPSocket* value, const sx_lex_items_t& items)
{
    parse_ip_socket(value, items, false);
}

template <> void sx_lex_cast<zl::IPSocketAnyPort>(zl::IPSocketAnyPort* value, const sx_lex_items_t& items)
{
    parse_ip_socket(value, items, true);
}

sx_lex_items_t sx_lex_print(const zl::IPSocket& value) { return print_ip_socket(value); }
sx_lex_items_t sx_lex_print(const zl::IPSocketAnyPort& value) { return print_ip_socket(value); }

template <> void sx_lex_cast<zl::OptionalIPSocket>(zl::OptionalIPSocket* value, const sx_lex_items_t& items)
{
    // An empty list is accepted here and clears the socket. The other casts go through last_item,
    // which refuses it.
    if (!items.empty() && !items.front().empty()) {
        sx_lex_cast(value->mutable_socket(), items);
        return;
    }
    value->clear_socket();
}

sx_lex_items_t sx_lex_print(const zl::OptionalIPSocket& value)
{
    if (value.has_socket())
        return sx_lex_print(value.socket());
    return {std::string()};
}

template <> void sx_lex_cast<zl::AnySocket>(zl::AnySocket* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    // A lone "/" is not taken as a path. It goes on to socket_form and is refused there, as an
    // empty text is.
    if (text.size() > 1 && text.front() == '/') {
        value->set_local(text);
        return;
    }
    std::string_view address_text, port_text;
    if (!socket_form(text, address_text, port_text))
        fail_invalid();
    // The address and the path share a oneof, so this call drops a path stored earlier.
    zl::IPSocket* socket = value->mutable_ip();
    boost::system::error_code ec;
    ip::make_address(std::string(address_text), ec);
    if (ec)
        fail_invalid();
    std::uint16_t port = 0;
    try {
        port = to_uint16(port_text);
    } catch (const boost::bad_lexical_cast&) {
        fail_invalid();
    }
    // In contrast to parse_ip_socket, the address is kept as written and port 0 is accepted.
    socket->set_address(std::string(address_text));
    socket->set_port(port);
}

sx_lex_items_t sx_lex_print(const zl::AnySocket& value)
{
    switch (value.type_case()) {
    case zl::AnySocket::kLocal:
        return {value.local()};
    case zl::AnySocket::kIp:
        return sx_lex_print(value.ip());
    default:
        return {std::string()};
    }
}

// ---- proxy URLs ---------------------------------------------------------------------------

namespace {

// The two characters after a "%" that the escape protects ("3a" in any case, "25", "40").
bool escaped_percent(std::string_view next) noexcept { return iequals(next, "3a") || next == "25" || next == "40"; }

} // namespace

// ":" and "@" separate the parts of a proxy URL, so they may not appear raw in a user or password.
// A "%" is escaped only where sx_url_unescape would take it for an escape: "100%" stays as it is,
// while "%40" becomes "%2540".
std::string sx_url_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            out += "%3A";
        } else if (c == '@') {
            // At the last character i + 1 equals the size, which substr allows. The view is then
            // empty and the "%" stays plain.
            out += "%40";
        } else if (c == '%' && escaped_percent(std::string_view(text).substr(i + 1, 2))) {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

// The text is read once and the output is never read again, so "%2540" gives "%40" and not "@".
// This makes it the exact reverse of sx_url_escape. Escapes other than the three known ones are
// copied unchanged.
std::string sx_url_unescape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view next = std::string_view(text).substr(i, 3);
        if (next == "%25") {
            out += '%';
            // Two characters are skipped here and the third by the loop's own increment.
            i += 2;
        } else if (iequals(next, "%3a")) {
            out += ':';
            i += 2;
        } else if (next == "%40") {
            out += '@';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

bool is_alnum(char c) noexcept { return is_alpha(c) || is_digit(c); }

// label { "." label } [ "." ], label = alnum [ { alnum | "-" } alnum ].
bool valid_host(std::string_view host) noexcept
{
    if (host.empty())
        return false;
    // One closing dot is allowed, as in a fully qualified name. A second one leaves an empty label
    // behind, which the loop refuses.
    if (host.back() == '.')
        host.remove_suffix(1);
    if (host.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // A hyphen may stand only inside a label: "a-b" passes, "-a" and "a-" do not.
        if (label.empty() || !is_alnum(label.front()) || !is_alnum(label.back()))
            return false;
        for (char c : label)
            if (!is_alnum(c) && c != '-')
                return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// The views point into the text given to proxy_url, so that string must outlive them. An empty
// scheme or user means that the part was not written.
struct proxy_parts_t {
    std::string_view scheme, user, password, host, port;
};

// [ user ":" password "@" ] host ":" port, from the cursor to the end.
bool proxy_authority(cursor_t c, proxy_parts_t& parts, bool with_user)
{
    auto userinfo = [](char ch) { return ch != ':' && ch != '@'; };
    if (with_user) {
        // run needs at least one character, so a user without a password, or the reverse, does not
        // match. A literal ":" or "@" in either must be written as an escape.
        if (!c.run(userinfo, parts.user) || !c.ch(':') || !c.run(userinfo, parts.password) || !c.ch('@'))
            return false;
    } else {
        // The attempt with a user may have left views behind. For "proxy:3128" it reads user
        // "proxy" and password "3128" before it misses the "@". Without this reset the host would
        // also be stored as a user name.
        parts.user = parts.password = {};
    }
    std::string_view host;
    if (!c.run([](char ch) { return is_alnum(ch) || ch == '-' || ch == '.'; }, host) || !valid_host(host))
        return false;
    if (!c.ch(':') || !c.digits(parts.port) || !c.at_end())
        return false;
    parts.host = host;
    return true;
}

bool proxy_url(const std::string& text, proxy_parts_t& parts)
{
    cursor_t c(text);
    std::string_view scheme;
    // "proxy:3128" also begins like a scheme, but no "/" follows the colon. The text is then read
    // again from its start without a scheme.
    if (c.run(is_alpha, scheme) && c.ch(':') && c.ch('/') && c.ch('/')) {
        parts.scheme = scheme;
        if (proxy_authority(c, parts, true) || proxy_authority(c, parts, false))
            return true;
    }
    parts.scheme = {};
    cursor_t whole(text);
    return proxy_authority(whole, parts, true) || proxy_authority(whole, parts, false);
}

sx_lex_items_t print_proxy(const zl::Proxy& value, bool masked)
{
    // A proxy of another type prints as an empty text, which the cast reads back as
    // PROXY_TYPE_NONE.
    if (value.type() != zl::Proxy::PROXY_TYPE_HTTP)
        return {std::string()};
    std::string text = "http://";
    if (value.has_user() && value.has_password()) {
        text += sx_url_escape(value.user());
        text += ':';
        // The mask has a fixed length and so does not show how long the password is. Masked output
        // is for display only: read back, it would set the password to "***".
        text += masked ? std::string("***") : sx_url_escape(value.password());
        text += '@';
    }
    text += value.host();
    text += ':';
    text += std::to_string(value.port());
    return {text};
}

} // namespace

template <> void sx_lex_cast<zl::Proxy>(zl::Proxy* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    value->Clear();
    if (text.empty()) {
        value->set_type(zl::Proxy::PROXY_TYPE_NONE);
        return;
    }
    proxy_parts_t parts;
    if (!proxy_url(text, parts))
        fail_invalid();
    if (!parts.scheme.empty() && !iequals(parts.scheme, "http"))
        fail_invalid();
    value->set_type(zl::Proxy::PROXY_TYPE_HTTP);
    value->set_host(std::string(parts.host));
    const std::uint16_t port = to_uint16(parts.port);
    if (port == 0)
        fail_invalid();
    value->set_port(port);
    // The grammar gives either both user and password or neither, so testing the user is enough.
    // The escapes are undone only now, after the separators have been found.
    if (!parts.user.empty()) {
        value->set_user(sx_url_unescape(std::string(parts.user)));
        value->set_password(sx_url_unescape(std::string(parts.password)));
    }
}

sx_lex_items_t sx_lex_print(const zl::Proxy& value) { return print_proxy(value, false); }
sx_lex_items_t sx_lex_print_masked(const zl::Proxy& value) { return print_proxy(value, true); }
