// Bounded big numbers: the edge cases of the modulus M = 2^128 - 1, and a
// table of operations checked against Python integers.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_test_support.hpp"
#include "runtime/crypto/big.hpp"
#include "runtime/log/exceptions.hpp"

namespace {

using namespace crypto_test;

using runtime::security::bignum_t;

// Tests bignum_t through text and comparisons. The text from hex puts the lowest 64-bit word
// first, 16 digits to a word, so it is not the usual hexadecimal order. Two tests pin edge cases
// by hand; the last one sends each pair of operands through both the class and a Python script and
// compares them line by line, which requires the same operations in the same order on both sides.
std::string hex(const bignum_t& v)
{
    char buffer[128];
    v.hex(buffer, sizeof buffer);
    return buffer;
}

// The shift leaves the low 64 bits zero, so adding lo cannot carry into hi. Two words of all ones
// give M itself, not 0.
bignum_t from_words(uint64_t hi, uint64_t lo)
{
    bignum_t v(hi);
    v.lshift(64);
    v.add_word(lo);
    return v;
}

TEST(Bignum, ModulusEdges)
{
    const bignum_t m = bignum_t::maximum();
    EXPECT_EQ(BN_num_bits(m.get()), 128);
    EXPECT_EQ(hex(m), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    EXPECT_TRUE(from_words(~0ull, ~0ull) == m);

    bignum_t m1 = m;
    m1.decrement();
    // Addition reduces M to 0, whereas increment below stops at M and only the step past it wraps
    // to 1.
    EXPECT_TRUE(bignum_t::add(m1, bignum_t(1)).is_zero());
    bignum_t inc = m1;
    inc.increment();
    EXPECT_TRUE(inc == m);
    inc.increment();
    EXPECT_TRUE(inc == 1u);

    // 2^128 is M + 1, so it reduces to 1, while 2^127 in the next check is below M and survives
    // the round trip.
    EXPECT_TRUE(bignum_t(1).lshifted(128) == 1u);
    EXPECT_EQ(hex(bignum_t(1).lshifted(127).rshifted(127)), "0000000000000001");
    EXPECT_TRUE(bignum_t::exp(bignum_t(2), bignum_t(128)) == 1u);

    // rfind with position 0 returns 0 only when the text starts with the prefix, so the reason
    // that follows may vary.
    EXPECT_EQ(
        reason_of([&] { bignum_t::div(m, bignum_t()); }).rfind("unable to complete 'div' operation because of ", 0),
        0u);
    EXPECT_EQ(
        reason_of([&] { bignum_t::rem(m, bignum_t()); }).rfind("unable to complete 'rem' operation because of ", 0),
        0u);
    EXPECT_EQ(reason_of([&] { bignum_t(5).div_word(0); }).rfind("unable to complete 'div_word' operation", 0), 0u);
}

TEST(Bignum, WordsAndTexts)
{
    EXPECT_EQ(bignum_t().top_word(), 0u);
    const bignum_t v = from_words(1, 5);
    EXPECT_EQ(v.top_word(), 5u);
    EXPECT_EQ(hex(v), "00000000000000050000000000000001");
    EXPECT_EQ(hex(bignum_t()), "0");
    char small[5];
    v.hex(small, sizeof small);
    // Five bytes hold four digits and the terminator, and the digits kept are the first ones of
    // the low word.
    EXPECT_STREQ(small, "0000");

    bignum_t x(0xF0);
    x.xor_with(from_words(7, 0x0F));
    // The low words give 0xF0 ^ 0x0F = 0xFF, and the one-word x must grow to take the high word 7.
    EXPECT_EQ(hex(x), "00000000000000FF0000000000000007");
    // The complement covers just the words in use: one word here, and none for zero, which
    // therefore stays zero.
    EXPECT_EQ(hex(bignum_t(0xF0F0).complement()), "FFFFFFFFFFFF0F0F");
    EXPECT_TRUE(bignum_t().complement().is_zero());

    const bignum_t negative = bignum_t(3).negate();
    // Negation gives a signed value below zero, not the residue M - 3.
    EXPECT_TRUE(negative < bignum_t());
    EXPECT_TRUE(bignum_t().negate().is_zero());
    EXPECT_TRUE(negative != 3u);
    EXPECT_TRUE(negative.negate() == 3u);

    bignum_t w(100);
    // div_word leaves the quotient in the object and returns the remainder: 100 = 14 * 7 + 2.
    EXPECT_EQ(w.div_word(7), 2u);
    EXPECT_TRUE(w == 14u);
    w.mod_word(5);
    EXPECT_TRUE(w == 4u);

    bignum_t a(1), b(2);
    a = std::move(b); // exchanges the values
    EXPECT_TRUE(a == 2u);
    EXPECT_TRUE(b == 1u);
}

TEST(Bignum, AgreesWithPythonIntegers)
{
    // The list includes 0, M - 1, M and 2^127, where reduction and carries are most likely to
    // differ.
    const std::vector<std::pair<uint64_t, uint64_t>> operands = {{0, 0},
                                                                 {0, 1},
                                                                 {0, 0xFFFFFFFFFFFFFFFFull},
                                                                 {1, 5},
                                                                 {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull},
                                                                 {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
                                                                 {0x8000000000000000ull, 0},
                                                                 {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull},
                                                                 {0xDEADBEEF, 0xCAFEBABE12345678ull}};
    std::ostringstream script;
    // f must print exactly as hex does, low word first and a bare 0 for zero. The script goes to
    // the shell in double quotes, so its own strings use single quotes.
    script << "M=(1<<128)-1\n"
              "def f(v):\n"
              "  if v==0: return '0'\n"
              "  s=''\n"
              "  while v: s+='%016X'%(v&((1<<64)-1)); v>>=64\n"
              "  return s\n"
              "vals=[";
    for (const auto& o : operands)
        script << "(" << o.first << "<<64)+" << o.second << ",";
    script << "]\n"
              "for a in vals:\n"
              "  for b in vals:\n"
              "    r=[f((a+b)%M),f((a-b)%M),f((a*b)%M),f(pow(a,b%1000,M)),f(a^b),f(a|b),f(a&b),"
              "f((a<<(b%200))%M),f(a>>(b%200))]\n"
              "    if b: r+= [f(a//b), f(a%b)]\n"
              "    print(' '.join(r))\n";
    const std::string expected = run_shell("python3 -c \"" + script.str() + "\"");
    std::istringstream lines(expected);
    int checked = 0;
    for (const auto& oa : operands) {
        for (const auto& ob : operands) {
            const bignum_t a = from_words(oa.first, oa.second);
            const bignum_t b = from_words(ob.first, ob.second);
            // mod_word changes its object, so it works on a copy of b. For b = 2^64 + 5 the shift
            // is 21 and the exponent below is 621, as b%200 and b%1000 give in the script.
            const int shift = static_cast<int>(bignum_t(b).mod_word(200).top_word());
            const bignum_t small_exponent = bignum_t(b).mod_word(1000);
            // The order follows the script's list. Left shifts are reduced and right shifts are
            // not: for a = M and a shift of 0 the script prints 0 and then M.
            std::vector<std::string> ours = {hex(bignum_t::add(a, b)),     hex(bignum_t::sub(a, b)),
                                             hex(bignum_t::mul(a, b)),     hex(bignum_t::exp(a, small_exponent)),
                                             hex(bignum_t(a).xor_with(b)), hex(bignum_t(a).or_with(b)),
                                             hex(bignum_t(a).and_with(b)), hex(a.lshifted(shift)),
                                             hex(a.rshifted(shift))};
            // Python skips division by zero too, so those lines have 9 fields instead of 11.
            if (!b.is_zero()) {
                ours.push_back(hex(bignum_t::div(a, b)));
                ours.push_back(hex(bignum_t::rem(a, b)));
            }
            std::string line;
            // Stops at once if the script printed too few lines, since later pairs would have
            // nothing to compare with.
            ASSERT_TRUE(std::getline(lines, line)) << expected;
            std::ostringstream joined;
            for (std::size_t i = 0; i < ours.size(); ++i)
                joined << (i ? " " : "") << ours[i];
            EXPECT_EQ(joined.str(), line) << oa.first << ":" << oa.second << " op " << ob.first << ":" << ob.second;
            ++checked;
        }
    }
    // Nine operands give 9 * 9 pairs; this number must change with the list.
    EXPECT_EQ(checked, 81);
}

} // namespace
