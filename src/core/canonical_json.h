// Byte primitives of canonical JSON, shared by every canonical form of the
// system (the semantic-v1 document and training canonical JSON follow the
// same byte rules):
//
//  - strings between double quotes with exactly these escapes: \" \\ \b \t
//    \n \f \r, and \u00xx (lower-case hex) for the other characters below
//    U+0020; everything else, '/', U+007F and non-ASCII included, raw;
//  - integers in plain decimal, a minus sign only for negative values;
//  - identifiers as quoted lower-case hexadecimal.
//
// Writers emit into a sink: any type with
//   void append(const char* data, std::size_t size);
//   void push(char c);
// so that one renderer can fill a string, count bytes, fill a span, feed a
// hash or compare against expected bytes without a second copy. The sinks
// below are those renderers share.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "core/hex.h"

namespace kova::json {

// Appends to a string.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void append(const char* data, std::size_t size) { out_.append(data, size); }
  void push(char c) { out_.push_back(c); }

 private:
  std::string& out_;
};

// Counts the bytes written, for exact-size allocation before a second pass
// writes them. A writer may call skip(n) instead of rendering n bytes whose
// length it knows (kCountingSink tells it that the sink only counts).
class CountingSink {
 public:
  static constexpr bool kCounting = true;
  void append(const char*, std::size_t size) { count_ += size; }
  void push(char) { ++count_; }
  void skip(std::size_t size) { count_ += size; }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

// Whether `Sink` only counts bytes (and takes skip(n)).
template <class Sink>
inline constexpr bool kCountingSink = requires { requires Sink::kCounting; };

// Writes into storage of a known size. Writing past the end is refused (the
// sink then reports failure) rather than trusted to the sizing pass.
class SpanSink {
 public:
  explicit SpanSink(std::span<char> out) : next_(out.data()), end_(out.data() + out.size()) {}
  void append(const char* data, std::size_t size) {
    if (static_cast<std::size_t>(end_ - next_) < size) {
      overflow_ = true;
      return;
    }
    std::memcpy(next_, data, size);
    next_ += size;
  }
  void push(char c) {
    if (next_ == end_) {
      overflow_ = true;
      return;
    }
    *next_++ = c;
  }
  bool filled_exactly() const { return !overflow_ && next_ == end_; }

 private:
  char* next_;
  char* end_;
  bool overflow_ = false;
};

// Feeds a hasher in blocks, so that an identity never needs the whole
// rendering in memory. The last block goes in when the sink is destroyed.
class HashSink {
 public:
  explicit HashSink(DomainHasher& hasher) : hasher_(hasher) {}
  HashSink(const HashSink&) = delete;
  HashSink& operator=(const HashSink&) = delete;
  ~HashSink() { flush(); }
  void append(const char* data, std::size_t size) {
    if (size > kBlock - used_) {
      flush();
      if (size >= kBlock) {
        hasher_.update(data, size);
        return;
      }
    }
    std::memcpy(block_.data() + used_, data, size);
    used_ += size;
  }
  void push(char c) {
    if (used_ == kBlock) flush();
    block_[used_++] = c;
  }
  void flush() {
    hasher_.update(block_.data(), used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 32 * 1024;
  DomainHasher& hasher_;
  std::array<char, kBlock> block_;
  std::size_t used_ = 0;
};

// Compares what is written with expected bytes, stopping at the first
// difference; equal() when everything written matched, at_end() when the
// expected bytes are used up too.
class CompareSink {
 public:
  explicit CompareSink(std::string_view expected) : expected_(expected) {}
  void append(const char* data, std::size_t size) {
    if (equal_ && size <= expected_.size() - at_ && std::memcmp(expected_.data() + at_, data, size) == 0)
      at_ += size;
    else
      equal_ = false;
  }
  void push(char c) {
    if (equal_ && at_ < expected_.size() && expected_[at_] == c)
      ++at_;
    else
      equal_ = false;
  }
  bool equal() const { return equal_; }
  bool at_end() const { return equal_ && at_ == expected_.size(); }

 private:
  std::string_view expected_;
  std::size_t at_ = 0;
  bool equal_ = true;
};

// Bytes that a string cannot hold raw: the quotation mark, the backslash and
// everything below U+0020.
inline constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Whether any byte of `text` needs an escape, eight bytes at a time: a word
// holds such a byte exactly when one of its bytes is below 0x20 or equals
// '"' or '\\' (the borrow of the "has a byte below" test only ever marks
// bytes above a byte that truly is below, so the answer for the word is
// exact). Shorter text is tested byte by byte.
[[gnu::always_inline]] inline bool any_needs_escape(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const auto marks = [](std::uint64_t word) {
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  };
  const std::size_t n = text.size();
  if (n < 8) {
    bool escape = false;
    for (const char c : text) escape |= kNeedsEscape[static_cast<unsigned char>(c)];
    return escape;
  }
  std::uint64_t found = 0;
  std::uint64_t word;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    found |= marks(word);
  }
  // The last eight bytes, overlapping the words before where n is not a
  // multiple of eight.
  std::memcpy(&word, text.data() + n - 8, 8);
  found |= marks(word);
  return (found & kHigh) != 0;
}

// The escape of a byte for which kNeedsEscape holds: writes two or six
// characters to `out` and returns their count.
inline std::size_t escape_sequence(unsigned char byte, char out[6]) {
  out[0] = '\\';
  switch (byte) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\t': out[1] = 't'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\r': out[1] = 'r'; return 2;
    default: break;
  }
  out[1] = 'u';
  out[2] = '0';
  out[3] = '0';
  out[4] = kLowerHexDigits[byte >> 4];
  out[5] = kLowerHexDigits[byte & 0xf];
  return 6;
}

// `text` as a quoted string: raw runs are written in one piece.
template <class Sink>
void write_string(Sink& sink, std::string_view text) {
  sink.push('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[byte]) continue;
    sink.append(text.data() + start, i - start);
    start = i + 1;
    char escape[6];
    sink.append(escape, escape_sequence(byte, escape));
  }
  sink.append(text.data() + start, text.size() - start);
  sink.push('"');
}

// Number of characters write_u64 writes for `value`: lets a writer size its
// output exactly before writing.
constexpr std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

template <class Sink>
void write_u64(Sink& sink, std::uint64_t value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  sink.append(digits, static_cast<std::size_t>(end - digits));
}

template <class Sink>
void write_i64(Sink& sink, std::int64_t value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  sink.append(digits, static_cast<std::size_t>(end - digits));
}

// Identifier bytes as a quoted string of lower-case hexadecimal digits.
template <class Sink, std::size_t N>
void write_hex_string(Sink& sink, const std::array<std::uint8_t, N>& bytes) {
  char text[2 * N + 2];
  text[0] = '"';
  write_lower_hex(bytes, text + 1);
  text[2 * N + 1] = '"';
  sink.append(text, sizeof text);
}

// Appends `text` as a quoted canonical string.
inline void append_string(std::string& out, std::string_view text) {
  StringSink sink(out);
  write_string(sink, text);
}

}  // namespace kova::json
