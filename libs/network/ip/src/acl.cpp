// The IP access list: its text form, matching, and the text and XML writers.
#include "network/ip/acl.hpp"

#include <string_view>
#include <utility>

#include "runtime/log/exceptions.hpp"

namespace network::ip {

namespace {

// A "%.*s" format takes an int precision, and these views need not end in a NUL, so error texts
// pass this length with the pointer.
int length_of(const runtime::lstr_t& text) { return static_cast<int>(text.len); }

// Length of the longest of the prefixes that starts the text, 0 for none.
template <std::size_t N> std::size_t prefix_length(const runtime::lstr_t& text, const char* const (&prefixes)[N])
{
    std::size_t longest = 0;
    for (const char* p : prefixes) {
        const std::string_view prefix(p);
        if (prefix.size() > longest && text.view().starts_with(prefix))
            longest = prefix.size();
    }
    return longest;
}

// List entries may carry tcp or ssl forms only; "udp/" in a list raises, though allows_address
// accepts it for a sender.
constexpr const char* list_prefixes[] = {"tcp/", "ssl/", "tcp://", "ssl://"};
constexpr const char* ip_prefixes[] = {"ssl/", "tcp/", "udp/", "ssl://", "tcp://", "udp://"};
constexpr const char* local_prefixes[] = {"udx/", "udx://", "unx/", "unx://", "ussl/", "ussl://"};

void skip_blanks(runtime::lstr_t& text) { text.skip(' '); }

// The entries of one "{ ... }" list, added to `out`'s lists (or only
// checked when `out` is null).
void parse_entries(runtime::lstr_t entries, acl_t* out, bool allow)
{
    while (true) {
        skip_blanks(entries);
        if (entries.empty())
            return;
        runtime::lstr_t entry = entries.split_first(' ');
        const std::size_t prefix = prefix_length(entry, list_prefixes);
        if (prefix == 0)
            exceptions_namespace::raise_BUG_exception("unknown ACL proto prefix in \"%.*s\"", length_of(entry),
                                                      entry.ptr);
        if (out == nullptr)
            continue;
        const runtime::lstr_t network(entry.ptr + prefix, entry.len - prefix);
        if (!network.empty() && network[0] == '[') {
            ip6_network_t v6;
            parse_ip6_network(v6, network, 128, false);
            allow ? out->allow(v6) : out->deny(v6);
        } else {
            ip4_network_t v4;
            parse_ip4_network(v4, network, 32, false);
            allow ? out->allow(v4) : out->deny(v4);
        }
    }
}

// `deny_first` settles the networks found in neither list and those found in both. When it is set,
// neither and both mean refused, so only a network in `allowed` alone passes. When it is clear,
// neither and both mean accepted, so only a network in `denied` alone is refused.
template <typename Network>
bool decide(bool deny_first, const std::vector<Network>& allowed, const std::vector<Network>& denied,
            const Network& network) noexcept
{
    const auto in = [&network](const std::vector<Network>& list) {
        for (const auto& entry : list)
            if (entry.contains(network))
                return true;
        return false;
    };
    if (deny_first)
        return !in(denied) && in(allowed);
    return in(allowed) || !in(denied);
}

template <typename Network> void append_entries(std::string& out, const char* title, const std::vector<Network>& list)
{
    out += title;
    for (const auto& entry : list) {
        out += ' ';
        entry.append_text(out);
    }
}

bool write_line(FILE* out, unsigned indent, const std::string& text)
{
    // "%*s" with an empty string writes `indent` spaces; a negative fprintf result is how a failed
    // write reaches write_xml.
    return std::fprintf(out, "%*s%s\n", static_cast<int>(indent), "", text.c_str()) >= 0;
}

template <typename Network>
bool write_entries(FILE* out, unsigned indent, const char* tag, const std::vector<Network>& list)
{
    for (const auto& entry : list) {
        std::string line = "<";
        line += tag;
        line += " address=\"";
        entry.append_text(line);
        line += "\"/>";
        if (!write_line(out, indent + 2, line))
            return false;
    }
    return true;
}

} // namespace

// A null `out` stores nothing. Sections may come in any order and repeat: nothing is cleared here,
// so lists grow, and the last Priority wins. "none" counts only as the whole text, in any letter
// case, and leaves the lists as they were.
void acl_t::parse(runtime::lstr_t text, acl_t* out)
{
    if (text.iequals("none")) {
        if (out != nullptr)
            out->enabled = false;
        return;
    }
    while (true) {
        skip_blanks(text);
        if (text.empty())
            break;
        // The name ends at a blank, so "Allow { }" gives "Allow" and then the brace, but "Allow{
        // }" raises as the unknown section "Allow{".
        const runtime::lstr_t section = text.split_first(' ');
        skip_blanks(text);
        if (section.equals("Priority")) {
            const runtime::lstr_t word = text.split_first(' ');
            if (word.equals("allow")) {
                if (out != nullptr)
                    out->deny_first = false;
            } else if (word.equals("deny")) {
                if (out != nullptr)
                    out->deny_first = true;
            } else {
                exceptions_namespace::raise_BUG_exception("unknown ACL priority %.*s", length_of(word), word.ptr);
            }
        } else if (section.equals("Allow") || section.equals("Deny")) {
            if (text.empty() || text[0] != '{')
                exceptions_namespace::raise_BUG_exception("ACL list \"%.*s\" must start from '{'", length_of(section),
                                                          section.ptr);
            text.pop_front();
            // Up to the closing brace, or the rest of the text without one.
            const runtime::lstr_t entries = text.split_first('}');
            parse_entries(entries, out, section.equals("Allow"));
        } else {
            exceptions_namespace::raise_BUG_exception("unknown ACL section %.*s", length_of(section), section.ptr);
        }
    }
    // Set last: a text that raises midway leaves `enabled` unchanged, while the priority and
    // entries read before that stay in `out`.
    if (out != nullptr)
        out->enabled = true;
}

bool acl_t::allows(const ip4_network_t& network) const noexcept
{
    if (!enabled)
        return true;
    return decide(deny_first, allow4, deny4, network);
}

bool acl_t::allows(const ip6_network_t& network) const noexcept
{
    if (!enabled)
        return true;
    // A dual-stack socket reports an IPv4 sender as ::ffff:a.b.c.d.
    ip4_network_t mapped;
    if (network.mapped_ip4(mapped))
        return decide(deny_first, allow4, deny4, mapped);
    return decide(deny_first, allow6, deny6, network);
}

bool acl_t::allows_address(runtime::lstr_t text) const
{
    // Checked before the text is looked at, so a malformed address raises only while the list is
    // enabled.
    if (!enabled)
        return true;
    const runtime::lstr_t whole = text;
    const auto no_port = [&whole]() {
        exceptions_namespace::raise_net_address_format_exception(
            "invalid generic address \"%.*s\" because it does not contain port/socket number", length_of(whole),
            whole.ptr);
    };
    const std::size_t prefix = prefix_length(text, ip_prefixes);
    if (prefix != 0) {
        runtime::lstr_t rest(text.ptr + prefix, text.len - prefix);
        const std::int64_t colon = rest.rfind_char(':');
        if (colon <= 0)
            no_port();
        const runtime::lstr_t host(rest.ptr, static_cast<std::size_t>(colon));
        if (host[0] == '[' && rest.contains(']')) {
            ip6_network_t v6;
            parse_ip6_network(v6, host, 128, false);
            return allows(v6);
        }
        ip4_network_t v4;
        parse_ip4_network(v4, host, 32, false);
        return allows(v4);
    }
    if (text.empty())
        no_port();
    // A Unix-domain peer has no IP network to look up, so an enabled list refuses it whatever its
    // entries and priority.
    if (prefix_length(text, local_prefixes) != 0)
        return false;
    exceptions_namespace::raise_net_address_format_exception("unknown generic address \"%.*s\"", length_of(text),
                                                             text.ptr);
}

void acl_t::to_text(std::string& out) const
{
    // Headings are written for empty lists too: with no entries and `deny_first` set the text is
    // "D +IP: -IP: +IPv6: -IPv6:". `enabled` does not show.
    out += deny_first ? 'D' : 'A';
    append_entries(out, " +IP:", allow4);
    append_entries(out, " -IP:", deny4);
    append_entries(out, " +IPv6:", allow6);
    append_entries(out, " -IPv6:", deny6);
}

bool acl_t::write_xml(FILE* out, unsigned indent) const
{
    // The && chain keeps the element order and stops at the first failed write, which leaves the
    // output cut short.
    return write_line(out, indent, std::string("<priority mode=\"") + (deny_first ? "deny" : "allow") + "\"/>") &&
        write_line(out, indent, "<allow>") && write_entries(out, indent, "ip", allow4) &&
        write_entries(out, indent, "ip6", allow6) && write_line(out, indent, "</allow>") &&
        write_line(out, indent, "<deny>") && write_entries(out, indent, "ip", deny4) &&
        write_entries(out, indent, "ip6", deny6) && write_line(out, indent, "</deny>");
}

void acl_t::swap(acl_t& other) noexcept
{
    // Exchanging the vectors copies no entries and cannot throw. A field added to the class has to
    // be swapped here too.
    std::swap(enabled, other.enabled);
    std::swap(deny_first, other.deny_first);
    allow4.swap(other.allow4);
    deny4.swap(other.deny4);
    allow6.swap(other.allow6);
    deny6.swap(other.deny6);
}

} // namespace network::ip
