#include "core/widen.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KOVA_WIDEN_AVX2 1
#endif

namespace kova {
namespace {

// One portable loop per byte order, and an AVX2 loop beside each chosen at
// run time (as BLAKE3 chooses its back end), so the module runs on any
// x86-64 and uses AVX2 where it exists. Each element is assembled into the
// top three bytes of a 32-bit word, and an arithmetic shift right by eight
// brings it down with its sign.

void widen_portable(const std::uint8_t* packed, std::uint8_t* out, std::size_t count, ByteOrder order) {
  // Byte positions of the least, middle and most significant byte.
  const std::size_t lo = order == ByteOrder::Little ? 0 : 2;
  const std::size_t hi = 2 - lo;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = packed + 3 * i;
    const std::uint32_t word = std::uint32_t{e[lo]} << 8 | std::uint32_t{e[1]} << 16 | std::uint32_t{e[hi]} << 24;
    const std::int32_t value = static_cast<std::int32_t>(word) >> 8;
    std::memcpy(out + 4 * i, &value, sizeof value);
  }
}

#if defined(KOVA_WIDEN_AVX2)
// Eight elements (24 bytes) per step: one 32-byte load, a permutation of
// its 64-bit quarters that gives each 128-bit lane the 12 bytes of its four
// elements (quarters 0,1 and 1,2: bytes 0-15 and 8-23), one byte shuffle
// inside the lanes that puts each element's bytes in the top of its 32-bit
// word, and the sign-carrying shift. The load reads 8 bytes past the 24 it
// uses, so the loop stops while those lie inside the input; the portable
// loop takes the rest (at most 10 elements).
__attribute__((target("avx2"))) void widen_avx2(const std::uint8_t* packed, std::uint8_t* out, std::size_t count,
                                                ByteOrder order) {
  const __m256i little = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                          -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
  const __m256i big = _mm256_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9,  //
                                       -1, 6, 5, 4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13);
  const __m256i shuffle = order == ByteOrder::Little ? little : big;
  std::size_t i = 0;
  for (; 3 * i + 32 <= 3 * count; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed + 3 * i));
    v = _mm256_permute4x64_epi64(v, 0x94);  // quarters 0, 1, 1, 2
    v = _mm256_srai_epi32(_mm256_shuffle_epi8(v, shuffle), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), v);
  }
  widen_portable(packed + 3 * i, out + 4 * i, count - i, order);
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace

Result<void> widen_i24(std::span<const std::uint8_t> packed, ByteOrder order, std::span<std::uint8_t> out) {
  const std::size_t count = packed.size() / 3;
  if (packed.size() % 3 != 0 || out.size() / kWidenedI24Width != count || out.size() % kWidenedI24Width != 0) {
    return internal_fault("i24 widening buffers do not hold whole elements of equal count");
  }
  if (count == 0) return {};
  if (order != ByteOrder::Little && order != ByteOrder::Big)
    return internal_fault("i24 widening needs a little or big byte order");
  const auto in = reinterpret_cast<std::uintptr_t>(packed.data());
  const auto to = reinterpret_cast<std::uintptr_t>(out.data());
  if (in < to + out.size() && to < in + packed.size()) return internal_fault("i24 widening buffers overlap");
#if defined(KOVA_WIDEN_AVX2)
  if (has_avx2()) {
    widen_avx2(packed.data(), out.data(), count, order);
    return {};
  }
#endif
  widen_portable(packed.data(), out.data(), count, order);
  return {};
}

}  // namespace kova
