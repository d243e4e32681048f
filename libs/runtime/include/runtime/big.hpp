// The runtime's signed big integer: an owned OpenSSL big number whose every
// arithmetic result is reduced modulo 2^128 - 1 (the remainder keeps the sign
// of the value), so values stay within 128 bits. A failing operation raises
// exceptions_namespace::bignum_exception naming the operation.
#pragma once

#include <cstdint>

typedef struct bignum_st BIGNUM;

namespace runtime::big {

// Builds the process-wide modulus 2^128 - 1 once; later calls do nothing.
void setup_modulus();

class number {
 public:
  number();                          // zero
  explicit number(uint64_t word);    // from one unsigned 64-bit word
  number(const number& other);
  number(number&& other) noexcept;
  number& operator=(const number& other);
  number& operator=(number&& other) noexcept;
  ~number();

  void set_zero();
  void set_word(uint64_t word);
  void negate();
  bool is_negative() const noexcept;
  bool is_zero() const noexcept;

  // In place: value = value * m + a.
  void mul_word_add(uint64_t m, uint64_t a);
  void mul_word(uint64_t m);
  void add_word(uint64_t a);
  // In place: value = value / d (truncated); returns the remainder of the magnitude.
  uint64_t div_word(uint64_t d);
  uint64_t mod_word(uint64_t d) const;
  void rshift(int bits);
  // The lowest 64 bits of the magnitude.
  uint64_t low_word() const;

  int compare(const number& other) const noexcept;
  friend bool operator<(const number& a, const number& b) noexcept { return a.compare(b) < 0; }
  friend bool operator==(const number& a, const number& b) noexcept { return a.compare(b) == 0; }
  friend bool operator>(const number& a, const number& b) noexcept { return a.compare(b) > 0; }

  friend number operator&(const number& a, const number& b);  // magnitudes
  friend number operator+(const number& a, const number& b);
  friend number operator-(const number& a, const number& b);
  friend number operator*(const number& a, const number& b);
  friend number operator/(const number& a, const number& b);  // quotient truncated
  static number power(const number& base, const number& exponent);

  void swap(number& other) noexcept;
  const BIGNUM* get() const noexcept { return bn_; }

 private:
  explicit number(BIGNUM* owned) noexcept : bn_(owned) {}
  void reduce(const char* operation);
  BIGNUM* bn_;
};

inline void swap(number& a, number& b) noexcept { a.swap(b); }

}  // namespace runtime::big
