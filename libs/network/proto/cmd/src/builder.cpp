/*
 * Builds one text command as a queue of buffers: keyword, body descriptor, parameters, CRLF, and
 * for a non-empty body its bytes and another CRLF. The body's length is known only at the end, so
 * the first buffer keeps room in front, and finish fills in the keyword and descriptor there. Room
 * has to be reserved before parameters are appended to it, while body pieces gather in a queue of
 * their own. finish joins the two and moves them out, so it is the last call on a builder.
 */
#include <network/proto/cmd/builder.hpp>

#include <network/queue/factories.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/text/numbers.hpp>
#include <runtime/text/quote.hpp>

#include <cstring>

namespace network::proto {

namespace {

// The front room of the first header buffer: a blank, the body marker and up to 20 digits
// (the keyword's own length comes on top).
constexpr std::size_t front_room = 22;
// A 64-bit length has at most 20 decimal digits.
constexpr std::size_t max_length_digits = 20;

impl::request_with_reserved_size& reserved(queue::request& request)
{
    // The cast is unchecked: it holds only for requests made by request_alloc, as those in queue_
    // are here. Body requests are kept out of queue_ until finish has done its last append.
    return static_cast<impl::request_with_reserved_size&>(request);
}

} // namespace

text_proto_cmd_builder_t::text_proto_cmd_builder_t(runtime::lstr_t keyword, bool has_a_body) noexcept
    : keyword_(keyword), has_a_body_(has_a_body)
{
}

text_proto_cmd_builder_t::text_proto_cmd_builder_t(runtime::lstr_t keyword, bool has_a_body,
                                                   queue::callback_t&& callback) noexcept
    : keyword_(keyword), callback_(std::move(callback)), has_a_body_(has_a_body)
{
}

std::size_t text_proto_cmd_builder_t::quoted_size(runtime::lstr_t text) noexcept
{
    return runtime::quoted_length(text);
}

void text_proto_cmd_builder_t::reserve(std::size_t n)
{
    // The two extra bytes are for the closing CRLF. Each reservation includes them, because finish
    // writes the CRLF into whichever buffer is last.
    if (queue_.empty())
        reserve_header(n + 2);
    else
        queue_.append(impl::request_alloc(n + 2));
}

void text_proto_cmd_builder_t::reserve_header(std::size_t n)
{
    const std::size_t front = keyword_.size() + front_room;
    request_queue first = impl::request_alloc(front + n);
    // The front counts as used from the start, so that parameters land behind it; finish later
    // cuts the unneeded part off its beginning.
    first.back().commit(front);
    queue_.prepend(std::move(first));
}

char* text_proto_cmd_builder_t::room_for(std::size_t n)
{
    // Gives the place behind the used bytes of the last buffer without marking it used: the caller
    // commits what it really wrote. The queue must not be empty. Too little room is a caller's
    // mistake and raises, since buffers do not grow.
    auto& last = reserved(queue_.back());
    const std::size_t used = last.length();
    if (n > last.capacity() - used)
        ::exceptions_namespace::raise_BUG_exception(
            "text command %.*s overruns its reserved room: %zu bytes to append, %zu left",
            static_cast<int>(keyword_.size()), keyword_.data(), n, static_cast<std::size_t>(last.capacity() - used));
    return last.mutable_data() + used;
}

void text_proto_cmd_builder_t::append_separator()
{
    *room_for(1) = ' ';
    queue_.back().commit(1);
}

void text_proto_cmd_builder_t::append_raw(const void* bytes, std::size_t length)
{
    if (length == 0)
        return;
    std::memcpy(room_for(length), bytes, length);
    queue_.back().commit(length);
}

void text_proto_cmd_builder_t::append_number(std::uint32_t value)
{
    // The largest 32-bit value, 4294967295, fills all ten digits.
    char digits[10];
    append_raw(digits, runtime::u32_to_chars(digits, value));
}

void text_proto_cmd_builder_t::append_param(runtime::lstr_t text, bool quoted)
{
    if (quoted) {
        char* out = room_for(runtime::quoted_length(text));
        queue_.back().commit(runtime::quote_to_buffer(text.data(), text.size(), out));
        return;
    }
    // Raw: printable ASCII goes as it is, in one piece up to the first byte outside it.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = text.byte(i);
        if (c >= 0x20 && c <= 0x7e)
            continue;
        // The printable run before this byte goes first, to keep the order; it is empty when two
        // such bytes are neighbours, and append_raw then does nothing. A blank or a '%' counts as
        // printable here and passes unquoted.
        append_raw(text.data() + start, i - start);
        char* out = room_for(3);
        queue_.back().commit(runtime::quote_to_buffer(text.data() + i, 1, out));
        start = i + 1;
    }
    append_raw(text.data() + start, text.size() - start);
}

void text_proto_cmd_builder_t::add_param_view(const char* data, std::size_t size)
{
    append_separator();
    append_param(runtime::lstr_t(data, size), true);
}

void text_proto_cmd_builder_t::add_reserved_param(runtime::lstr_t text)
{
    // One byte more than the quoted text, for the separator in front of it.
    reserve(quoted_size(text) + 1);
    add_param_view(text.data(), text.size());
}

void text_proto_cmd_builder_t::check_body_slot() const
{
    if (!has_a_body_)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "has_a_body_");
}

std::uint64_t text_proto_cmd_builder_t::body_size() const
{
    check_body_slot();
    return body_.size();
}

void text_proto_cmd_builder_t::set_body(std::string&& body)
{
    check_body_slot();
    // The body is appended, not replaced: several calls to the body setters make one body of their
    // pieces in call order.
    body_.append(queue::make_string_request(std::move(body)));
}

void text_proto_cmd_builder_t::set_shared_body(std::shared_ptr<void> bytes, std::uint64_t size)
{
    check_body_slot();
    body_.append(queue::make_sptr_request(std::move(bytes), size));
}

void text_proto_cmd_builder_t::set_body_from_array(runtime::shared_char_array array, std::uint64_t size)
{
    check_body_slot();
    body_.append(queue::make_sptr_request(std::move(array), size));
}

void text_proto_cmd_builder_t::set_owned_body(std::unique_ptr<char[]> array, std::uint64_t size)
{
    check_body_slot();
    body_.append(
        queue::make_sptr_request(runtime::shared_char_array(array.release(), std::default_delete<char[]>()), size));
}

void text_proto_cmd_builder_t::append_body(request_queue&& body)
{
    check_body_slot();
    body_.append(std::move(body));
}

request_queue text_proto_cmd_builder_t::finish()
{
    if (queue_.empty())
        reserve_header(2);
    append_raw("\r\n", 2);

    queue::request& first = *queue_.front();
    const std::size_t keyword_length = keyword_.size();
    if (!has_a_body_) {
        // Without a body the whole front room is dropped and exactly the keyword's bytes remain
        // before the parameters.
        first.consume(front_room);
        std::memcpy(first.mutable_data(), keyword_.data(), keyword_length);
        // The callback goes to the last request of the command, whichever form it takes.
        queue_.back().set_callback(std::move(callback_));
        return std::move(queue_);
    }
    const std::uint64_t length = body_.size();
    char digits[max_length_digits];
    const std::size_t count = length > 0 ? runtime::format_ulong(digits, static_cast<unsigned long long>(length)) : 0;
    // Leaves just enough front for keyword, blank, marker and digits, ending where the parameters
    // begin. For the keyword SEND and a body of 1500 bytes the front is 4 + 22 = 26; 20 - 4 = 16
    // are cut and the remaining 10 hold "SEND T1500".
    first.consume(max_length_digits - count);
    char* out = first.mutable_data();
    std::memcpy(out, keyword_.data(), keyword_length);
    out += keyword_length;
    *out++ = ' ';
    // An empty body is announced as N, and neither body bytes nor a second CRLF follow: the parser
    // completes such a command at the end of its line.
    if (length == 0) {
        *out = 'N';
        queue_.back().set_callback(std::move(callback_));
        return std::move(queue_);
    }
    *out++ = 'T';
    std::memcpy(out, digits, count);
    // The parser wants this CRLF right after the announced number of body bytes. It is the last
    // request, so it carries the callback.
    body_.append(queue::make_cloned_request("\r\n", 2, std::move(callback_)));
    queue_.append(std::move(body_));
    return std::move(queue_);
}

} // namespace network::proto
