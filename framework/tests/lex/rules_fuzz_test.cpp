// A bounded random-input run of the rule compiler: mutated rule texts and random bytes must
// either compile or fail with a system error, never crash; what compiles prints back to text
// that, when it compiles, gives the same rules.
//
// The run takes a fixed number of inputs; RULES_FUZZ_SECONDS=<n> runs it for n seconds instead
// (for longer runs by hand, best in the sanitizer build).

#include <framework/lex/rules.hpp>
#include <framework/utils.hpp>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

const char* const kSeeds[] = {
    "sni_host in ('a', 'b'), protocol not in (http, smtp) : reject 'x', pass",
    "src_ip in (10.0.0.0/8, ::1, fe80::/10, ::ffff:1.2.3.4) : block as blacklist",
    "url_host in dnsxl('z1', 'z2' : 127.0.0.2, 'z3' : mask 127.0.0.4) : discard",
    "total_spam_score gt 0.5, total_spam_score lt 1.00 : tempfail \"t\"",
    "total_spam_score gt 0.255 : pass",
    "(proc, url) not match ({'a', 'b'}, {\"c\", \"d\"}) : ask; (proc,dst_address)match n:pass",
    "change_header('Subject', '[x] ' + _value), add_header('X', 'y')",
    "set unwrap_ssl = true; set http_templates_dir = '/h' set MailTemplatesDir=''",
    "direction not response, divert forward, url_category in (adult_content, jobs) : repack as _match",
    "smtp_rcpt_to all match file('/f'), user in 'u', proc in ('/bin/a') : repack 'r'",
    "threat_category in (known_virus, hacktool), content_type in t : BLOCK AS _MATCH",
};

// Pieces that mutations splice in.
const std::string kPieces[] = {
    " ",       ",",         ":",
    ";",       "(",         ")",
    "{",       "}",         "+",
    "=",       "'",         "\"",
    "not ",    "in ",       "match ",
    "file",    "dnsxl(",    "0.",
    "1",       "0.25",      "1.5",
    "::",      "1.2.3.4",   "/8",
    "fe80::1", "reject",    "pass",
    "_value",  "\n",        "\r",
    "\t",      "sni_host ", "src_ip in (",
    "mask ",   "all ",      "gt ",
    "as ",     "\x80",      std::string("\0", 1),
};

std::string mutate(std::mt19937& rng, std::string text)
{
    std::uniform_int_distribution<int> op(0, 5);
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (op(rng)) {
        case 0: // delete a run
            if (!text.empty() && at < text.size())
                text.erase(at, 1 + rng() % 8);
            break;
        case 1: // insert a piece
            text.insert(at, kPieces[rng() % std::size(kPieces)]);
            break;
        case 2: // flip a byte
            if (at < text.size())
                text[at] = static_cast<char>(rng());
            break;
        case 3: // duplicate a run
            if (at < text.size())
                text.insert(at, text.substr(at, 1 + rng() % 16));
            break;
        case 4: // cut the text
            text.resize(at);
            break;
        default: // splice another seed in
            text.insert(at, kSeeds[rng() % std::size(kSeeds)]);
            break;
        }
    }
    return text;
}

std::string random_bytes(std::mt19937& rng)
{
    std::string text(rng() % 64, '\0');
    for (char& c : text)
        c = static_cast<char>(rng() % 4 == 0 ? rng() : "abc01:.,;()'\" {}"[rng() % 16]);
    return text;
}

// One input: compile, and when it compiled, print and compile again.
void check(const std::string& text, std::size_t& compiled)
{
    zl::RuleSet set;
    try {
        sx_rule_parse(text.data(), text.data() + text.size(), set);
    } catch (const boost::system::system_error&) {
        return;
    }
    ++compiled;
    zl::RuleSet again;
    try {
        sx_lex_cast(&again, sx_lex_print(set));
    } catch (const boost::system::system_error&) {
        return; // the printer's known losses (quotes inside strings)
    }
    // Scores print with two decimals, so finer fractions come back rounded; the printed texts
    // must agree all the same.
    if (!sx_proto_equal(set, again)) {
        EXPECT_EQ(sx_lex_print(set), sx_lex_print(again)) << "input: " << text;
    }
}

} // namespace

TEST(RuleFuzz, RandomInputsNeverCrash)
{
    const char* seconds_env = std::getenv("RULES_FUZZ_SECONDS");
    const int seconds = seconds_env != nullptr ? std::atoi(seconds_env) : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const std::size_t count = seconds > 0 ? SIZE_MAX : 20000;

    std::mt19937 rng(seconds > 0 ? std::random_device{}() : 12345u);
    std::size_t compiled = 0, runs = 0;
    for (std::size_t i = 0; i < count; ++i, ++runs) {
        if (seconds > 0 && (i & 1023) == 0 && std::chrono::steady_clock::now() > deadline)
            break;
        const std::string text = rng() % 8 == 0 ? random_bytes(rng) : mutate(rng, kSeeds[rng() % std::size(kSeeds)]);
        check(text, compiled);
        if (HasFailure())
            break;
    }
    for (const char* seed : kSeeds)
        check(seed, compiled);
    RecordProperty("runs", static_cast<int>(runs));
    EXPECT_GT(compiled, 0u);
}
