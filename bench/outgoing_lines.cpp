// Outgoing report lines per second: build_cmd of a VIRUS and a BEGIN made by their factories (the
// line the report queue has written at each attempt), stamped 3.62, against the floor of the same
// parameters quoted with runtime::quote into one buffer sized once. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <network/proto/a2s/commands_reports.hpp>

#include <runtime/text/numbers.hpp>
#include <runtime/text/quote.hpp>

#include "ratio.hpp"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace commands = network::proto::a2s::commands;

// A report as the report queue fills it: a time text, a path with blanks, codes, names.
const std::string when = "20240102030405006";
const std::string path = "/home/user/Downloads/invoice 2024 (copy).pdf.exe";
const std::string threat = "Trojan.Generic.Dropper";
const std::string scanner = "on-access scan";
const std::string task = "Full scan, weekly";

enum kind_t { virus = 0, begin = 1 };

commands::command_ptr make(kind_t kind)
{
    const std::function<void(bool)> none;
    if (kind == virus)
        return commands::virus(when, path, 17, 2, 0, 1, threat, scanner, "quarantined", "", none, "user", "host");
    return commands::begin(when, task, 12, scanner, 3, 0, none);
}

// The texts and numbers of the same line, in order.
struct parameters_t {
    std::vector<std::string> texts;
    std::vector<std::uint32_t> numbers;
};

parameters_t parameters(kind_t kind)
{
    if (kind == virus)
        return {{when, path, threat, scanner, "quarantined", "", "user", "host"}, {17, 2, 0, 1}};
    return {{when, task, scanner}, {12, 3, 0}};
}

void BM_Line(benchmark::State& state)
{
    auto command = make(static_cast<kind_t>(state.range(0)));
    command->stamp_version(3, 62);
    for (auto _ : state) {
        auto line = command->build_cmd();
        benchmark::DoNotOptimize(line);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Line)->Arg(virus)->Arg(begin);

void BM_QuoteFloor(benchmark::State& state)
{
    const parameters_t p = parameters(static_cast<kind_t>(state.range(0)));
    std::size_t room = 16 + 21 * p.numbers.size();
    for (const auto& text : p.texts)
        room += 1 + runtime::quoted_length(text);
    std::string out;
    out.reserve(room);
    for (auto _ : state) {
        out.clear();
        out += "KEYWORD";
        for (const auto& text : p.texts) {
            out += ' ';
            runtime::quote(text.data(), text.size(), out);
        }
        for (const std::uint32_t number : p.numbers) {
            out += ' ';
            runtime::append_uint(out, number);
        }
        out += "\r\n";
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuoteFloor)->Arg(virus)->Arg(begin);

} // namespace

BENCH_RATIO(BM_Line, BM_QuoteFloor);
BENCH_RATIO_MAIN();
