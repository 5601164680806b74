// Exact numbers: signed 128-bit integers and normalised rationals. The
// dataset model has no floating-point values.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace kova {

using i128 = __int128;
using u128 = unsigned __int128;

inline constexpr i128 kI128Min = static_cast<i128>(static_cast<u128>(1) << 127);
inline constexpr i128 kI128Max = static_cast<i128>((static_cast<u128>(1) << 127) - 1);

inline constexpr std::string_view kDenominatorZero = "rational denominator is zero";
inline constexpr std::string_view kDenominatorRange = "rational denominator is out of range";
inline constexpr std::string_view kIntegerRange = "integer is outside i128";
inline constexpr std::string_view kRationalShape = "rational must contain numerator and denominator";
inline constexpr std::string_view kInvalidNumerator = "invalid i128 numerator";
inline constexpr std::string_view kInvalidDenominator = "invalid i128 denominator";

// Decimal text of a 128-bit integer ("-" for negatives, no "+").
std::string i128_to_string(i128 value);

// Optional "+" or "-", then one or more decimal digits, fitting in i128.
// Returns nothing on any other text or on overflow; callers pick the message.
std::optional<i128> parse_i128(std::string_view text);

// A rational in normal form: denominator positive, gcd(|n|, d) == 1, 0 is 0/1.
class Rational {
 public:
  Rational() = default;
  static Result<Rational> make(i128 numerator, i128 denominator);
  i128 numerator() const { return num_; }
  i128 denominator() const { return den_; }
  bool operator==(const Rational&) const = default;

 private:
  Rational(i128 n, i128 d) : num_(n), den_(d) {}
  i128 num_ = 0;
  i128 den_ = 1;
};

// Sign of a rational: -1, 0 or 1.
inline int rational_sign(const Rational& r) { return r.numerator() < 0 ? -1 : (r.numerator() > 0 ? 1 : 0); }

// Exact comparison of two normalised rationals (positive denominators):
// -1, 0 or 1. Cross products are formed in 256 bits, so no pair of 128-bit
// rationals can overflow.
int compare_rationals(const Rational& a, const Rational& b);

// An exact number: the writer renders the variant it holds, so an integer
// and the equal rational n/1 are different values.
struct ExactNumber {
  std::variant<i128, Rational> value;

  static ExactNumber integer(i128 v) { return ExactNumber{v}; }
  static ExactNumber rational(Rational r) { return ExactNumber{r}; }
  bool is_integer() const { return std::holds_alternative<i128>(value); }
  // Sign of the value: -1, 0 or 1.
  int sign() const;
  bool operator==(const ExactNumber&) const = default;
};

}  // namespace kova
