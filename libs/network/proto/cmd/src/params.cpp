/*
 * Takes the parameter text of a command apart, checks how many parameters came, and reads and
 * writes blank-separated tokens. split_params yields a list whose entries point either into the
 * caller's text or into bytes the list owns, so the text must outlive the list. The count checks
 * raise a text protocol error that names the command. The token functions work on a cursor
 * instead, are stricter about blanks and raise parse exceptions.
 */
#include <network/proto/cmd/params.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/sys/base.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/numbers.hpp>
#include <runtime/text/quote.hpp>
#include <runtime/text/unicode.hpp>

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace network::proto {

namespace {
namespace proto_errors = network::proto::exceptions_namespace;

// The messages print the count with %u, which takes an unsigned and not a size_t.
unsigned as_u32(std::size_t n) { return static_cast<unsigned>(n); }
} // namespace

std::vector<std::string> params_t::strings(std::size_t first) const
{
    // Copies the parameters from the given index on, so the result no longer depends on the text
    // that was split. An index at or past the count gives an empty list.
    std::vector<std::string> out;
    for (std::size_t i = first; i < count_; ++i)
        out.emplace_back((*this)[i]);
    return out;
}

params_t split_params(runtime::lstr_t params, bool check_utf8)
{
    params_t out;
    if (params.empty())
        return out;
    const char* const text = params.ptr;
    const char* p = text;
    const char* end = text + params.len;
    while (end > p && end[-1] == ' ')
        --end;
    // Text of blanks alone leaves p equal to end here, and the list comes out empty.
    while (p < end && *p == ' ')
        ++p;
    // Offsets of unowned entries count from the untrimmed start of the text: " ab  c" gives offset
    // 1 with size 2, and offset 5 with size 1.
    out.text_ = text;
    // A parameter without '%' unquotes to its own bytes: it stays where it is, unless the runtime's
    // profiling counts every unquoting. Any other is unquoted into the list's own bytes.
    const bool counted = runtime::profiling != 0;
    while (p < end) {
        // Parameters are short: one look at each byte finds its end and whether it is quoted.
        const char* q = p;
        while (q < end && *q != ' ' && *q != '%')
            ++q;
        const bool quoted = q < end && *q == '%';
        if (quoted) {
            // The first scan stopped at the '%', so the end of this parameter is still to be
            // found: the next blank, or the end of the text.
            const auto* blank = static_cast<const char*>(std::memchr(q, ' ', static_cast<std::size_t>(end - q)));
            q = blank ? blank : end;
        }
        const auto size = static_cast<std::size_t>(q - p);
        params_t::entry_t& entry = out.add_entry();
        if (quoted || counted) {
            // The entry keeps an offset and not a pointer, because owned_ may move its storage as
            // later parameters are added.
            const std::size_t at = out.owned_.size();
            runtime::unquote_append(runtime::lstr_t(p, size), out.owned_);
            if (check_utf8 &&
                !unicode::local::is_valid_utf8(
                    unicode::local::text_view_t(out.owned_.data() + at,
                                                static_cast<std::int32_t>(out.owned_.size() - at)),
                    true)) {
                // This parameter is the last thing in owned_, so replacing everything from its
                // start touches no earlier one. A repair may change the length, which is why the
                // entry's size is taken afterwards.
                std::string repaired = out.owned_.substr(at);
                unicode::local::make_valid_utf8(repaired);
                out.owned_.replace(at, std::string::npos, repaired);
            }
            // owned_bit marks the offset as one into owned_; without it the offset would be read
            // against the caller's text.
            entry = {at | params_t::owned_bit, out.owned_.size() - at};
        } else if (check_utf8 &&
                   !unicode::local::is_valid_utf8(unicode::local::text_view_t(p, static_cast<std::int32_t>(size)),
                                                  true)) {
            // The caller's text is not changed: a repaired parameter moves into the owned bytes,
            // though it had no quoting.
            const std::size_t at = out.owned_.size();
            std::string repaired(p, size);
            unicode::local::make_valid_utf8(repaired);
            out.owned_ += repaired;
            entry = {at | params_t::owned_bit, repaired.size()};
        } else {
            entry = {static_cast<std::size_t>(p - text), size};
        }
        p = q;
        // A run of blanks separates like a single one, so no empty parameter arises between them.
        while (p < end && *p == ' ')
            ++p;
    }
    return out;
}

std::vector<std::string> split_words(runtime::lstr_t params)
{
    // Nothing here unquotes the words or checks their UTF-8, unlike split_params.
    std::vector<std::string> out;
    if (params.empty())
        return out;
    params.split_to_strings(' ', out);
    return out;
}

void check_param_count(const char* command, std::size_t received, std::uint32_t a, std::uint32_t b, bool range)
{
    // With range set, a is the least count and b the greatest, where b = 0 means no upper limit: 2
    // and 0 accept two or more, 2 and 4 accept two to four. Without it only exactly a or exactly b
    // passes, so 2 and 4 refuse three.
    if (range) {
        if (received < a)
            proto_errors::raise_text_protocol_error("command %s wants %u parameter%s at least instead of %u received",
                                                    command, a, runtime::plural_s(a == 1), as_u32(received));
        if (b != 0 && received > b)
            proto_errors::raise_text_protocol_error(
                "command %s wants no more than %u parameter%s instead of %u received", command, b,
                runtime::plural_s(b == 1), as_u32(received));
        return;
    }
    if (received != a && received != b)
        proto_errors::raise_text_protocol_error("command %s wants %u or %u parameters instead of %u received", command,
                                                a, b, as_u32(received));
}

void check_param_count_op(std::size_t n, std::size_t received, const char* command, unsigned operation, std::size_t m)
{
    // The operation chooses the rule: 0 exactly n, 1 at least n, 2 either n or m, 3 at most n. m
    // matters for 2 only. An unknown operation raises whatever the count is.
    switch (operation) {
    case 0:
        if (received != n)
            proto_errors::raise_text_protocol_error("command %s wants %zu parameter%s instead of %zu received", command,
                                                    n, runtime::plural_s(n == 1), received);
        return;
    case 1:
        if (received < n)
            proto_errors::raise_text_protocol_error("command %s wants at least %zu parameter%s instead of %zu received",
                                                    command, n, runtime::plural_s(n == 1), received);
        return;
    case 2:
        if (received != n && received != m)
            proto_errors::raise_text_protocol_error("command %s wants %zu or %zu parameters instead of %zu received",
                                                    command, n, m, received);
        return;
    case 3:
        if (received > n)
            proto_errors::raise_text_protocol_error(
                "command %s wants no more than %zu parameters instead of %zu received", command, n, received);
        return;
    default:
        proto_errors::raise_text_protocol_error(
            "invalid parameters of \"%s\" command because of unknown operation %u specified", command, operation);
    }
}

std::string unknown_command_text(runtime::lstr_t keyword)
{
    return "unknown command \"" + runtime::excerpt(keyword) + '"';
}

void read_token(token_cursor_t& cursor, std::string& out)
{
    if (cursor.at_end())
        ::exceptions_namespace::raise_parse_exception("EOS before string detected");
    const std::size_t start = cursor.position;
    std::size_t end = cursor.text.find(' ', start);
    if (end == std::string::npos)
        end = cursor.text.size();
    // The cursor stands on a blank, as after two blanks in a row. Blanks are not skipped here:
    // exactly one separates two tokens.
    if (end == start)
        ::exceptions_namespace::raise_parse_exception("empty quotted string");
    // Steps over the one blank behind the token. In "12 ab" the first read ends at 2 and leaves
    // the cursor at 3; the second finds no blank and leaves it at 5, the end of the text.
    cursor.position = end < cursor.text.size() ? end + 1 : end;
    runtime::unquote(runtime::lstr_t(cursor.text.data() + start, end - start), out);
}

std::uint64_t read_number(token_cursor_t& cursor)
{
    std::string token;
    // The cursor has already passed the token if the conversion below fails, so a caller that
    // catches the exception would go on with the next one.
    read_token(cursor, token);
    try {
        return runtime::parse_number(token, 0, typeid(std::uint64_t));
    } catch (const ::exceptions::impl::exception::shell& e) {
        ::exceptions_namespace::raise_parse_exception_because(e, "unable to convert \"%s\" to number", token.c_str());
    }
}

// Appends to out without a separator; the caller puts the single blank that read_token expects
// between tokens.
void write_token(std::string& out, runtime::lstr_t text) { runtime::quote_append(text.data(), text.size(), out); }

void write_number(std::string& out, std::uint64_t value)
{
    runtime::append_u64(out, static_cast<unsigned long>(value));
}

} // namespace network::proto
