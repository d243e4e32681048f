// Members of the lexical value family written as brace-enclosed tuples of quoted texts.

#include "lex_util.hpp"

#include <framework/lex/tuples.hpp>

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <optional>

using namespace sx_lex_detail;

// Reads and prints tuples such as {"a", "b"}. Printing puts each text in double quotes and doubles
// the inner ones, so a"b becomes "a""b". Reading takes the last lexical item, tries the possible
// ends of each quoted text until the rest of the tuple fits, and only then removes the quotes. The
// target message is not touched before the whole text has matched, so a malformed tuple leaves it
// as it was.
std::string sx_quote(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string sx_unquote(const std::string& quoted)
{
    // Too short to hold two delimiters, so there is nothing inside.
    if (quoted.size() < 2)
        return std::string();
    const char q = quoted.front() == '"' ? '"' : '\'';
    std::string out;
    out.reserve(quoted.size() - 2);
    const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        // Skips the second of two delimiters in a row: "a""b" gives a"b. The other kind of quote
        // is copied as it stands.
        if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q)
            ++i;
    }
    return out;
}

namespace {

// The possible ends (one past the closing quote) of a quoted text starting at `p`, longest
// first: a quote inside may close the text or, when doubled, stand for one quote.
std::vector<const char*> quoted_ends(const char* p, const char* e)
{
    std::vector<const char*> ends;
    // No opening quote means no ends, so the caller's loop does not run and the match fails.
    if (p == e || (*p != '"' && *p != '\''))
        return ends;
    const char q = *p++;
    while (p != e && *p != '\r' && *p != '\n') {
        if (*p == q) {
            // For "a""b" the ends found are at offsets 3 and 6, returned as 6, 3. A quote that is
            // not doubled closes the text for certain and stops the scan, as does a line break.
            ends.push_back(p + 1);
            if (p + 1 != e && p[1] == q) {
                p += 2;
                continue;
            }
            break;
        }
        ++p;
    }
    return {ends.rbegin(), ends.rend()};
}

// The range must include both delimiters, since sx_unquote() drops the outer characters.
std::string unquote_range(const char* b, const char* e) { return sx_unquote(std::string(b, e)); }

// blanks "{" blanks a blanks "," blanks b blanks "}" blanks, a and b quoted texts.
bool match_pair(const std::string& text, std::string& first, std::string& second)
{
    cursor_t c(text);
    c.blanks();
    if (!c.ch('{'))
        return false;
    c.blanks();
    const char* a = c.p;
    for (const char* a_end : quoted_ends(c.p, c.e)) {
        // A fresh cursor for each candidate end leaves the outer one in place for the next try.
        cursor_t r{std::string_view(a_end, static_cast<std::size_t>(c.e - a_end))};
        r.blanks();
        if (!r.ch(','))
            continue;
        r.blanks();
        const char* b = r.p;
        for (const char* b_end : quoted_ends(r.p, r.e)) {
            cursor_t t{std::string_view(b_end, static_cast<std::size_t>(r.e - b_end))};
            t.blanks();
            if (!t.ch('}'))
                continue;
            t.blanks();
            // Text left after the closing brace rejects this candidate.
            if (!t.at_end())
                continue;
            // The outputs are written only on a full match, so failed tries leave them alone.
            first = unquote_range(a, a_end);
            second = unquote_range(b, b_end);
            return true;
        }
    }
    return false;
}

// A part of a connection match: a quoted text or "*" (nullopt). Calls `rest` with each way
// the part can end, longest first, until it accepts.
template <class Rest> bool quoted_or_star(const char* p, const char* e, Rest rest)
{
    // A star can end in only one way, so the answer of the rest is final.
    if (p != e && *p == '*')
        return rest(p + 1, std::optional<std::string>());
    for (const char* end : quoted_ends(p, e)) {
        if (rest(end, std::optional<std::string>(unquote_range(p, end))))
            return true;
    }
    return false;
}

const char* skip_blanks(const char* p, const char* e)
{
    while (p != e && is_blank(*p))
        ++p;
    return p;
}

} // namespace

template <> void sx_lex_cast<zl::StringPair>(zl::StringPair* value, const sx_lex_items_t& items)
{
    std::string first, second;
    if (!match_pair(last_item(items), first, second))
        fail_invalid();
    value->set_first(first);
    value->set_second(second);
}

template <> void sx_lex_cast<zl::StringBytesPair>(zl::StringBytesPair* value, const sx_lex_items_t& items)
{
    std::string first, second;
    if (!match_pair(last_item(items), first, second))
        fail_invalid();
    value->set_first(first);
    value->set_second(second);
}

sx_lex_items_t sx_lex_print(const zl::StringPair& value)
{
    return {"{" + sx_quote(value.first()) + ", " + sx_quote(value.second()) + "}"};
}

sx_lex_items_t sx_lex_print(const zl::StringBytesPair& value)
{
    return {"{" + sx_quote(value.first()) + ", " + sx_quote(value.second()) + "}"};
}

template <> void sx_lex_cast<zl::ConnectionMatch>(zl::ConnectionMatch* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    const char* e = text.data() + text.size();
    std::optional<std::string> path, address;
    std::optional<std::string_view> port; // nullopt for "*"

    const char* p = skip_blanks(text.data(), e);
    bool matched = false;
    if (p != e && *p == '{') {
        p = skip_blanks(p + 1, e);
        // The callbacks nest: the first part's covers the comma and the second part, whose own
        // covers the port and the closing brace. A refusal from the inside makes quoted_or_star()
        // try the next end.
        matched = quoted_or_star(p, e, [&](const char* q, std::optional<std::string> a) {
            q = skip_blanks(q, e);
            if (q == e || *q != ',')
                return false;
            q = skip_blanks(q + 1, e);
            return quoted_or_star(q, e, [&](const char* r, std::optional<std::string> b) {
                r = skip_blanks(r, e);
                if (r == e || *r != ',')
                    return false;
                r = skip_blanks(r + 1, e);
                std::optional<std::string_view> c;
                if (r != e && *r == '*') {
                    ++r;
                } else {
                    const char* s = r;
                    while (r != e && is_digit(*r))
                        ++r;
                    // Points into the text, which lives until the end of this function, so the
                    // port can be converted after matching.
                    c = std::string_view(s, static_cast<std::size_t>(r - s));
                }
                r = skip_blanks(r, e);
                if (r == e || *r != '}')
                    return false;
                r = skip_blanks(r + 1, e);
                if (r != e)
                    return false;
                // Moved only once everything has been accepted, because the first part is still
                // needed while other ends of the second are tried.
                path = std::move(a);
                address = std::move(b);
                port = c;
                return true;
            });
        });
    }
    if (!matched)
        fail_invalid();
    // A part given as "*" sets nothing, so in a fresh message its field stays absent, and the
    // printer shows an absent field as "*".
    if (path)
        value->set_exe_path(*path);
    if (address)
        value->set_address(*address);
    if (port)
        value->set_port(to_uint16(*port));
}

sx_lex_items_t sx_lex_print(const zl::ConnectionMatch& value)
{
    std::string text = "{";
    text += value.has_exe_path() ? sx_quote(value.exe_path()) : std::string("*");
    text += ", ";
    text += value.has_address() ? sx_quote(value.address()) : std::string("*");
    text += ", ";
    text += value.has_port() ? std::to_string(value.port()) : std::string("*");
    text += "}";
    return {text};
}
