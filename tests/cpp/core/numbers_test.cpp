/*
 * Tests the exact-number helpers and the enum tables built on them. i128 text conversion must
 * round-trip both extremes, and parse_i128 takes an optional sign and leading zeros but refuses
 * anything outside the signed 128-bit range or not plain decimal. Rational::make normalises the
 * sign into the numerator and reduces to lowest terms, and compare_rationals must stay exact where
 * cross products exceed 128 bits. The element, byte order and layout tests tie each name to its
 * enum position, so a reordered enum shows up here.
 */
#include <gtest/gtest.h>

#include "core/element.h"
#include "core/exact.h"

namespace kova {
namespace {

TEST(I128, FormatsAndParsesTheExtremes) {
  EXPECT_EQ(i128_to_string(kI128Min), "-170141183460469231731687303715884105728");
  EXPECT_EQ(i128_to_string(kI128Max), "170141183460469231731687303715884105727");
  EXPECT_EQ(i128_to_string(0), "0");
  EXPECT_EQ(*parse_i128("-170141183460469231731687303715884105728"), kI128Min);
  EXPECT_EQ(*parse_i128("+170141183460469231731687303715884105727"), kI128Max);
  EXPECT_EQ(*parse_i128("-0"), 0);
  EXPECT_EQ(*parse_i128("007"), 7);
  // Refused: one past the maximum, one below the minimum, empty and bare signs, a decimal point,
  // an exponent, a leading space, a hex prefix and a doubled sign.
  for (const char* bad : {"170141183460469231731687303715884105728", "-170141183460469231731687303715884105729",
                          "", "+", "-", "1.0", "1e3", " 1", "0x10", "++1"}) {
    EXPECT_FALSE(parse_i128(bad).has_value()) << bad;
  }
}

struct RationalCase {
  i128 n, d;
  i128 want_n, want_d;
  // Non-null for cases that must be refused; then the wanted parts are not looked at.
  const char* error;
};

class RationalNormalise : public ::testing::TestWithParam<RationalCase> {};

TEST_P(RationalNormalise, Table) {
  const auto& c = GetParam();
  const auto r = Rational::make(c.n, c.d);
  if (c.error != nullptr) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->numerator(), c.want_n);
    EXPECT_EQ(r->denominator(), c.want_d);
  }
}

// 6/-4 loses the common factor 2 and moves the sign up, giving -3/2; 0/-7 becomes 0/1; kI128Min is
// even, so over 2 it halves exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, RationalNormalise,
    ::testing::Values(RationalCase{6, -4, -3, 2, nullptr}, RationalCase{0, -7, 0, 1, nullptr},
                      RationalCase{-1, 3, -1, 3, nullptr}, RationalCase{256, 1, 256, 1, nullptr},
                      RationalCase{kI128Min, 2, kI128Min / 2, 1, nullptr},
                      RationalCase{kI128Min, 1, kI128Min, 1, nullptr},
                      RationalCase{kI128Max, -1, -kI128Max, 1, nullptr},
                      RationalCase{1, 0, 0, 0, "rational denominator is zero"},
                      RationalCase{0, 0, 0, 0, "rational denominator is zero"},
                      RationalCase{1, kI128Min, 0, 0, "rational denominator is out of range"},
                      RationalCase{kI128Min, -1, 0, 0, "rational denominator is out of range"}));

// Dereferences without a check, so it is only called with inputs Rational::make accepts.
Rational rat(i128 n, i128 d) { return *Rational::make(n, d); }

TEST(RationalCompare, IsExactAtTheEdgesOf128Bits) {
  const i128 max = kI128Max;
  EXPECT_EQ(compare_rationals(rat(1, 2), rat(2, 4)), 0);
  EXPECT_LT(compare_rationals(rat(-1, 2), rat(1, 3)), 0);
  EXPECT_GT(compare_rationals(rat(1, 2), rat(-1, 3)), 0);
  EXPECT_LT(compare_rationals(rat(-1, 2), rat(-1, 3)), 0);
  EXPECT_EQ(compare_rationals(rat(0, 5), rat(0, 1)), 0);
  // x / (x - 1) decreases in x; the cross products need 254 bits.
  EXPECT_LT(compare_rationals(rat(max, max - 1), rat(max - 1, max - 2)), 0);
  // Negating both numerators reverses the order of the case above.
  EXPECT_GT(compare_rationals(rat(-max, max - 1), rat(-(max - 1), max - 2)), 0);
  EXPECT_LT(compare_rationals(rat(1, max), rat(1, max - 1)), 0);
  // Integer values at the extremes, with denominator 1, still compare by their numerators.
  EXPECT_LT(compare_rationals(rat(kI128Min, 1), rat(kI128Min + 1, 1)), 0);
  EXPECT_GT(compare_rationals(rat(max, 1), rat(max - 1, 1)), 0);
}

TEST(Elements, TableOfNamesCodesAndWidths) {
  // Each entry's index is the element's code; utf8 expects 0 through value_or(0), meaning it has
  // no width or a zero one.
  const std::pair<const char*, std::uint64_t> table[] = {
      {"i8", 1}, {"i16", 2}, {"i24", 3}, {"i32", 4}, {"i64", 8}, {"u8", 1},   {"u16", 2},   {"u32", 4},
      {"u64", 8}, {"f16", 2}, {"f32", 4}, {"f64", 8}, {"bool", 1}, {"utf8", 0}, {"bytes", 1}};
  for (std::size_t code = 0; code < std::size(table); ++code) {
    const auto element = element_from_name(table[code].first);
    ASSERT_TRUE(element.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*element), code);
    EXPECT_EQ(element_name(*element), table[code].first);
    EXPECT_EQ(element_width(*element).value_or(0), table[code].second);
  }
  // utf8 is refused as not fixed-width, names are case-sensitive, and bytes counts as fixed-width.
  EXPECT_EQ(parse_fixed_width_element("utf8").error().message, "unsupported fixed-width element type");
  EXPECT_EQ(parse_fixed_width_element("I16").error().message, "unsupported fixed-width element type");
  EXPECT_EQ(*parse_fixed_width_element("bytes"), ElementType::Bytes);
}

TEST(ByteOrdersAndLayouts, Names) {
  EXPECT_EQ(*parse_byte_order("not-applicable"), ByteOrder::NotApplicable);
  // Byte order names are case-sensitive, so "Little" is unknown.
  EXPECT_EQ(parse_byte_order("Little").error().message, "unknown byte order");
  // Each layout's index here is its LayoutKind code, and the check runs both from name to code and
  // back.
  const char* layouts[] = {"dense-row-major", "dense-column-major", "ragged", "sparse-coo", "sparse-csr", "bfp"};
  for (std::size_t code = 0; code < std::size(layouts); ++code) {
    EXPECT_EQ(static_cast<std::size_t>(*layout_kind_from_name(layouts[code])), code);
    EXPECT_EQ(layout_name(static_cast<LayoutKind>(code)), layouts[code]);
  }
  // "dense" alone names no layout, although both dense variants count as dense.
  EXPECT_FALSE(layout_kind_from_name("dense").has_value());
  EXPECT_TRUE(is_dense(Layout{DenseColumnMajor{}}));
  EXPECT_FALSE(is_dense(Layout{BfpLayout{}}));
}

}  // namespace
}  // namespace kova
