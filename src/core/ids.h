// The three identifier kinds: ObjectId (16 opaque bytes), ContentId (a
// 32-byte BLAKE3 content identity) and ConceptId (namespaced text).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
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
