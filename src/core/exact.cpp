#include "core/exact.h"

#include <algorithm>

namespace kova {

std::string i128_to_string(i128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  u128 magnitude = negative ? static_cast<u128>(0) - static_cast<u128>(value) : static_cast<u128>(value);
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
  const u128 limit = negative ? static_cast<u128>(1) << 127 : (static_cast<u128>(1) << 127) - 1;
  u128 magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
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
  if (d == kI128Min) return fail(std::string(kDenominatorRange));
  if (n == 0) return Rational(0, 1);
  u128 a = magnitude_of(n);
  u128 b = magnitude_of(d);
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
    if (num == kI128Min) return fail(std::string(kDenominatorRange));
    num = -num;
    den = -den;
  }
  return Rational(num, den);
}

int ExactNumber::sign() const {
  if (const i128* v = std::get_if<i128>(&value)) return (*v > 0) - (*v < 0);
  const i128 n = std::get<Rational>(value).numerator();
  return (n > 0) - (n < 0);
}

}  // namespace kova
