// Compiling rule text into rule sets: the time per rule stays the same from 1,000 to 10,000
// rules (the compiler reads its input once and keeps no list of tokens).

#include <framework/lex/rules.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// n rules of the usual mix, one per line.
std::string rule_text(int n)
{
    static const char* const kRules[] = {
        "sni_host in ('a.example', 'b.example'), protocol not in (http, smtp) : reject 'blocked'",
        "src_ip in (10.0.0.0/8, 192.168.1.1, fe80::/10) : pass",
        "url_host in dnsxl('zen.example', 'z2' : 127.0.0.2, 'z3' : mask 127.0.0.4) : discard",
        "total_spam_score gt 0.5, direction request : tempfail \"later\"",
        "(proc, url) match ({'/usr/bin/a', 'http://x/'}) : block as blacklist",
        "url_category in (adult_content, gambling, jobs), user in 'staff' : change_header('Subject', '[x] ' + _value)",
    };
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += kRules[i % std::size(kRules)];
        text += '\n';
    }
    return text;
}

void BM_RuleCompile(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::string text = rule_text(n);
    for (auto _ : state) {
        zl::RuleSet set;
        sx_rule_parse(text, set);
        benchmark::DoNotOptimize(set);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetComplexityN(n);
}
BENCHMARK(BM_RuleCompile)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_RulePrint(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    zl::RuleSet set;
    sx_rule_parse(rule_text(n), set);
    for (auto _ : state)
        benchmark::DoNotOptimize(sx_lex_print(set));
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}
BENCHMARK(BM_RulePrint)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

} // namespace
