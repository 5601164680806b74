// Byte scanners over raw JSON text that decide without parsing into a tree:
// the fast proof that a text is its own training canonical encoding, and the
// plain grammar check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/hex.h"
#include "core/ids.h"

namespace kova::training {

// One pass over raw bytes, without parsing into a tree: true only when
// `text` is a single JSON value that is exactly its own training canonical
// encoding, with its deepest value at most 64 - `base_depth` levels below
// it. It is conservative: false means "not proven canonical" (for example an
// object key containing an escape is left to the full check), never a
// verdict on its own. Used as the fast path in front of the parsed check.
bool proven_canonical_json(std::string_view text, std::size_t base_depth = 0);

// True when `text` is one JSON value (RFC 8259 grammar, UTF-8, surrogate
// escapes paired) with optional white space around it, numbers of any size
// allowed. Used to tell a number outside the reader's 64-bit range from a
// malformed document.
bool is_well_formed_json(std::string_view text);

// A cursor for readers that know the exact canonical layout of a record and
// read it straight from the bytes, without a parsed tree. Every step either
// consumes exactly the bytes the canonical form has there and returns true,
// or returns false (the position is then unspecified). A reader built on it
// accepts only text whose every byte it matched, so what it accepts is
// plain ASCII JSON that is already in canonical form; anything else
// (escapes, white space, other key orders, unknown keys, numbers in another
// form) is left to the general reader, which decides and words the failure.
class CanonicalCursor {
 public:
  explicit CanonicalCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const char* position() const { return p_; }

  // Exactly `bytes` (keys with their quotes and colon, structural bytes).
  [[gnu::always_inline]] bool literal(std::string_view bytes) {
    if (remaining() < bytes.size() || !same_bytes(p_, bytes.data(), bytes.size())) return false;
    p_ += bytes.size();
    return true;
  }
  // One byte.
  [[gnu::always_inline]] bool byte(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool next_is(char c) const { return p_ != end_ && *p_ == c; }

  // A ContentId: '"', 64 digits 0-9 a-f, '"'.
  [[gnu::always_inline]] bool content_key(ContentId& out) {
    constexpr std::size_t kQuoted = 2 * ContentId::kSize + 2;
    if (remaining() < kQuoted || p_[0] != '"' || p_[kQuoted - 1] != '"') return false;
    if (!decode_lower_hex(std::string_view(p_ + 1, 2 * ContentId::kSize), out.bytes)) return false;
    p_ += kQuoted;
    return true;
  }

  // An unsigned integer as canonical JSON writes it: "0", or a non-zero
  // digit and more digits, at most 2^64 - 1, not followed by a fraction,
  // an exponent or another digit.
  bool u64(std::uint64_t& out) {
    const char* const start = p_;
    std::uint64_t value = 0;
    while (p_ != end_ && static_cast<unsigned char>(*p_ - '0') < 10) {
      if (__builtin_mul_overflow(value, 10u, &value) ||
          __builtin_add_overflow(value, static_cast<unsigned>(*p_ - '0'), &value))
        return false;
      ++p_;
    }
    const std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = value;
    return true;
  }

  // `true` or `false`.
  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  // A string of printable ASCII (0x20 to 0x7E) without '"' or '\\', which
  // canonical JSON writes as it stands; `out` views its bytes.
  bool plain_string(std::string_view& out) {
    if (!byte('"')) return false;
    const char* const start = p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // The bytes of the next value, found by matching brackets and quotes
  // only: the caller must still parse them (this proves nothing about
  // them). False when the text ends before the value does.
  bool value_extent(std::string_view& out);

 private:
  // Equality of short byte strings whose length is known where this is
  // inlined: whole 64-bit words (the last one overlapping), no library call.
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n < 8) {
      bool same = true;
      for (std::size_t i = 0; i < n; ++i) same &= a[i] == b[i];
      return same;
    }
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) diff |= word(a + i) ^ word(b + i);
    diff |= word(a + n - 8) ^ word(b + n - 8);
    return diff == 0;
  }
  [[gnu::always_inline]] static std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }

  const char* p_;
  const char* end_;
};

}  // namespace kova::training
