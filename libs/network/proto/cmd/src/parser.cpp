#include <network/proto/cmd/parser.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/numbers.hpp>
#include <runtime/text/quote.hpp>

#include <cstring>
#include <typeinfo>

namespace network::proto {

namespace {

namespace logging = runtime::logging;
namespace violation = network::proto::exceptions_namespace;

// The protocol-quoted form of peer bytes for an error text: the first bytes of a long text only.
std::string quoted(runtime::lstr_t text)
{
    std::string out;
    runtime::quote_append(text.data(), std::min(text.size(), runtime::excerpt_limit), out);
    if (text.size() > runtime::excerpt_limit)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string shown(runtime::lstr_t text) { return runtime::excerpt(text); }

// Restarts the parser when a command is done, also when an event handler throws.
class restart_guard_t {
public:
    explicit restart_guard_t(cmd_parser& parser) noexcept : parser_(parser) {}
    ~restart_guard_t() { parser_.restart(); }
    restart_guard_t(const restart_guard_t&) = delete;
    restart_guard_t& operator=(const restart_guard_t&) = delete;

private:
    cmd_parser& parser_;
};

} // namespace

// ---------------------------------------------------------------- states

namespace {
// The value of a plain decimal number of at most nine digits without a leading zero (or "0"), the
// form every peer sends; anything else goes through the checked parser, for its forms and errors.
bool plain_decimal(const char* text, std::size_t size, std::uint64_t& value) noexcept
{
    if (size == 0 || size > 9 || (text[0] == '0' && size > 1))
        return false;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    value = n;
    return true;
}
} // namespace

namespace {
// The states hold no data: one object of each serves every parser.
template <typename State> const cmd_parser::st_iface* the_state() noexcept
{
    static const State state;
    return &state;
}
} // namespace

class cmd_parser::st_init final : public st_iface {
public:
    void process(cmd_parser& p, runtime::lstr_t& data) const override
    {
        if (data[0] == ' ') {
            data.pop_front();
            p.finish_sequence_number(data);
            return;
        }
        const auto* blank = static_cast<const char*>(std::memchr(data.ptr, ' ', data.size()));
        if (!blank) {
            p.append_sequence_text(data.ptr, data.size());
            data = runtime::lstr_t(data.end(), 0);
            try {
                runtime::parse_number(p.sequence_to_parse(), 0, typeid(std::uint32_t));
            } catch (const ::exceptions::impl::exception::shell& e) {
                violation::raise_internal_parser_violation_because(
                    e, "unable to convert part of sequence number \"%s\" to uint because of %s",
                    shown(p.sequence_text_).c_str(), e.what());
            }
            return;
        }
        const auto n = static_cast<std::size_t>(blank - data.ptr);
        // The whole number in this block, plain and the expected one (as nearly always): it is read
        // where it lies. Anything else is gathered and checked as when it comes in pieces.
        std::uint64_t number = 0;
        if (p.sequence_text_.empty() && plain_decimal(data.ptr, n, number) && number == p.owner_.receive_counter()) {
            data.take_front(n + 1);
            p.sequence_number_read();
            return;
        }
        p.append_sequence_text(data.ptr, n);
        data.take_front(n + 1);
        p.finish_sequence_number(data);
    }
};

class cmd_parser::st_params final : public st_iface {
public:
    void process(cmd_parser& p, runtime::lstr_t& data) const override
    {
        const auto* cr = static_cast<const char*>(std::memchr(data.ptr, '\r', data.size()));
        if (!cr) {
            p.append_header(data.ptr, data.size());
            data = runtime::lstr_t(data.end(), 0);
            return;
        }
        const auto n = static_cast<std::size_t>(cr - data.ptr);
        // The whole line and its LF in this block: it is parsed where it lies, and kept only for a
        // command with a body.
        if (p.header_.empty() && n < data.size() - 1 && cr[1] == '\n' && n <= max_header_size) {
            const runtime::lstr_t line(data.ptr, n);
            data.take_front(n + 2);
            p.parse_header(line);
            return;
        }
        if (n)
            p.append_header(data.ptr, n);
        data.take_front(n + 1);
        p.state_ = the_state<cmd_parser::st_params_r>();
    }
};

class cmd_parser::st_params_r final : public st_iface {
public:
    void process(cmd_parser& p, runtime::lstr_t& data) const override
    {
        if (data[0] != '\n')
            violation::raise_internal_parser_violation("unable to find \\n symbol after \\r after \"%s\" command",
                                                       shown(p.keyword_).c_str());
        data.pop_front();
        p.parse_header(runtime::lstr_t(p.header_.data(), p.header_.size()));
    }
};

class cmd_parser::st_body final : public st_iface {
public:
    void process(cmd_parser& p, runtime::lstr_t& data) const override
    {
        // The receiver of the progress event is looked for before the block is copied: the look is
        // a locked instruction, which waits for every store before it to be done.
        const auto receiver = p.owner_.parser_events().parser_events_receiver();
        const std::uint64_t want = p.body_length_ - p.body_received_;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.len, want));
        if (n) {
            if (p.writer_) {
                p.writer_->write(data.ptr, n);
                p.writer_->written += n;
            } else {
                p.body_.insert(p.body_.end(), data.ptr, data.ptr + n);
            }
            p.body_received_ += n;
            data.take_front(n);
        }
        if (p.body_received_ == p.body_length_)
            p.state_ = the_state<cmd_parser::st_body_want_r>();
        if (receiver)
            receiver->on_cmd_body_progress(p.body_length_, p.body_received_);
    }
};

class cmd_parser::st_body_want_r final : public st_iface {
public:
    void process(cmd_parser& p, runtime::lstr_t& data) const override
    {
        if (data[0] != '\r')
            violation::raise_internal_parser_violation("unable to find \\r after command \"%s\" body",
                                                       shown(p.keyword_).c_str());
        data.pop_front();
        p.state_ = the_state<cmd_parser::st_body_want_n>();
    }
};

class cmd_parser::st_body_want_n final : public st_iface {
public:
    void process(cmd_parser& p, runtime::lstr_t& data) const override
    {
        if (data[0] != '\n')
            violation::raise_internal_parser_violation("unable to find \\n after \\r after command \"%s\" body",
                                                       shown(p.keyword_).c_str());
        data.pop_front();
        p.command_done();
    }
};

// ---------------------------------------------------------------- parser

cmd_parser::cmd_parser(cmd_parser_owner_iface& owner, bool sequence_numbers, std::string name)
    : owner_(owner), sequence_numbers_(sequence_numbers), name_(std::move(name))
{
    restart();
}

cmd_parser::~cmd_parser() = default;

std::size_t cmd_parser::feed(const void* data, std::size_t size)
{
    runtime::lstr_t rest(static_cast<const char*>(data), size);
    while (!rest.empty()) {
        if (at_command_start_) {
            if (owner_.hold_input())
                break;
            at_command_start_ = false;
        }
        state_->process(*this, rest);
    }
    return size - rest.size();
}

void cmd_parser::restart()
{
    state_ = the_state<cmd_parser::st_init>();
    at_command_start_ = true;
    reset();
}

void cmd_parser::reset()
{
    writer_.reset();
    keyword_ = runtime::lstr_t();
    has_body_ = false;
    body_length_ = 0;
    body_received_ = 0;
    params_ = runtime::lstr_t();
    line_ = runtime::lstr_t();
    sequence_text_.clear();
    leading_zeros_ = 0;
    // A body's storage stays for the next body unless it is big.
    if (body_.capacity() > kept_body_capacity)
        body_bytes_t().swap(body_);
    else
        body_.clear();
    if (!sequence_numbers_) {
        state_ = the_state<cmd_parser::st_params>();
        header_.clear();
    }
}

void cmd_parser::set_body_writer(std::shared_ptr<body_writer_iface> writer)
{
    writer_ = std::move(writer);
    if (writer_)
        writer_->written = 0;
}

void cmd_parser::append_header(const char* data, std::size_t size)
{
    if (size > max_header_size - header_.size())
        violation::raise_internal_parser_violation("command header exceed maximum header size");
    header_.insert(header_.end(), data, data + size);
}

void cmd_parser::append_sequence_text(const char* data, std::size_t size)
{
    // Leading zeros would let the number grow without end; it counts against the header's limit.
    if (size > max_header_size - sequence_text_.size())
        violation::raise_internal_parser_violation("command header exceed maximum header size");
    if (leading_zeros_ == sequence_text_.size()) {
        std::size_t zeros = 0;
        while (zeros < size && data[zeros] == '0')
            ++zeros;
        leading_zeros_ += zeros;
    }
    sequence_text_.append(data, size);
}

std::string cmd_parser::sequence_to_parse() const
{
    // Two zeros mean for the digits behind them what any longer run of zeros means (an octal
    // number, or a malformed one); the run is not parsed again with every block that adds to it.
    if (leading_zeros_ <= 2)
        return sequence_text_;
    return "00" + sequence_text_.substr(leading_zeros_);
}

void cmd_parser::finish_sequence_number(runtime::lstr_t rest)
{
    std::uint64_t number = 0;
    if (!plain_decimal(sequence_text_.data(), sequence_text_.size(), number)) {
        try {
            number = runtime::parse_number(sequence_to_parse(), 0, typeid(std::uint32_t));
        } catch (const ::exceptions::impl::exception::shell& e) {
            violation::raise_internal_parser_violation_because(
                e, "unable to convert sequence number \"%s\" to number (rest: '%s') because of %s",
                shown(sequence_text_).c_str(), quoted(rest).c_str(), e.what());
        }
    }
    const std::uint32_t expected = owner_.receive_counter();
    if (number != expected)
        violation::raise_internal_parser_violation("invalid sequence number %s, must be %u (rest: '%s')",
                                                   shown(sequence_text_).c_str(), expected, quoted(rest).c_str());
    sequence_text_.clear();
    leading_zeros_ = 0;
    sequence_number_read();
}

void cmd_parser::sequence_number_read()
{
    owner_.set_receive_counter(owner_.receive_counter() + 1);
    header_.clear();
    state_ = the_state<cmd_parser::st_params>();
}

void cmd_parser::parse_header(runtime::lstr_t whole)
{
    line_ = whole;
    // The keyword and the rest of the trimmed line (the view's cuts are inline: it stays in registers).
    runtime::lstr_t line = whole.trim();
    const runtime::lstr_t keyword = line.split_first(' ');
    if (keyword.empty())
        violation::raise_internal_parser_violation("command name not found");
    keyword_ = keyword;
    // The receiver of the events is looked for once for this line's events and held through them.
    const auto receiver = owner_.parser_events().parser_events_receiver();
    const bool descriptor_expected = receiver && receiver->on_cmd_name(keyword);
    line.skip(' ');

    has_body_ = false;
    body_length_ = 0;
    if (descriptor_expected) {
        runtime::lstr_t rest = line;
        const runtime::lstr_t token = rest.split_first(' ');
        rest.skip(' ');
        auto warn = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::warning);
        if (token.empty()) {
            if (warn)
                logging::print(warn, "%s: command %s data descriptor missed", owner_.connection_name().c_str(),
                               shown(keyword_).c_str());
        } else if (token.iequals(runtime::lstr_t("n", 1))) {
            line = rest;
        } else if (token[0] == 't' || token[0] == 'T') {
            // A plain decimal length, the form every peer sends, is read directly; any other form
            // goes through the checked number parser.
            const runtime::lstr_t length(token.ptr + 1, token.size() - 1);
            try {
                if (!plain_decimal(length.ptr, length.size(), body_length_))
                    body_length_ = runtime::parse_number(length, 0, typeid(std::uint64_t));
                has_body_ = true;
                line = rest;
            } catch (const ::exceptions::impl::exception::shell&) {
                if (warn)
                    logging::print(warn, "%s: command %s data descriptor \"%s\" is invalid",
                                   owner_.connection_name().c_str(), shown(keyword_).c_str(),
                                   runtime::excerpt(token).c_str());
            }
        } else if (warn) {
            logging::print(warn, "%s: command %s data descriptor missed instead of \"%s\"",
                           owner_.connection_name().c_str(), shown(keyword_).c_str(), runtime::excerpt(token).c_str());
        }
    }
    params_ = line;
    state_ = the_state<cmd_parser::st_body>();
    body_.clear();
    body_received_ = 0;

    const std::uint32_t sequence = owner_.receive_counter() - 1;
    if (has_body_) {
        // The line outlives this block: it moves to the parser's own buffer.
        if (whole.ptr != header_.data())
            keep_line(whole);
        if (receiver)
            receiver->on_cmd_header(sequence, body_length_, params_);
        if (!writer_) {
            // The peer does not choose how much memory a body takes: big bodies go to writers.
            if (body_length_ > max_memory_body_size)
                violation::raise_internal_parser_violation("command body exceed maximum body size");
            body_.reserve(static_cast<std::size_t>(body_length_));
        }
        return;
    }
    restart_guard_t guard(*this);
    trace_command();
    if (receiver)
        receiver->on_cmd_line(sequence, params_, body_);
}

void cmd_parser::keep_line(runtime::lstr_t whole)
{
    header_.assign(whole.ptr, whole.ptr + whole.len);
    const auto moved = [&](runtime::lstr_t view) {
        if (view.ptr < whole.ptr || view.ptr > whole.ptr + whole.len)
            return view;
        return runtime::lstr_t(header_.data() + (view.ptr - whole.ptr), view.len);
    };
    keyword_ = moved(keyword_);
    params_ = moved(params_);
    line_ = runtime::lstr_t(header_.data(), header_.size());
}

void cmd_parser::command_done()
{
    restart_guard_t guard(*this);
    trace_command();
    owner_.parser_events().emit_cmd_complete(owner_.receive_counter() - 1, body_length_, params_, body_);
}

void cmd_parser::trace_command() const
{
    const auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::trace3);
    if (!key)
        return;
    // Below 3.1 these two carry the password the server assigns: the trace shows the keyword only.
    // The line, with the bytes a log reader would misread escaped, cut where no real line is longer.
    runtime::lstr_t line = line_;
    if (keyword_.view() == "GOTIT" || keyword_.view() == "EMPLACED")
        line = keyword_;
    const std::string text = runtime::excerpt(line, runtime::trace_excerpt_limit);
    if (sequence_numbers_)
        logging::print(key, "%s: %s <%u %s>", owner_.connection_name().c_str(), name_.c_str(),
                       owner_.receive_counter() - 1, text.c_str());
    else
        logging::print(key, "%s: %s <%s>", owner_.connection_name().c_str(), name_.c_str(), text.c_str());
}

} // namespace network::proto
