// The three identifier kinds: ObjectId (16 opaque bytes), ContentId (a
// 32-byte BLAKE3 content identity) and ConceptId (namespaced text).
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kova {

// Message for a hexadecimal identifier of the wrong length.
std::string hex_length_message(std::size_t digits);
inline constexpr std::string_view kLowerHexMessage = "identifiers must use lower-case hexadecimal";
inline constexpr std::string_view kConceptMessage = "concept identifier is not canonical";

// Identifier of a semantic object. Ordered byte-wise, which equals the
// ordering of its text.
struct ObjectId {
  static constexpr std::size_t kSize = 16;
  std::array<std::uint8_t, kSize> bytes{};

  // Exactly 32 characters of 0-9 a-f; the length is checked first.
  static Result<ObjectId> parse(std::string_view text);
  static ObjectId filled(std::uint8_t value);
  std::string hex() const;
  auto operator<=>(const ObjectId&) const = default;
};

// A content identity: the output of a domain-separated BLAKE3 hash.
struct ContentId {
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  // Exactly 64 characters of 0-9 a-f; the length is checked first.
  static Result<ContentId> parse(std::string_view text);
  static ContentId filled(std::uint8_t value);
  std::string hex() const;
  auto operator<=>(const ContentId&) const = default;
};

// Byte-wise order of identifiers (the order of their text), compared as
// big-endian 64-bit words: no library call per comparison on sorting and
// lookup paths.
template <std::size_t N>
inline bool bytes_less(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) {
  static_assert(N % 8 == 0);
  for (std::size_t i = 0; i < N; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if constexpr (std::endian::native == std::endian::little) {
      x = std::byteswap(x);
      y = std::byteswap(y);
    }
    if (x != y) return x < y;
  }
  return false;
}
inline bool id_less(const ObjectId& a, const ObjectId& b) { return bytes_less(a.bytes, b.bytes); }
inline bool id_less(const ContentId& a, const ContentId& b) { return bytes_less(a.bytes, b.bytes); }
inline bool id_equal(const ObjectId& a, const ObjectId& b) {
  return std::memcmp(a.bytes.data(), b.bytes.data(), ObjectId::kSize) == 0;
}

// A concept identifier such as "kova:modality/eeg", kept exactly as given.
class ConceptId {
 public:
  ConceptId() = default;
  static Result<ConceptId> parse(std::string_view text);
  static bool is_valid(std::string_view text);
  const std::string& text() const { return text_; }
  auto operator<=>(const ConceptId&) const = default;

 private:
  explicit ConceptId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace kova
