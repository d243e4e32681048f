/*
 * Signed integers kept within 128 bits, as two separate types over OpenSSL's BIGNUM that share one
 * modulus, 2^128 - 1. An operation runs the OpenSSL call, raises a bignum exception with OpenSSL's
 * error text if it fails, and then brings a grown result back into range. number keeps the sign
 * throughout and uses one BN_CTX per thread. bignum_t makes a context per operation; its word
 * operations keep the sign, while its modular add, sub, mul, exp and left shift give results from
 * 0 up. Bitwise work goes through bytes or 64-bit words of the magnitude and drops the sign.
 */
#include "runtime/crypto/big.hpp"

#include <openssl/bn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"

namespace runtime::big {

namespace {

BIGNUM* modulus_value = nullptr;
std::once_flag modulus_once;

[[noreturn]] void fail(const char* operation)
{
    const std::string why = runtime::ssl::error_text();
    exceptions_namespace::raise_bignum_exception("bignum %s failed because of %s", operation, why.c_str());
}

void check(int ok, const char* operation)
{
    if (!ok)
        fail(operation);
}

BIGNUM* make(const char* operation)
{
    BIGNUM* bn = BN_new();
    if (bn == nullptr)
        fail(operation);
    return bn;
}

BN_CTX* context()
{
    // A BN_CTX must not be used by two threads at once, so each thread keeps its own and reuses it
    // across operations.
    thread_local std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    if (!ctx)
        fail("BN_CTX_new");
    return ctx.get();
}

const BIGNUM* modulus()
{
    setup_modulus();
    return modulus_value;
}

// Bytes of the magnitude, least significant first, at least 16 of them.
std::basic_string<unsigned char> magnitude_bytes(const BIGNUM* bn, const char* operation)
{
    // Zero has no bytes at all; the floor of 16 is what lets low_word read bytes 0 to 7 of any
    // number.
    const int n = BN_num_bytes(bn);
    std::basic_string<unsigned char> out(static_cast<size_t>(n < 16 ? 16 : n), 0);
    if (BN_bn2lebinpad(bn, out.data(), static_cast<int>(out.size())) < 0)
        fail(operation);
    return out;
}

} // namespace

// Sets 64 one bits, moves them up by 64 and fills in the low 64, which makes 128 one bits.
// modulus_value is set last, so a failure on the way leaves it null and the next call tries again.
void setup_modulus()
{
    std::call_once(modulus_once, [] {
        BIGNUM* m = make("set_word");
        const BN_ULONG all_ones = ~static_cast<BN_ULONG>(0);
        if (!BN_set_word(m, all_ones)) {
            BN_free(m);
            fail("set_word");
        }
        if (!BN_lshift(m, m, 64)) {
            BN_free(m);
            fail("lshift");
        }
        if (!BN_add_word(m, all_ones)) { // the low word was zero: now all ones
            BN_free(m);
            fail("set_word");
        }
        modulus_value = m;
    });
}

number::number() : bn_(make("new")) {}

number::number(uint64_t word) : bn_(make("new"))
{
    if (!BN_set_word(bn_, word)) {
        BN_free(bn_);
        fail("set_word");
    }
}

number::number(const number& other) : bn_(BN_dup(other.bn_))
{
    if (bn_ == nullptr)
        fail("copy");
}

// Leaves the source without a BIGNUM: from then on it may only be destroyed, assigned to or
// swapped.
number::number(number&& other) noexcept : bn_(std::exchange(other.bn_, nullptr)) {}

number& number::operator=(const number& other)
{
    if (this == &other)
        return *this;
    // The target may have been moved from, and BN_copy needs a BIGNUM to write to.
    if (bn_ == nullptr)
        bn_ = make("copy");
    check(BN_copy(bn_, other.bn_) != nullptr, "copy");
    return *this;
}

number& number::operator=(number&& other) noexcept
{
    std::swap(bn_, other.bn_);
    return *this;
}

number::~number() { BN_free(bn_); }

// Brings the magnitude below the modulus and keeps the sign: 2^128 becomes 1, -(2^128) becomes -1
// and the modulus itself becomes 0. On failure the old value stays.
void number::reduce(const char* operation)
{
    const BIGNUM* m = modulus();
    if (BN_ucmp(bn_, m) < 0)
        return;
    BIGNUM* rem = make(operation);
    // The remainder keeps the sign of the dividend.
    if (!BN_div(nullptr, rem, bn_, m, context())) {
        BN_free(rem);
        fail(operation);
    }
    BN_free(bn_);
    bn_ = rem;
}

void number::set_zero() { BN_zero(bn_); }

void number::set_word(uint64_t word) { check(BN_set_word(bn_, word), "set_word"); }

void number::negate() { BN_set_negative(bn_, !BN_is_negative(bn_)); }

bool number::is_negative() const noexcept { return BN_is_negative(bn_) != 0; }

bool number::is_zero() const noexcept { return BN_is_zero(bn_) != 0; }

// Turns the value v into v * m + a: 12 with m = 10 and a = 3 becomes 123.
void number::mul_word_add(uint64_t m, uint64_t a)
{
    check(BN_mul_word(bn_, m), "mul_word");
    reduce("mul_word");
    check(BN_add_word(bn_, a), "add_word");
    reduce("add_word");
}

void number::mul_word(uint64_t m)
{
    check(BN_mul_word(bn_, m), "mul_word");
    reduce("mul_word");
}

void number::add_word(uint64_t a)
{
    check(BN_add_word(bn_, a), "add_word");
    reduce("add_word");
}

// Leaves the quotient in the number and returns the remainder: 17 by 5 leaves 3 and returns 2.
// Division cannot grow the magnitude, so no reduce is needed.
uint64_t number::div_word(uint64_t d)
{
    if (d == 0)
        fail("div_word");
    const BN_ULONG r = BN_div_word(bn_, d);
    // All ones is OpenSSL's error value. It cannot be a real remainder, which is at most d - 1.
    if (r == static_cast<BN_ULONG>(-1))
        fail("div_word");
    return r;
}

uint64_t number::mod_word(uint64_t d) const
{
    if (d == 0)
        fail("mod_word");
    const BN_ULONG r = BN_mod_word(bn_, d);
    if (r == static_cast<BN_ULONG>(-1))
        fail("mod_word");
    return r;
}

// Shifts the magnitude and keeps the sign, so -5 by 1 gives -2.
void number::rshift(int bits) { check(BN_rshift(bn_, bn_, bits), "rshift"); }

uint64_t number::low_word() const
{
    const auto bytes = magnitude_bytes(bn_, "low_word");
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i)
        w = (w << 8) | bytes[static_cast<size_t>(i)];
    return w;
}

int number::compare(const number& other) const noexcept { return BN_cmp(bn_, other.bn_); }

// Works on the magnitudes, so the result is never negative. Cutting x to the shorter length loses
// nothing, since the bytes missing from y count as zeros and would clear those of x.
number operator&(const number& a, const number& b)
{
    auto x = magnitude_bytes(a.bn_, "and");
    const auto y = magnitude_bytes(b.bn_, "and");
    if (x.size() > y.size())
        x.resize(y.size());
    for (size_t i = 0; i < x.size(); ++i)
        x[i] &= y[i];
    BIGNUM* r = BN_lebin2bn(x.data(), static_cast<int>(x.size()), nullptr);
    if (r == nullptr)
        fail("and");
    return number(r);
}

number operator+(const number& a, const number& b)
{
    number r;
    check(BN_add(r.bn_, a.bn_, b.bn_), "add");
    r.reduce("add");
    return r;
}

// May go below zero: 3 - 5 is -2, unlike bignum_t::sub, which wraps around the modulus.
number operator-(const number& a, const number& b)
{
    number r;
    check(BN_sub(r.bn_, a.bn_, b.bn_), "sub");
    r.reduce("sub");
    return r;
}

number operator*(const number& a, const number& b)
{
    number r;
    check(BN_mul(r.bn_, a.bn_, b.bn_, context()), "mul");
    r.reduce("mul");
    return r;
}

number operator/(const number& a, const number& b)
{
    if (b.is_zero())
        fail("div");
    number r;
    check(BN_div(r.bn_, nullptr, a.bn_, b.bn_, context()), "div");
    r.reduce("div");
    return r;
}

// BN_mod_exp gives a residue from 0 up, so the sign is taken off first and put back for an odd
// exponent: (-2)^3 goes through 8 to -8, while (-2)^2 stays 4.
number number::power(const number& base, const number& exponent)
{
    if (exponent.is_negative())
        fail("exp");
    number magnitude(base);
    BN_set_negative(magnitude.bn_, 0);
    number r;
    check(BN_mod_exp(r.bn_, magnitude.bn_, exponent.bn_, modulus(), context()), "exp");
    if (base.is_negative() && BN_is_odd(exponent.bn_))
        r.negate();
    return r;
}

void number::swap(number& other) noexcept { std::swap(bn_, other.bn_); }

} // namespace runtime::big

// ---- runtime::security::bignum_t --------------------------------------------

namespace runtime::security {

namespace {

[[noreturn]] void bn_fail(const char* operation)
{
    const std::string why = runtime::ssl::error_text();
    exceptions_namespace::raise_bignum_exception("unable to complete '%s' operation because of %s", operation,
                                                 why.c_str());
}

void bn_check(int ok, const char* operation)
{
    if (!ok)
        bn_fail(operation);
}

BIGNUM* bn_make()
{
    BIGNUM* bn = BN_new();
    if (!bn)
        exceptions_namespace::raise_bignum_exception("no enough memory for number");
    return bn;
}

// A temporary context for one operation.
struct bn_ctx {
    BN_CTX* ctx;
    bn_ctx() : ctx(BN_CTX_new())
    {
        if (!ctx)
            exceptions_namespace::raise_bignum_exception("no enough memory for number context");
    }
    // Runs also when bn_check raises in the operation that uses the context.
    ~bn_ctx() { BN_CTX_free(ctx); }
};

// big::modulus sits in an unnamed namespace, so this works only while both types stay in one
// source file.
const BIGNUM* bn_modulus() { return runtime::big::modulus(); }

// The 64-bit words of the magnitude, word 0 first.
std::vector<uint64_t> bn_words(const BIGNUM* bn)
{
    const int bits = BN_num_bits(bn);
    // Rounds up: 64 bits take 1 word and 65 take 2. Zero takes none and gives an empty vector.
    const std::size_t count = static_cast<std::size_t>((bits + 63) / 64);
    std::vector<uint64_t> words(count, 0);
    if (count == 0)
        return words;
    std::vector<unsigned char> bytes(count * 8);
    BN_bn2lebinpad(bn, bytes.data(), static_cast<int>(bytes.size()));
    for (std::size_t w = 0; w < count; ++w)
        for (int b = 7; b >= 0; --b)
            words[w] = (words[w] << 8) | bytes[w * 8 + static_cast<std::size_t>(b)];
    return words;
}

// The reverse of bn_words, except that a sign is not restored. The extra zero byte on top does not
// change the value and keeps the buffer non-empty for an empty vector.
BIGNUM* bn_from_words(const std::vector<uint64_t>& words)
{
    std::vector<unsigned char> bytes(words.size() * 8 + 1, 0);
    for (std::size_t w = 0; w < words.size(); ++w)
        for (int b = 0; b < 8; ++b)
            bytes[w * 8 + static_cast<std::size_t>(b)] = static_cast<unsigned char>(words[w] >> (8 * b));
    BIGNUM* bn = BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    if (!bn)
        exceptions_namespace::raise_bignum_exception("no enough memory for number");
    return bn;
}

} // namespace

bignum_t::bignum_t() : bn_(bn_make()) {}

bignum_t::bignum_t(uint64_t word) : bn_(bn_make())
{
    if (!BN_set_word(bn_, word)) {
        BN_free(bn_);
        bn_ = nullptr;
        bn_fail("set_word");
    }
}

bignum_t::bignum_t(const bignum_t& other) : bn_(BN_dup(other.bn_))
{
    if (!bn_)
        bn_fail("copy");
}

bignum_t::bignum_t(bignum_t&& other) noexcept : bn_(std::exchange(other.bn_, nullptr)) {}

bignum_t& bignum_t::operator=(const bignum_t& other)
{
    if (this != &other)
        bn_check(BN_copy(bn_, other.bn_) != nullptr, "copy");
    return *this;
}

bignum_t& bignum_t::operator=(bignum_t&& other) noexcept
{
    if (this != &other)
        std::swap(bn_, other.bn_);
    return *this;
}

bignum_t::~bignum_t() { BN_free(bn_); }

// Equals the modulus. normalize() lets this value stand, but the modular operations turn it into
// 0: maximum plus 0, through add(), gives 0.
bignum_t bignum_t::maximum()
{
    bignum_t m(~uint64_t{0});
    bn_check(BN_lshift(m.bn_, m.bn_, 64), "lshift");
    bn_check(BN_add_word(m.bn_, ~uint64_t{0}), "set_word");
    return m;
}

// Gives the lowest 64 bits of the magnitude, so 2^64 + 5 gives 5.
uint64_t bignum_t::top_word() const noexcept
{
    if (BN_is_zero(bn_))
        return 0;
    unsigned char bytes[8] = {};
    uint64_t w = 0;
    // The low 8 bytes of the magnitude.
    const int n = BN_num_bytes(bn_);
    std::vector<unsigned char> all(static_cast<std::size_t>(n));
    BN_bn2lebinpad(bn_, all.data(), n);
    for (int i = 0; i < 8 && i < n; ++i)
        bytes[i] = all[static_cast<std::size_t>(i)];
    for (int i = 7; i >= 0; --i)
        w = (w << 8) | bytes[i];
    return w;
}

bool bignum_t::is_zero() const noexcept { return BN_is_zero(bn_); }

bool operator<(const bignum_t& a, const bignum_t& b) noexcept { return BN_cmp(a.bn_, b.bn_) < 0; }
bool operator<=(const bignum_t& a, const bignum_t& b) noexcept { return BN_cmp(a.bn_, b.bn_) <= 0; }
bool operator>(const bignum_t& a, const bignum_t& b) noexcept { return BN_cmp(a.bn_, b.bn_) > 0; }
bool operator>=(const bignum_t& a, const bignum_t& b) noexcept { return BN_cmp(a.bn_, b.bn_) >= 0; }
bool operator==(const bignum_t& a, const bignum_t& b) noexcept { return BN_cmp(a.bn_, b.bn_) == 0; }
bool operator!=(const bignum_t& a, const bignum_t& b) noexcept { return BN_cmp(a.bn_, b.bn_) != 0; }

// With no minus sign and at most 64 bits, top_word() is the whole value; without the bit test 2^64
// + 5 would equal 5.
bool bignum_t::operator==(uint64_t word) const noexcept
{
    return !BN_is_negative(bn_) && BN_num_bits(bn_) <= 64 && top_word() == word;
}

// Writes the words lowest first, 16 digits each and without a sign: 2^64 + 5 gives
// 0000000000000005 followed by 0000000000000001. Zero gives a single 0. Longer text is cut to size
// - 1 characters and then ended with a zero byte, so two words need 33 bytes.
void bignum_t::hex(char* buffer, size_t size) const noexcept
{
    if (!buffer || size == 0)
        return;
    std::string text;
    std::vector<uint64_t> words;
    try {
        words = bn_words(bn_);
    } catch (...) {
        words.clear();
    }
    if (words.empty())
        text.push_back('0');
    char group[17];
    for (uint64_t w : words) {
        std::snprintf(group, sizeof group, "%016llX", static_cast<unsigned long long>(w));
        text.append(group, 16);
    }
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

// Reduces the magnitude and puts the sign back. Unlike number::reduce it leaves a value equal to
// the modulus alone, so maximum() survives; 2^128 becomes 1.
void bignum_t::normalize()
{
    const BIGNUM* m = bn_modulus();
    if (BN_ucmp(bn_, m) <= 0)
        return;
    const bool negative = BN_is_negative(bn_);
    BN_set_negative(bn_, 0);
    bn_ctx c;
    bn_check(BN_mod(bn_, bn_, m, c.ctx), "normalize");
    if (negative)
        BN_set_negative(bn_, 1);
}

bignum_t& bignum_t::add_word(uint64_t w)
{
    bn_check(BN_add_word(bn_, w), "add_word");
    normalize();
    return *this;
}

// Can leave a negative value: 3 minus 5 is -2 here, while sub() gives 2^128 - 3.
bignum_t& bignum_t::sub_word(uint64_t w)
{
    bn_check(BN_sub_word(bn_, w), "sub_word");
    normalize();
    return *this;
}

bignum_t& bignum_t::mul_word(uint64_t w)
{
    bn_check(BN_mul_word(bn_, w), "mul_word");
    normalize();
    return *this;
}

uint64_t bignum_t::div_word(uint64_t w)
{
    const BN_ULONG r = BN_div_word(bn_, w);
    if (r == static_cast<BN_ULONG>(-1))
        bn_fail("div_word");
    return r;
}

// Replaces the value by its remainder, where number::mod_word only returns it.
bignum_t& bignum_t::mod_word(uint64_t w)
{
    const BN_ULONG r = BN_mod_word(bn_, w);
    if (r == static_cast<BN_ULONG>(-1))
        bn_fail("mod_word");
    bn_check(BN_set_word(bn_, r), "set_word");
    return *this;
}

bignum_t& bignum_t::rshift(int bits)
{
    bn_check(BN_rshift(bn_, bn_, bits), "rshift");
    return *this;
}

// Modulo 2^128 - 1 a bit pushed out at the top comes back at the bottom: 2^127 shifted by 1 is
// 2^128, which becomes 1.
bignum_t& bignum_t::lshift(int bits)
{
    bn_ctx c;
    bn_check(BN_lshift(bn_, bn_, bits) && BN_nnmod(bn_, bn_, bn_modulus(), c.ctx), "lshift");
    return *this;
}

// The result lies between 0 and the modulus minus 1, also for negative operands; sub() and mul()
// below work the same way.
bignum_t& bignum_t::add(const bignum_t& other)
{
    bn_ctx c;
    bn_check(BN_mod_add(bn_, bn_, other.bn_, bn_modulus(), c.ctx), "add");
    return *this;
}

bignum_t& bignum_t::sub(const bignum_t& other)
{
    bn_ctx c;
    bn_check(BN_mod_sub(bn_, bn_, other.bn_, bn_modulus(), c.ctx), "sub");
    return *this;
}

bignum_t& bignum_t::mul(const bignum_t& other)
{
    bn_ctx c;
    bn_check(BN_mod_mul(bn_, bn_, other.bn_, bn_modulus(), c.ctx), "mul");
    return *this;
}

// Plain integer division without the modulus: 7 by 2 gives 3. BN_div fails for a zero divisor,
// which raises here.
bignum_t& bignum_t::div(const bignum_t& other)
{
    bn_ctx c;
    bn_check(BN_div(bn_, nullptr, bn_, other.bn_, c.ctx), "div");
    return *this;
}

// The remainder takes the sign of this value, so -7 and 2 give -1.
bignum_t& bignum_t::rem(const bignum_t& other)
{
    bn_ctx c;
    bn_check(BN_div(nullptr, bn_, bn_, other.bn_, c.ctx), "rem");
    return *this;
}

// Applies op word by word to the magnitudes, the shorter one padded with zeros. Both are copied
// out first and the old BIGNUM is freed only once the new one exists, so other may be this same
// object and a failure leaves the value intact.
template <typename Op> bignum_t& bignum_t::bitwise(const bignum_t& other, Op op)
{
    std::vector<uint64_t> a = bn_words(bn_);
    const std::vector<uint64_t> b = bn_words(other.bn_);
    if (a.size() < b.size())
        a.resize(b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = op(a[i], i < b.size() ? b[i] : 0);
    BIGNUM* result = bn_from_words(a);
    BN_free(bn_);
    bn_ = result;
    return *this;
}

bignum_t& bignum_t::xor_with(const bignum_t& other)
{
    return bitwise(other, [](uint64_t x, uint64_t y) { return x ^ y; });
}
bignum_t& bignum_t::or_with(const bignum_t& other)
{
    return bitwise(other, [](uint64_t x, uint64_t y) { return x | y; });
}
bignum_t& bignum_t::and_with(const bignum_t& other)
{
    return bitwise(other, [](uint64_t x, uint64_t y) { return x & y; });
}

// These five work on a temporary copy of a. The method returns a reference to that temporary,
// which is copied into the result before it goes away.
bignum_t bignum_t::add(const bignum_t& a, const bignum_t& b) { return bignum_t(a).add(b); }
bignum_t bignum_t::sub(const bignum_t& a, const bignum_t& b) { return bignum_t(a).sub(b); }
bignum_t bignum_t::mul(const bignum_t& a, const bignum_t& b) { return bignum_t(a).mul(b); }
bignum_t bignum_t::div(const bignum_t& a, const bignum_t& b) { return bignum_t(a).div(b); }
bignum_t bignum_t::rem(const bignum_t& a, const bignum_t& b) { return bignum_t(a).rem(b); }

// The signed base goes straight to BN_mod_exp, so unlike number::power a negative base gives a
// residue from 0 up: (-2)^3 is 2^128 - 9.
bignum_t bignum_t::exp(const bignum_t& a, const bignum_t& b)
{
    bignum_t r;
    bn_ctx c;
    bn_check(BN_mod_exp(r.bn_, a.bn_, b.bn_, bn_modulus(), c.ctx), "exp");
    return r;
}

bignum_t bignum_t::rshifted(int bits) const { return bignum_t(*this).rshift(bits); }
bignum_t bignum_t::lshifted(int bits) const { return bignum_t(*this).lshift(bits); }

bignum_t bignum_t::negate() const
{
    bignum_t r(*this);
    if (!BN_is_zero(r.bn_))
        BN_set_negative(r.bn_, !BN_is_negative(r.bn_));
    return r;
}

// Inverts just the words in use, so the width follows the value: 5 has one word and gives 2^64 -
// 6, while zero has none and stays zero.
bignum_t bignum_t::complement() const
{
    std::vector<uint64_t> words = bn_words(bn_);
    for (uint64_t& w : words)
        w = ~w;
    bignum_t r;
    BN_free(r.bn_);
    r.bn_ = bn_from_words(words);
    return r;
}

} // namespace runtime::security
