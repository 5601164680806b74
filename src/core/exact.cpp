/*
 * Converts 128-bit integers to and from decimal, normalises rationals, and compares them exactly.
 * Magnitudes are taken in unsigned 128-bit arithmetic, so the most negative i128 is never negated
 * as signed. make reduces by the gcd and moves the sign to the numerator, and compare_rationals
 * relies on that form when it cross-multiplies into 256 bits.
 */
#include "core/exact.h"

#include <algorithm>
#include <cstdint>

namespace kova {

std::string i128_to_string(i128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Negation in u128 wraps, so kI128Min yields 2^127 with no signed overflow.
  u128 magnitude = negative ? static_cast<u128>(0) - static_cast<u128>(value) : static_cast<u128>(value);
  // The longest output is 39 digits plus a sign, which fits.
  char buffer[48];
  int pos = sizeof buffer;
  while (magnitude != 0) {
    buffer[--pos] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  if (negative) buffer[--pos] = '-';
  return std::string(buffer + pos, sizeof buffer - pos);
}

std::optional<i128> parse_i128(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // A negative value may reach 2^127 in magnitude, a positive one only 2^127-1.
  const u128 limit = negative ? static_cast<u128>(1) << 127 : (static_cast<u128>(1) << 127) - 1;
  u128 magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // The check runs before multiplying: magnitude*10+digit stays within limit exactly when
    // magnitude <= (limit-digit)/10.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  return negative ? static_cast<i128>(static_cast<u128>(0) - magnitude) : static_cast<i128>(magnitude);
}

static u128 magnitude_of(i128 v) {
  return v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v);
}

Result<Rational> Rational::make(i128 n, i128 d) {
  if (d == 0) return fail(std::string(kDenominatorZero));
  // Refusing this keeps |d| below 2^127, which the gcd cast below relies on.
  if (d == kI128Min) return fail(std::string(kDenominatorRange));
  if (n == 0) return Rational(0, 1);
  u128 a = magnitude_of(n);
  u128 b = magnitude_of(d);
  // This is Euclid's algorithm. For make(-4, -6): a=4 and b=6 give a gcd of 2, so num=-2 and
  // den=-3, and the sign flip below turns that into 2/3.
  while (b != 0) {
    const u128 t = a % b;
    a = b;
    b = t;
  }
  // The gcd is at most |d| < 2^127, so it is a positive i128 and the
  // divisions below are exact and cannot overflow.
  const i128 g = static_cast<i128>(a);
  i128 num = n / g;
  i128 den = d / g;
  if (den < 0) {
    // With g=1 and n=kI128Min the negation does not fit, so make(kI128Min, -1) fails.
    if (num == kI128Min) return fail(std::string(kDenominatorRange));
    num = -num;
    den = -den;
  }
  return Rational(num, den);
}

namespace {

struct U256 {
  u128 hi = 0;
  u128 lo = 0;
};

// Full 128 x 128 -> 256-bit unsigned product from 64-bit limbs.
U256 multiply(u128 a, u128 b) {
  const u128 mask = ~std::uint64_t{0};
  const u128 a0 = a & mask, a1 = a >> 64;
  const u128 b0 = b & mask, b1 = b >> 64;
  const u128 p00 = a0 * b0;
  const u128 p01 = a0 * b1;
  const u128 p10 = a1 * b0;
  const u128 p11 = a1 * b1;
  // Middle column: the high half of p00 plus the low halves of p01 and p10.
  const u128 middle = (p00 >> 64) + (p01 & mask) + (p10 & mask);
  U256 r;
  r.lo = (p00 & mask) | (middle << 64);
  r.hi = p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
  return r;
}

}  // namespace

int compare_rationals(const Rational& a, const Rational& b) {
  const int sa = rational_sign(a);
  const int sb = rational_sign(b);
  // Differing signs decide the order without multiplying.
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign: compare |a.n| * b.d with |b.n| * a.d, then flip for negatives.
  const U256 left = multiply(magnitude_of(a.numerator()), static_cast<u128>(b.denominator()));
  const U256 right = multiply(magnitude_of(b.numerator()), static_cast<u128>(a.denominator()));
  int c = 0;
  if (left.hi != right.hi) c = left.hi < right.hi ? -1 : 1;
  else if (left.lo != right.lo) c = left.lo < right.lo ? -1 : 1;
  // For negatives, a larger magnitude means a smaller value.
  return sa < 0 ? -c : c;
}

int ExactNumber::sign() const {
  if (const i128* v = std::get_if<i128>(&value)) return (*v > 0) - (*v < 0);
  const i128 n = std::get<Rational>(value).numerator();
  return (n > 0) - (n < 0);
}

}  // namespace kova
