/*
 * Decides facts about raw JSON bytes without building a tree. proven_canonical_json checks UTF-8
 * once with simdjson, then runs CanonicalScanner: one forward pass with a fixed stack of open
 * containers that also remembers each object's previous key, so keys must be strictly increasing.
 * is_well_formed_json uses GrammarScanner for the plain grammar, with white space and numbers of
 * any size, and keeps its open containers in a growable vector. CanonicalCursor::value_extent
 * finds where the next value ends by counting brackets and skipping strings.
 */
#include "training/json_scan.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/hex.h"
#include "training/canonical_limits.h"

namespace kova::training {

namespace {

// A position `at` over `s`. Each step advances on success; on failure the position is wherever it
// stopped, and callers give up at once.
struct GrammarScanner {
  std::string_view s;
  std::size_t at = 0;

  bool eof() const { return at >= s.size(); }
  // Precondition: not eof().
  char peek() const { return s[at]; }
  void skip_space() {
    while (!eof() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  // substr clamps at the end of the text, so a truncated word such as "tru" just fails to match.
  bool literal(std::string_view word) {
    if (s.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  bool digits() {
    const std::size_t from = at;
    while (!eof() && s[at] >= '0' && s[at] <= '9') ++at;
    return at > from;
  }
  // Only the number's own bytes are checked. In "01" the '0' is taken alone and 1 is left for the
  // caller, whose next check then fails.
  bool number() {
    if (!eof() && s[at] == '-') ++at;
    if (eof()) return false;
    if (s[at] == '0') {
      ++at;
    } else if (!digits()) {
      return false;
    }
    if (!eof() && s[at] == '.') {
      ++at;
      if (!digits()) return false;
    }
    if (!eof() && (s[at] == 'e' || s[at] == 'E')) {
      ++at;
      if (!eof() && (s[at] == '+' || s[at] == '-')) ++at;
      if (!digits()) return false;
    }
    return true;
  }
  // Either case is accepted, so "00E9" and "00e9" both give 0xE9.
  bool hex4(unsigned& out) {
    if (s.size() - at < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[at++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  bool string() {
    ++at;  // opening quote
    while (!eof()) {
      const auto c = static_cast<unsigned char>(s[at++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (eof()) return false;
      const char e = s[at++];
      if (e == 'u') {
        unsigned unit;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unsigned low;
          if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
};

}  // namespace

namespace {

// Bytes a canonical string may hold as they are: not '"', not '\\', not
// below U+0020 (UTF-8 validity is checked separately for the whole text).
inline bool plain_run_8(const char* p) {
  // Looks at 8 bytes as one word. has_zero marks a byte that is zero, and XOR with a repeated
  // quote or backslash turns those bytes into zero. Subtracting 0x20 from every byte sets the high
  // bit of a byte below 0x20, and ~x masks out bytes of 0x80 and above. Borrows only spread above
  // a byte that really matches, so whether any byte matches is exact.
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t quote = has_zero(x ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero(x ^ (kOnes * '\\'));
  const std::uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;  // some byte < 0x20
  return (quote | backslash | control) == 0;
}

class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Uses an explicit stack rather than recursion. Canonical text has no white space and only
  // integers, so a space or a fraction fails. An empty "{}" or "[]" is consumed whole and never
  // pushes a level.
  bool run(std::size_t base_depth) {
    struct Level {
      bool object;
      const char* key = nullptr;  // raw bytes of the previous key (no escapes)
      std::size_t key_size = 0;
    };
    Level stack[kMaxJsonDepth + 1];
    std::size_t depth = 0;  // open containers
    for (;;) {
      // A value starts here, at depth base_depth + depth.
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        const bool object = c == '{';
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
        } else {
          // This check keeps depth within kMaxJsonDepth - base_depth, so the stack of
          // kMaxJsonDepth + 1 cannot overflow.
          if (base_depth + depth >= kMaxJsonDepth) return false;  // its members would be too deep
          stack[depth++] = Level{object};
          if (object && !member_key(stack[depth - 1])) return false;
          continue;
        }
      } else if (c == '"') {
        bool escaped;
        if (!string(escaped)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (!integer()) {
        return false;
      }
      // After a complete value.
      for (;;) {
        // The outermost value must end exactly at the end of the text; any trailing byte fails.
        if (depth == 0) return p_ == end_;
        if (p_ == end_) return false;
        Level& top = stack[depth - 1];
        if (*p_ == (top.object ? '}' : ']')) {
          ++p_;
          --depth;
          continue;
        }
        if (*p_ != ',') return false;
        ++p_;
        // Each key after a comma must sort above the one before it in this object.
        if (top.object && !member_key(top)) return false;
        break;
      }
    }
  }

 private:
  // A template only because Level is local to run. Keys are compared by raw bytes and then by
  // length, so a prefix sorts first. After "ab", "abc" passes. "abc" then "ab" fails, and a
  // repeated key fails. Escaped keys are refused because their raw bytes do not give the decoded
  // order.
  template <class Level>
  bool member_key(Level& level) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    bool escaped;
    if (!string(escaped) || escaped) return false;  // escaped keys: leave to the full check
    // p_ is past the closing quote, so the size leaves out both quotes.
    const std::size_t size = static_cast<std::size_t>(p_ - 1 - start);
    if (level.key != nullptr) {
      const int cmp = std::memcmp(level.key, start, std::min(level.key_size, size));
      if (cmp > 0 || (cmp == 0 && level.key_size >= size)) return false;  // not strictly increasing
    }
    level.key = start;
    level.key_size = size;
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool string(bool& escaped) {
    escaped = false;
    ++p_;  // opening quote
    for (;;) {
      while (end_ - p_ >= 8 && plain_run_8(p_)) p_ += 8;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      escaped = true;
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
      if (e != 'u' || end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0') return false;
      const int hi = lower_hex_value(p_[2]);
      const int lo = lower_hex_value(p_[3]);
      if (hi < 0 || lo < 0) return false;
      const unsigned unit = static_cast<unsigned>(hi << 4 | lo);
      // Only the controls without a short escape are written as \u00xx.
      if (unit >= 0x20 || unit == '\b' || unit == '\f' || unit == '\n' || unit == '\r' || unit == '\t') return false;
      p_ += 4;
    }
  }

  // run only calls this with p_ inside the text. The range check compares equal-length digit
  // strings: "18446744073709551616" has as many digits as the limit but sorts above it, so it
  // fails. A negative number may reach 9223372036854775808 in magnitude.
  bool integer() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const std::size_t n = static_cast<std::size_t>(p_ - digits);
    if (n == 0) return false;
    if (digits[0] == '0' && (n > 1 || negative)) return false;  // leading zero or -0
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;  // not an integer
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (n > limit.size()) return false;
    if (n == limit.size() && std::string_view(digits, n) > limit) return false;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// A base depth beyond the maximum can never be proven. The scanner checks single bytes only, so
// UTF-8 validity is checked here for the whole text.
bool proven_canonical_json(std::string_view text, std::size_t base_depth) {
  if (base_depth > kMaxJsonDepth) return false;
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  return CanonicalScanner(text).run(base_depth);
}

// A scalar stops before ',', '}' or ']' or at the end of the text without consuming it, and a
// container stops after its last closer. On `12,3` the extent is "12"; on `{"a":[1]},` it is
// `{"a":[1]}`. A backslash skips the byte after it, so an escaped quote does not end a string.
bool CanonicalCursor::value_extent(std::string_view& out) {
  const char* const start = p_;
  std::size_t open = 0;  // containers open inside the value
  for (;;) {
    if (p_ == end_) {
      // Reaching the end is acceptable only for a scalar that began before it.
      if (open != 0 || p_ == start) return false;
      break;  // a scalar that ends the text
    }
    const char c = *p_;
    if (c == '"') {
      ++p_;
      while (p_ != end_ && *p_ != '"') p_ += (*p_ == '\\' && end_ - p_ > 1) ? 2 : 1;
      if (p_ == end_) return false;
      ++p_;
      if (open == 0) break;
    } else if (c == '{' || c == '[') {
      ++open;
      ++p_;
    } else if (c == '}' || c == ']') {
      if (open == 0) break;  // the enclosing container ends a scalar
      ++p_;
      if (--open == 0) break;
    } else if (c == ',') {
      if (open == 0) break;
      ++p_;
    } else {
      ++p_;
    }
  }
  // The cursor started on a comma or a closer, so there is no value.
  if (p_ == start) return false;
  out = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// No depth limit; the only bound on nesting is the size of `open`.
bool is_well_formed_json(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  GrammarScanner g{text};
  std::vector<char> open;  // '{' or '['
  g.skip_space();
  for (;;) {
    // A value is expected here.
    if (g.eof()) return false;
    const char c = g.peek();
    if (c == '{' || c == '[') {
      ++g.at;
      g.skip_space();
      if (!g.eof() && g.peek() == (c == '{' ? '}' : ']')) {
        ++g.at;
      } else {
        open.push_back(c);
        if (c == '{') {
          // The first key of a non-empty object, read here because `continue` goes straight to
          // reading a value.
          if (g.eof() || g.peek() != '"' || !g.string()) return false;
          g.skip_space();
          if (g.eof() || g.peek() != ':') return false;
          ++g.at;
          g.skip_space();
        }
        continue;
      }
    } else if (c == '"') {
      if (!g.string()) return false;
    } else if (c == 't') {
      if (!g.literal("true")) return false;
    } else if (c == 'f') {
      if (!g.literal("false")) return false;
    } else if (c == 'n') {
      if (!g.literal("null")) return false;
    } else if (!g.number()) {
      return false;
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      g.skip_space();
      // At the top level only trailing white space may follow.
      if (open.empty()) return g.eof();
      if (g.eof()) return false;
      const char d = g.peek();
      if (d == (open.back() == '{' ? '}' : ']')) {
        ++g.at;
        open.pop_back();
        continue;
      }
      if (d != ',') return false;
      ++g.at;
      g.skip_space();
      if (open.back() == '{') {
        if (g.eof() || g.peek() != '"' || !g.string()) return false;
        g.skip_space();
        if (g.eof() || g.peek() != ':') return false;
        ++g.at;
        g.skip_space();
      }
      break;
    }
  }
}


}  // namespace kova::training
