// Lower-case hexadecimal text of byte strings: the one encoder and decoder
// behind every identifier's text form (ObjectId, ContentId), in JSON and in
// messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kova {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

namespace hex_detail {

#if defined(__SSE2__)
// The 32 lower-case digits of 16 bytes at `bytes`, written to `out`.
[[gnu::always_inline]] inline void write_lower_hex_16(const std::uint8_t* bytes, char* out) {
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), low_nibble);
  const __m128i low = _mm_and_si128(b, low_nibble);
  // Digit pairs in byte order: the high nibble first.
  const __m128i nibbles[2] = {_mm_unpacklo_epi8(high, low), _mm_unpackhi_epi8(high, low)};
  for (int half = 0; half < 2; ++half) {
    const __m128i v = nibbles[half];
    // '0' + v, and 'a' - '0' - 10 more for v above 9.
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * half),
                     _mm_add_epi8(_mm_add_epi8(v, _mm_set1_epi8('0')), letter));
  }
}
#endif

}  // namespace hex_detail

// Writes the 2 * bytes.size() lower-case digits of `bytes` to `out` and
// returns the end. Sixteen bytes at a time with SSE2 (every x86-64 has
// it); any rest nibbles first, then digits by arithmetic, a block at a
// time: both loops are branch-free and vectorize.
inline char* write_lower_hex(std::span<const std::uint8_t> bytes, char* out) {
  std::size_t at = 0;
#if defined(__SSE2__)
  for (; bytes.size() - at >= 16; at += 16) hex_detail::write_lower_hex_16(bytes.data() + at, out + 2 * at);
#endif
  constexpr std::size_t kBlock = 32;
  for (; at < bytes.size(); at += kBlock) {
    const std::size_t n = bytes.size() - at < kBlock ? bytes.size() - at : kBlock;
    std::uint8_t nibbles[2 * kBlock];
    for (std::size_t i = 0; i < n; ++i) {
      nibbles[2 * i] = static_cast<std::uint8_t>(bytes[at + i] >> 4);
      nibbles[2 * i + 1] = static_cast<std::uint8_t>(bytes[at + i] & 15);
    }
    for (std::size_t i = 0; i < 2 * n; ++i) {
      const std::uint8_t v = nibbles[i];
      out[2 * at + i] = static_cast<char>(v + '0' + (v > 9 ? 'a' - '0' - 10 : 0));
    }
  }
  return out + 2 * bytes.size();
}

std::string to_hex(std::span<const std::uint8_t> bytes);

namespace hex_detail {

// Digits to bytes by straight-line arithmetic over a block of digits (which
// the compiler vectorizes); an invalid digit is remembered instead of
// branched on.
inline bool decode_lower_hex_blocks(const char* text, std::uint8_t* out, std::size_t size) {
  constexpr std::size_t kBlock = 32;  // bytes per block
  std::uint8_t invalid = 0;
  for (std::size_t at = 0; at < size; at += kBlock) {
    const std::size_t n = size - at < kBlock ? size - at : kBlock;
    std::uint8_t values[2 * kBlock];
    for (std::size_t i = 0; i < 2 * n; ++i) {
      const auto c = static_cast<std::uint8_t>(text[2 * at + i]);
      const auto digit = static_cast<std::uint8_t>(c - '0');
      const auto letter = static_cast<std::uint8_t>(c - 'a');
      const bool is_digit = digit < 10;
      const bool is_letter = letter < 6;
      values[i] = is_digit ? digit : static_cast<std::uint8_t>(letter + 10);
      invalid |= static_cast<std::uint8_t>(!(is_digit || is_letter));
    }
    for (std::size_t i = 0; i < n; ++i)
      out[at + i] = static_cast<std::uint8_t>((values[2 * i] << 4) | (values[2 * i + 1] & 0x0f));
  }
  return invalid == 0;
}

#if defined(__SSE2__)
// 32 digits at `text` to 16 bytes at `out`; the digits' validity is and-ed
// into `valid` (one all-ones byte per valid digit).
[[gnu::always_inline]] inline void decode_lower_hex_16(const char* text, std::uint8_t* out, __m128i& valid) {
  __m128i pairs[2];
  for (int half = 0; half < 2; ++half) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * half));
    // Shifted so that '0'-'9' and 'a'-'f' become the ten and the six lowest
    // signed bytes: one signed comparison tests each range.
    const __m128i digit_shift = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
    const __m128i letter_shift = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(c, digit_shift), _mm_set1_epi8(-0x80 + 10));
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(c, letter_shift), _mm_set1_epi8(-0x80 + 6));
    valid = _mm_and_si128(valid, _mm_or_si128(digit, letter));
    // A digit's value is its low nibble; a letter's is its low nibble + 9.
    const __m128i value =
        _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0f)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each 16-bit lane holds one digit pair, its first digit in the low
    // byte: join them into (first << 4) | second.
    pairs[half] = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0x00ff)), 4),
                               _mm_srli_epi16(value, 8));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs[0], pairs[1]));
}
#endif

}  // namespace hex_detail

// Decodes `text` into `out` (which must be text.size() / 2 bytes); false
// when the sizes differ or any character lies outside 0-9 a-f. Sixteen
// bytes at a time with SSE2 (every x86-64 has it), any rest by
// vectorizable arithmetic. `out` is unspecified after a failure.
inline bool decode_lower_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  std::size_t at = 0;  // bytes decoded
#if defined(__SSE2__)
  __m128i valid = _mm_set1_epi8(-1);
  for (; out.size() - at >= 16; at += 16) hex_detail::decode_lower_hex_16(text.data() + 2 * at, out.data() + at, valid);
  if (_mm_movemask_epi8(valid) != 0xffff) return false;
  if (at == out.size()) return true;
#endif
  return hex_detail::decode_lower_hex_blocks(text.data() + 2 * at, out.data() + at, out.size() - at);
}

// Value of one lower-case hexadecimal digit, or -1.
inline int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace kova
