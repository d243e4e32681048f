// The runtime's signed big integer: an owned OpenSSL big number whose every
// arithmetic result is reduced modulo 2^128 - 1 (the remainder keeps the sign
// of the value), so values stay within 128 bits. A failing operation raises
// exceptions_namespace::bignum_exception naming the operation.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct bignum_st BIGNUM;

namespace runtime::big {

// Builds the process-wide modulus 2^128 - 1 once; later calls do nothing.
void setup_modulus();

class number {
public:
    number();                       // zero
    explicit number(uint64_t word); // from one unsigned 64-bit word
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

    friend number operator&(const number& a, const number& b); // magnitudes
    friend number operator+(const number& a, const number& b);
    friend number operator-(const number& a, const number& b);
    friend number operator*(const number& a, const number& b);
    friend number operator/(const number& a, const number& b); // quotient truncated
    static number power(const number& base, const number& exponent);

    void swap(number& other) noexcept;
    const BIGNUM* get() const noexcept { return bn_; }

private:
    explicit number(BIGNUM* owned) noexcept : bn_(owned) {}
    void reduce(const char* operation);
    BIGNUM* bn_;
};

inline void swap(number& a, number& b) noexcept { a.swap(b); }

} // namespace runtime::big

namespace runtime::security {

// The runtime's bounded big integer: an owned OpenSSL big number whose
// growing operations are reduced modulo M = 2^128 - 1 (the modulus of
// runtime::big, built at start-up).  Failures raise
// exceptions_namespace::bignum_exception "unable to complete '%s' operation
// because of %s".
class bignum_t {
public:
    bignum_t();                       // zero
    explicit bignum_t(uint64_t word); // "set_word"
    bignum_t(const bignum_t& other);  // "copy"
    bignum_t(bignum_t&& other) noexcept;
    bignum_t& operator=(const bignum_t& other);     // "copy"
    bignum_t& operator=(bignum_t&& other) noexcept; // exchanges the two values
    ~bignum_t();
    // The value M.
    static bignum_t maximum();

    // Queries.
    uint64_t top_word() const noexcept; // the least significant 64-bit word
    bool is_zero() const noexcept;
    friend bool operator<(const bignum_t& a, const bignum_t& b) noexcept;
    friend bool operator<=(const bignum_t& a, const bignum_t& b) noexcept;
    friend bool operator>(const bignum_t& a, const bignum_t& b) noexcept;
    friend bool operator>=(const bignum_t& a, const bignum_t& b) noexcept;
    friend bool operator==(const bignum_t& a, const bignum_t& b) noexcept;
    friend bool operator!=(const bignum_t& a, const bignum_t& b) noexcept;
    bool operator==(uint64_t word) const noexcept;
    bool operator!=(uint64_t word) const noexcept { return !(*this == word); }
    // Words from word 0 up, 16 upper-case hex digits each ("0" without words),
    // cut to size - 1 and NUL-terminated.
    void hex(char* buffer, size_t size) const noexcept;

    // In place; word operations are normalised (a value above M is reduced,
    // M itself is kept).
    bignum_t& add_word(uint64_t w);
    bignum_t& sub_word(uint64_t w);
    bignum_t& mul_word(uint64_t w);
    uint64_t div_word(uint64_t w); // quotient in place, remainder returned
    bignum_t& mod_word(uint64_t w);
    bignum_t& increment() { return add_word(1); }
    bignum_t& decrement() { return sub_word(1); }
    bignum_t& rshift(int bits);
    bignum_t& lshift(int bits);           // mod M
    bignum_t& add(const bignum_t& other); // mod M
    bignum_t& sub(const bignum_t& other); // mod M
    bignum_t& mul(const bignum_t& other); // mod M
    bignum_t& div(const bignum_t& other); // truncated, not reduced
    bignum_t& rem(const bignum_t& other); // not reduced
    bignum_t& xor_with(const bignum_t& other);
    bignum_t& or_with(const bignum_t& other);
    bignum_t& and_with(const bignum_t& other);

    // New values.
    static bignum_t add(const bignum_t& a, const bignum_t& b);
    static bignum_t sub(const bignum_t& a, const bignum_t& b);
    static bignum_t mul(const bignum_t& a, const bignum_t& b);
    static bignum_t div(const bignum_t& a, const bignum_t& b);
    static bignum_t rem(const bignum_t& a, const bignum_t& b);
    static bignum_t exp(const bignum_t& a, const bignum_t& b); // a^b mod M
    bignum_t rshifted(int bits) const;
    bignum_t lshifted(int bits) const;
    bignum_t negate() const;     // same magnitude, other sign
    bignum_t complement() const; // bits of the occupied words inverted

    const BIGNUM* get() const noexcept { return bn_; }

private:
    void normalize();
    template <typename Op> bignum_t& bitwise(const bignum_t& other, Op op);
    BIGNUM* bn_;
};

} // namespace runtime::security
