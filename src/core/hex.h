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

namespace kova {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Writes the 2 * bytes.size() lower-case digits of `bytes` to `out` and
// returns the end. Nibbles first, then digits by arithmetic, a block at a
// time: both loops are branch-free and vectorize.
inline char* write_lower_hex(std::span<const std::uint8_t> bytes, char* out) {
  constexpr std::size_t kBlock = 32;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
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

// Decodes `text` into `out` (which must be text.size() / 2 bytes); false
// when the sizes differ or any character lies outside 0-9 a-f. Straight-line
// arithmetic over a block of digits first (which the compiler turns into
// SIMD), then one pass that joins digit pairs; an invalid digit is
// remembered instead of branched on. `out` is unspecified after a failure.
inline bool decode_lower_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  constexpr std::size_t kBlock = 32;  // bytes per block
  std::uint8_t invalid = 0;
  for (std::size_t at = 0; at < out.size(); at += kBlock) {
    const std::size_t n = out.size() - at < kBlock ? out.size() - at : kBlock;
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

// Value of one lower-case hexadecimal digit, or -1.
inline int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace kova
