// The command parser, dispatching every command to a no-op handler of a command layer, beside a
// bare memchr splitter at CR LF over the same bytes in the same blocks: small command lines, and
// commands with 64 KiB bodies arriving in 1 KiB and in 8 KiB blocks. Prints the ratios to the
// splitter at the end.
#include <benchmark/benchmark.h>

#include <network/proto/cmd/app_layer_base.hpp>
#include <network/proto/cmd/handler.hpp>
#include <network/proto/cmd/parser.hpp>

#include "ratio.hpp"
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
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

class cmd_ping : public network::proto::cmd::handler::base<cmd_ping, layer_t> {
public:
    static constexpr std::string_view name = "PING";
    using base::base;
    void execute() override { benchmark::DoNotOptimize(parameters_.len); }
};

class cmd_data : public network::proto::cmd::handler::base<cmd_data, layer_t> {
public:
    static constexpr std::string_view name = "DATA";
    using base::base;
    bool has_body() const override { return true; }
    void execute() override { benchmark::DoNotOptimize(body_.data()); }
};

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

void BM_parser(benchmark::State& state)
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
    state.SetLabel(kind_names[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

// The lower bound: find each CR LF in the same blocks, nothing else.
void BM_memchr_splitter(benchmark::State& state)
{
    const stream_t s = make_stream(state.range(0));
    for (auto _ : state) {
        std::size_t lines = 0;
        bool after_cr = false;
        for (std::size_t at = 0; at < s.bytes.size(); at += s.block) {
            const char* p = s.bytes.data() + at;
            const char* end = p + std::min(s.block, s.bytes.size() - at);
            if (after_cr && p < end && *p == '\n')
                ++lines;
            after_cr = false;
            while (const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)))) {
                if (cr + 1 == end) {
                    after_cr = true;
                    break;
                }
                lines += cr[1] == '\n';
                p = cr + 1;
            }
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetLabel(kind_names[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}

} // namespace

BENCHMARK(BM_memchr_splitter)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parser)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio::per_run_reporter reporter(true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int kind = 0; kind < 3; ++kind) {
        const std::string suffix = "/" + std::to_string(kind);
        const auto parser = reporter.seconds.find("BM_parser" + suffix);
        const auto splitter = reporter.seconds.find("BM_memchr_splitter" + suffix);
        if (parser != reporter.seconds.end() && splitter != reporter.seconds.end() && splitter->second > 0)
            std::printf("parser / memchr splitter, %s: %.2f\n", kind_names[kind], parser->second / splitter->second);
    }
    benchmark::Shutdown();
    return 0;
}
