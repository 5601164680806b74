// Sign extension of packed i24 elements: hand-written values at the edges
// of the range in both byte orders, every count around the vector width
// against an independent arithmetic oracle, any buffer alignment, and the
// faults of mis-sized, overlapping or order-less buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/widen.h"

namespace kova {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The value of three bytes as a two's complement 24-bit integer, by
// arithmetic rather than by shifts.
std::int32_t oracle(std::uint8_t least, std::uint8_t middle, std::uint8_t most) {
  std::int64_t value = least + 256 * middle + 65536 * static_cast<std::int64_t>(most);
  if (value >= (1 << 23)) value -= (1 << 24);
  return static_cast<std::int32_t>(value);
}

std::vector<std::int32_t> as_int32(const Bytes& out) {
  std::vector<std::int32_t> values(out.size() / 4);
  std::memcpy(values.data(), out.data(), out.size());
  return values;
}

std::vector<std::int32_t> widen(const Bytes& packed, ByteOrder order) {
  Bytes out(packed.size() / 3 * 4, 0xAA);
  const auto widened = widen_i24(packed, order, out);
  EXPECT_TRUE(widened) << widened.error().text();
  return as_int32(out);
}

Bytes reversed_elements(Bytes packed) {
  for (std::size_t i = 0; i + 3 <= packed.size(); i += 3) std::swap(packed[i], packed[i + 2]);
  return packed;
}

TEST(WidenI24, EdgeValuesInBothByteOrders) {
  struct Case {
    std::uint8_t little[3];
    std::int32_t value;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00}, 0},        {{0x01, 0x00, 0x00}, 1},         {{0xff, 0xff, 0xff}, -1},
      {{0xfe, 0xff, 0xff}, -2},       {{0xff, 0xff, 0x7f}, 8388607},   {{0x00, 0x00, 0x80}, -8388608},
      {{0x01, 0x00, 0x80}, -8388607}, {{0x56, 0x34, 0x12}, 0x123456},  {{0x00, 0x80, 0x00}, 32768},
      {{0xff, 0x7f, 0x00}, 32767},    {{0x00, 0x00, 0x01}, 65536},     {{0x18, 0xfc, 0xff}, -1000},
  };
  for (const Case& c : cases) EXPECT_EQ(oracle(c.little[0], c.little[1], c.little[2]), c.value) << "oracle";
  // The table alone (12 elements: eight by the AVX2 loop where it runs,
  // four by the portable one), each value alone (the portable loop only),
  // and the table four times over (every value through both loops).
  std::vector<std::vector<Case>> runs = {std::vector<Case>(std::begin(cases), std::end(cases))};
  for (const Case& c : cases) runs.push_back({c});
  runs.emplace_back();
  for (int copy = 0; copy < 4; ++copy) runs.back().insert(runs.back().end(), std::begin(cases), std::end(cases));
  for (const auto& run : runs) {
    Bytes little;
    std::vector<std::int32_t> expected;
    for (const Case& c : run) {
      little.insert(little.end(), std::begin(c.little), std::end(c.little));
      expected.push_back(c.value);
    }
    EXPECT_EQ(widen(little, ByteOrder::Little), expected);
    EXPECT_EQ(widen(reversed_elements(little), ByteOrder::Big), expected);
  }
}

// Every count from 0 to 70 and one long run, each at every alignment of
// input and output, against the oracle. Where AVX2 exists its loop takes 8
// elements at a time while its 32-byte load stays inside the input (from
// 11 elements on) and the portable loop the rest; counts up to 10 run the
// portable loop alone.
TEST(WidenI24, EveryCountAndAlignmentMatchesTheOracle) {
  std::vector<std::size_t> counts;
  for (std::size_t n = 0; n <= 70; ++n) counts.push_back(n);
  counts.push_back(100003);
  for (const std::size_t count : counts) {
    for (std::size_t shift = 0; shift < 4; ++shift) {
      Bytes storage(3 * count + shift);
      for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i * 167 + count * 13 + 5);
      const std::span<const std::uint8_t> packed = std::span<const std::uint8_t>(storage).subspan(shift);
      Bytes out_storage(4 * count + 4 + shift, 0xAA);
      const std::span<std::uint8_t> out = std::span<std::uint8_t>(out_storage).subspan(shift, 4 * count);
      for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        ASSERT_TRUE(widen_i24(packed, order, out)) << count;
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t* e = packed.data() + 3 * i;
          const std::int32_t want = order == ByteOrder::Little ? oracle(e[0], e[1], e[2]) : oracle(e[2], e[1], e[0]);
          std::int32_t got = 0;
          std::memcpy(&got, out.data() + 4 * i, 4);
          ASSERT_EQ(got, want) << "count " << count << " shift " << shift << " element " << i;
        }
        // Nothing beyond the output was written.
        for (std::size_t i = shift + 4 * count; i < out_storage.size(); ++i) ASSERT_EQ(out_storage[i], 0xAA);
        for (std::size_t i = 0; i < shift; ++i) ASSERT_EQ(out_storage[i], 0xAA);
      }
    }
  }
}

TEST(WidenI24, MisSizedOverlappingOrOrderlessBuffersAreFaults) {
  Bytes packed(12, 0x11);
  Bytes out(16);
  struct Case {
    const char* what;
    std::span<const std::uint8_t> packed;
    ByteOrder order;
    std::span<std::uint8_t> out;
    const char* message;
  };
  const std::span<const std::uint8_t> in(packed);
  Bytes shared(24);
  const Case cases[] = {
      {"partial element", in.first(11), ByteOrder::Little, std::span(out).first(12),
       "i24 widening buffers do not hold whole elements of equal count"},
      {"short output", in, ByteOrder::Little, std::span(out).first(12),
       "i24 widening buffers do not hold whole elements of equal count"},
      {"long output", in.first(9), ByteOrder::Big, std::span(out),
       "i24 widening buffers do not hold whole elements of equal count"},
      {"ragged output", in.first(9), ByteOrder::Big, std::span(out).first(13),
       "i24 widening buffers do not hold whole elements of equal count"},
      {"not-applicable", in, ByteOrder::NotApplicable, std::span(out), "i24 widening needs a little or big byte order"},
      {"overlap", std::span<const std::uint8_t>(shared).subspan(12, 12), ByteOrder::Little,
       std::span(shared).subspan(0, 16), "i24 widening buffers overlap"},
  };
  for (const Case& c : cases) {
    const auto got = widen_i24(c.packed, c.order, c.out);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, FailureKind::Fault) << c.what;
    EXPECT_EQ(got.error().text(), c.message) << c.what;
  }
  // Nothing to widen is fine in any order that has bytes.
  EXPECT_TRUE(widen_i24({}, ByteOrder::Little, {}));
}

}  // namespace
}  // namespace kova
