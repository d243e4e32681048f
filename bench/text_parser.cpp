// The command parser, dispatching every command to a handler of a command layer that splits and
// unquotes its parameters, beside a complete minimal parser of the same form doing the same work
// over the same bytes in the same blocks: it checks each command's number, finds the keyword in a
// table, reads the data descriptor of a command that takes a body, splits the parameters (a view
// of a parameter without '%', the unquoted bytes of any other) and keeps the body in memory before
// its handler runs, which reads every parameter. Small command lines, and
// commands with 64 KiB bodies arriving in 1 KiB and in 8 KiB blocks. CPU time; three interleaved
// repetitions, the ratios (median and spread) at the end.
#include <benchmark/benchmark.h>

#include <network/proto/cmd/app_layer_base.hpp>
#include <network/proto/cmd/handler.hpp>
#include <network/proto/cmd/params.hpp>
#include <network/proto/cmd/parser.hpp>

#include "ratio.hpp"
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Stands in for the text protocol layer: owns the parser.
class text_layer_t final : public network::proto::text_proto_cmd_parser_events_emitter_t,
                           public network::proto::cmd_parser_owner_iface {
public:
    using events_t = network::proto::app_layer_events_t;

    text_layer_t() : parser(*this, true, "rcv") {}
    void add_subscriber(std::weak_ptr<events_t> subscriber) { subscriber_ = std::move(subscriber); }
    void on_violation(const std::string&) {}

    std::uint32_t receive_counter() const noexcept override { return counter; }
    void set_receive_counter(std::uint32_t value) noexcept override { counter = value; }
    std::string connection_name() const override { return "bench"; }
    const text_proto_cmd_parser_events_emitter_t& parser_events() const noexcept override { return *this; }

    network::proto::cmd_parser parser;
    std::uint32_t counter = 0;

private:
    std::weak_ptr<events_t> subscriber_;
};

class layer_t : public network::proto::app_layer_base<layer_t, text_layer_t> {
public:
    using app_layer_base::app_layer_base;
};

// What every handler does with its parameters: reads each of them.
template <typename Params> void read_all(const Params& params)
{
    for (const std::string_view param : params) {
        benchmark::DoNotOptimize(param.data());
        benchmark::DoNotOptimize(param.size());
    }
}

class cmd_ping : public network::proto::cmd::handler::base<cmd_ping, layer_t> {
public:
    static constexpr std::string_view name = "PING";
    using base::base;
    void execute() override
    {
        const auto params = network::proto::split_params(parameters_, false);
        read_all(params);
    }
};

class cmd_data : public network::proto::cmd::handler::base<cmd_data, layer_t> {
public:
    static constexpr std::string_view name = "DATA";
    using base::base;
    bool has_body() const override { return true; }
    void execute() override
    {
        const auto params = network::proto::split_params(parameters_, false);
        read_all(params);
        benchmark::DoNotOptimize(body_.data());
    }
};

// ---- the baseline: a complete minimal parser of the same form

// Appends the unquoted parameter: %S blank, %P '%', %Z empty, %L CR LF, %M ", ", %R, %N, %T, and
// '%' with two hex digits.
void minimal_unquote(std::string_view in, std::string& out)
{
    if (in == "%Z")
        return;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 1 == in.size())
            throw std::runtime_error("single % at end");
        switch (in[++i]) {
        case 'S':
            out.push_back(' ');
            break;
        case 'P':
            out.push_back('%');
            break;
        case 'R':
            out.push_back('\r');
            break;
        case 'N':
            out.push_back('\n');
            break;
        case 'T':
            out.push_back('\t');
            break;
        case 'L':
            out += "\r\n";
            break;
        case 'M':
            out += ", ";
            break;
        default: {
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9')
                    return c - '0';
                if (c >= 'A' && c <= 'F')
                    return c - 'A' + 10;
                if (c >= 'a' && c <= 'f')
                    return c - 'a' + 10;
                return -1;
            };
            if (i + 1 == in.size() || hex(in[i]) < 0 || hex(in[i + 1]) < 0)
                throw std::runtime_error("bad % sequence");
            out.push_back(static_cast<char>(hex(in[i]) * 16 + hex(in[i + 1])));
            ++i;
        }
        }
    }
}

class minimal_parser_t {
public:
    struct command_t {
        std::string_view keyword;
        bool has_body;
        void (*run)(minimal_parser_t&);
    };

    explicit minimal_parser_t(const std::vector<command_t>& table) : table_(table) {}

    void restart()
    {
        expected_ = 0;
        line_.clear();
        state_ = state_t::line;
    }

    void feed(const char* p, std::size_t n)
    {
        const char* const end = p + n;
        while (p < end) {
            switch (state_) {
            case state_t::line: {
                const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
                if (!cr) {
                    line_.append(p, end);
                    return;
                }
                line_.append(p, cr);
                p = cr + 1;
                state_ = state_t::line_lf;
                break;
            }
            case state_t::line_lf:
                if (*p++ != '\n')
                    throw std::runtime_error("no LF after CR");
                line_done();
                break;
            case state_t::body: {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, end - p));
                body_.append(p, take);
                p += take;
                body_left_ -= take;
                if (body_left_ == 0)
                    state_ = state_t::body_cr;
                break;
            }
            case state_t::body_cr:
                if (*p++ != '\r')
                    throw std::runtime_error("no CR after body");
                state_ = state_t::body_lf;
                break;
            case state_t::body_lf:
                if (*p++ != '\n')
                    throw std::runtime_error("no LF after body");
                state_ = state_t::line;
                command_->run(*this);
                line_.clear();
                break;
            }
        }
    }

    const std::vector<std::string_view>& params() const noexcept { return params_; }
    const std::string& body() const noexcept { return body_; }
    std::uint32_t expected() const noexcept { return expected_; }

private:
    enum class state_t { line, line_lf, body, body_cr, body_lf };

    void line_done()
    {
        std::string_view rest(line_);
        // The number: decimal digits, then a blank, equal to the count of commands before.
        std::uint64_t number = 0;
        std::size_t i = 0;
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
            number = number * 10 + static_cast<unsigned>(rest[i] - '0');
            if (number > UINT32_MAX)
                throw std::runtime_error("number too long");
        }
        if (i == 0 || i == rest.size() || rest[i] != ' ' || number != expected_)
            throw std::runtime_error("bad number");
        ++expected_;
        rest.remove_prefix(i + 1);
        const std::string_view keyword = next_word(rest);
        const auto found = std::lower_bound(table_.begin(), table_.end(), keyword,
                                            [](const command_t& c, std::string_view k) { return c.keyword < k; });
        if (found == table_.end() || found->keyword != keyword)
            throw std::runtime_error("unknown command");
        command_ = &*found;
        body_left_ = 0;
        body_.clear();
        if (found->has_body) {
            const std::string_view descriptor = next_word(rest);
            if (descriptor.size() > 1 && (descriptor[0] == 'T' || descriptor[0] == 't')) {
                for (char c : descriptor.substr(1)) {
                    if (c < '0' || c > '9')
                        throw std::runtime_error("bad length");
                    body_left_ = body_left_ * 10 + static_cast<unsigned>(c - '0');
                }
            } else if (descriptor != "N" && descriptor != "n") {
                throw std::runtime_error("no data descriptor");
            }
        }
        // A parameter without '%' is viewed where it lies; any other is unquoted into storage
        // reserved for the whole rest of the line (unquoting never lengthens), so no view moves.
        params_.clear();
        unquoted_.clear();
        unquoted_.reserve(rest.size());
        while (!rest.empty()) {
            const std::string_view word = next_word(rest);
            if (word.find('%') == std::string_view::npos) {
                params_.push_back(word);
                continue;
            }
            const std::size_t at = unquoted_.size();
            minimal_unquote(word, unquoted_);
            params_.emplace_back(unquoted_.data() + at, unquoted_.size() - at);
        }
        if (found->has_body) {
            body_.reserve(static_cast<std::size_t>(body_left_));
            state_ = body_left_ ? state_t::body : state_t::body_cr;
            return;
        }
        state_ = state_t::line;
        found->run(*this);
        line_.clear();
    }

    // The bytes up to the next blank; the blanks behind it are skipped.
    static std::string_view next_word(std::string_view& rest)
    {
        const std::size_t blank = std::min(rest.find(' '), rest.size());
        const std::string_view word = rest.substr(0, blank);
        rest.remove_prefix(blank);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        return word;
    }

    const std::vector<command_t>& table_;
    state_t state_ = state_t::line;
    std::uint32_t expected_ = 0;
    // The command's line: its parameters' views point into it until its handler has run.
    std::string line_;
    const command_t* command_ = nullptr;
    std::uint64_t body_left_ = 0;
    std::vector<std::string_view> params_;
    std::string unquoted_;
    std::string body_;
};

// The keywords the command layer knows, sorted.
std::vector<minimal_parser_t::command_t> minimal_table()
{
    std::vector<minimal_parser_t::command_t> table;
    table.push_back({"PING", false, [](minimal_parser_t& p) { read_all(p.params()); }});
    table.push_back({"DATA", true, [](minimal_parser_t& p) {
                         read_all(p.params());
                         benchmark::DoNotOptimize(p.body().data());
                     }});
    std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.keyword < b.keyword; });
    return table;
}

struct stream_t {
    std::string bytes;
    std::size_t block;
    std::uint32_t commands;
};

// Arguments: 0 small lines, 1 bodies in 1 KiB blocks, 2 bodies in 8 KiB blocks.
stream_t make_stream(std::int64_t kind)
{
    stream_t s{{}, kind == 2 ? std::size_t{8192} : std::size_t{1024}, 0};
    while (s.bytes.size() < (1u << 20)) {
        const std::string number = std::to_string(s.commands++);
        if (kind == 0) {
            s.bytes += number + " PING station-" + number + " 3.63 a%Sb%P\r\n";
        } else {
            s.bytes += number + " DATA T65536 part\r\n";
            s.bytes.append(65536, static_cast<char>('a' + s.commands % 26));
            s.bytes += "\r\n";
        }
    }
    return s;
}

const char* const kind_names[] = {"small lines", "bodies in 1 KiB blocks", "bodies in 8 KiB blocks"};

void BM_Parser(benchmark::State& state)
{
    const stream_t s = make_stream(state.range(0));
    auto text = std::make_shared<text_layer_t>();
    auto layer = std::make_shared<layer_t>(text);
    layer->subscribe();
    for (auto _ : state) {
        text->counter = 0;
        text->parser.restart();
        for (std::size_t at = 0; at < s.bytes.size(); at += s.block)
            text->parser.feed(s.bytes.data() + at, std::min(s.block, s.bytes.size() - at));
    }
    if (text->counter != s.commands)
        state.SkipWithError("commands lost");
    state.SetLabel(kind_names[state.range(0)]);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.commands));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

void BM_MinimalParser(benchmark::State& state)
{
    const stream_t s = make_stream(state.range(0));
    const auto table = minimal_table();
    minimal_parser_t parser(table);
    for (auto _ : state) {
        parser.restart();
        for (std::size_t at = 0; at < s.bytes.size(); at += s.block)
            parser.feed(s.bytes.data() + at, std::min(s.block, s.bytes.size() - at));
    }
    if (parser.expected() != s.commands)
        state.SkipWithError("commands lost");
    state.SetLabel(kind_names[state.range(0)]);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.commands));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

} // namespace

BENCHMARK(BM_Parser)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MinimalParser)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCH_RATIO(BM_Parser, BM_MinimalParser);
BENCH_RATIO_MAIN();
