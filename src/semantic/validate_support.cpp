#include "semantic/validate_support.h"

namespace kova::validation {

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

u128 magnitude(i128 v) { return v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v); }

}  // namespace

int compare_rationals(const Rational& a, const Rational& b) {
  const int sa = rational_sign(a);
  const int sb = rational_sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign: compare |a.n| * b.d with |b.n| * a.d, then flip for negatives.
  const U256 left = multiply(magnitude(a.numerator()), static_cast<u128>(b.denominator()));
  const U256 right = multiply(magnitude(b.numerator()), static_cast<u128>(a.denominator()));
  int c = 0;
  if (left.hi != right.hi) c = left.hi < right.hi ? -1 : 1;
  else if (left.lo != right.lo) c = left.lo < right.lo ? -1 : 1;
  return sa < 0 ? -c : c;
}

}  // namespace kova::validation
