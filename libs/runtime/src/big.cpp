/*
 * Does signed integer arithmetic on OpenSSL BIGNUMs, keeping magnitudes below the modulus 2^128 -
 * 1. A number owns one BIGNUM; its operators run the OpenSSL call, turn a failure into an
 * exception through fail, and hand sums, differences, products and quotients to reduce. The
 * modulus is built once per process by setup_modulus, and calls that need scratch space share one
 * BN_CTX per thread.
 */
#include "runtime/big.hpp"

#include <openssl/bn.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/exceptions.hpp"
#include "runtime/ssl.hpp"

namespace runtime::big {

namespace {

BIGNUM* modulus_value = nullptr;
std::once_flag modulus_once;

[[noreturn]] void fail(const char* operation) {
  const std::string why = runtime::ssl::error_text();
  exceptions_namespace::raise_bignum_exception("bignum %s failed because of %s", operation, why.c_str());
}

void check(int ok, const char* operation) {
  if (!ok) fail(operation);
}

BIGNUM* make(const char* operation) {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) fail(operation);
  return bn;
}

// One context per thread, freed when the thread ends; a BN_CTX must not be used by two threads at
// once.
BN_CTX* context() {
  thread_local std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!ctx) fail("BN_CTX_new");
  return ctx.get();
}

const BIGNUM* modulus() {
  setup_modulus();
  return modulus_value;
}

// Bytes of the magnitude, least significant first, at least 16 of them.
std::basic_string<unsigned char> magnitude_bytes(const BIGNUM* bn, const char* operation) {
  const int n = BN_num_bytes(bn);
  std::basic_string<unsigned char> out(static_cast<size_t>(n < 16 ? 16 : n), 0);
  if (BN_bn2lebinpad(bn, out.data(), static_cast<int>(out.size())) < 0) fail(operation);
  return out;
}

}  // namespace

// Builds (2^64 - 1) * 2^64 + (2^64 - 1) = 2^128 - 1. If the lambda throws, call_once leaves the
// flag unset and a later call tries again, so each failure path frees m first and modulus_value is
// set only when the value is complete.
void setup_modulus() {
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
    if (!BN_add_word(m, all_ones)) {  // the low word was zero: now all ones
      BN_free(m);
      fail("set_word");
    }
    modulus_value = m;
  });
}

number::number() : bn_(make("new")) {}

number::number(uint64_t word) : bn_(make("new")) {
  if (!BN_set_word(bn_, word)) {
    // A constructor that throws never gets its destructor run, so the BIGNUM has to be freed here.
    BN_free(bn_);
    fail("set_word");
  }
}

number::number(const number& other) : bn_(BN_dup(other.bn_)) {
  if (bn_ == nullptr) fail("copy");
}

// The source is left with a null bn_; it may be destroyed or assigned to, which is why copy
// assignment allocates when bn_ is null.
number::number(number&& other) noexcept : bn_(std::exchange(other.bn_, nullptr)) {}

number& number::operator=(const number& other) {
  if (this == &other) return *this;
  if (bn_ == nullptr) bn_ = make("copy");
  check(BN_copy(bn_, other.bn_) != nullptr, "copy");
  return *this;
}

number& number::operator=(number&& other) noexcept {
  std::swap(bn_, other.bn_);
  return *this;
}

number::~number() { BN_free(bn_); }

// Compares magnitudes, so the sign survives: 2^128 becomes 1, -(2^128) becomes -1, and the modulus
// itself becomes 0. bn_ is replaced only after the division has succeeded.
void number::reduce(const char* operation) {
  const BIGNUM* m = modulus();
  if (BN_ucmp(bn_, m) < 0) return;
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

void number::mul_word_add(uint64_t m, uint64_t a) {
  check(BN_mul_word(bn_, m), "mul_word");
  reduce("mul_word");
  check(BN_add_word(bn_, a), "add_word");
  reduce("add_word");
}

void number::mul_word(uint64_t m) {
  check(BN_mul_word(bn_, m), "mul_word");
  reduce("mul_word");
}

void number::add_word(uint64_t a) {
  check(BN_add_word(bn_, a), "add_word");
  reduce("add_word");
}

// Leaves the quotient in place and returns the remainder. The remainder is below d, so at most
// 2^64 - 2, and can't be confused with the all-ones error value.
uint64_t number::div_word(uint64_t d) {
  if (d == 0) fail("div_word");
  const BN_ULONG r = BN_div_word(bn_, d);
  if (r == static_cast<BN_ULONG>(-1)) fail("div_word");
  return r;
}

uint64_t number::mod_word(uint64_t d) const {
  if (d == 0) fail("mod_word");
  const BN_ULONG r = BN_mod_word(bn_, d);
  if (r == static_cast<BN_ULONG>(-1)) fail("mod_word");
  return r;
}

void number::rshift(int bits) { check(BN_rshift(bn_, bn_, bits), "rshift"); }

// Ignores the sign. magnitude_bytes pads to 16 bytes, so indexes 0 to 7 exist even for zero.
uint64_t number::low_word() const {
  const auto bytes = magnitude_bytes(bn_, "low_word");
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | bytes[static_cast<size_t>(i)];
  return w;
}

int number::compare(const number& other) const noexcept { return BN_cmp(bn_, other.bn_); }

number operator&(const number& a, const number& b) {
  auto x = magnitude_bytes(a.bn_, "and");
  const auto y = magnitude_bytes(b.bn_, "and");
  // The longer operand's extra high bytes would be ANDed with zero, so they can be dropped. Signs
  // are ignored and the result is not negative.
  if (x.size() > y.size()) x.resize(y.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] &= y[i];
  BIGNUM* r = BN_lebin2bn(x.data(), static_cast<int>(x.size()), nullptr);
  if (r == nullptr) fail("and");
  return number(r);
}

number operator+(const number& a, const number& b) {
  number r;
  check(BN_add(r.bn_, a.bn_, b.bn_), "add");
  r.reduce("add");
  return r;
}

// A negative result stays negative instead of wrapping: 3 - 5 gives -2.
number operator-(const number& a, const number& b) {
  number r;
  check(BN_sub(r.bn_, a.bn_, b.bn_), "sub");
  r.reduce("sub");
  return r;
}

number operator*(const number& a, const number& b) {
  number r;
  check(BN_mul(r.bn_, a.bn_, b.bn_, context()), "mul");
  r.reduce("mul");
  return r;
}

number operator/(const number& a, const number& b) {
  if (b.is_zero()) fail("div");
  number r;
  check(BN_div(r.bn_, nullptr, a.bn_, b.bn_, context()), "div");
  r.reduce("div");
  return r;
}

// Raises the magnitude and puts the sign back for an odd exponent, which matches the signed
// remainders of reduce: (-2)^3 gives -8, (-2)^2 gives 4.
number number::power(const number& base, const number& exponent) {
  if (exponent.is_negative()) fail("exp");
  number magnitude(base);
  BN_set_negative(magnitude.bn_, 0);
  number r;
  check(BN_mod_exp(r.bn_, magnitude.bn_, exponent.bn_, modulus(), context()), "exp");
  if (base.is_negative() && BN_is_odd(exponent.bn_)) r.negate();
  return r;
}

void number::swap(number& other) noexcept { std::swap(bn_, other.bn_); }

}  // namespace runtime::big
