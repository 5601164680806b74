// The one writer of training canonical JSON. Canonical form: object members
// ordered by key bytes (shorter prefix first), no white space, integers only
// (unsigned or signed 64-bit), booleans, null, and strings with the shared
// canonical escapes (core/canonical_json.h). Values nest at most 64 levels
// below the root (the root is depth 0).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canonical_json.h"
#include "core/ids.h"
#include "training/canonical_limits.h"
#include "training/error.h"

namespace kova::training {

class Json;

// Appends canonical JSON to a string. The caller writes object members in
// byte order of their keys; the writer verifies that order, the nesting
// depth, and the balance of containers, and reports the first violation from
// finish(). Typical use:
//
//   std::string out;
//   CanonicalWriter w(out);
//   w.begin_object();
//   w.key("kind").string("shuffle");
//   w.key("seed").u64(7);
//   w.end_object();
//   KOVA_TRY(w.finish());
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out);

  [[gnu::always_inline]] CanonicalWriter& begin_object() {
    before_value();
    out_.push_back('{');
    stack_.push_back(Level{true, false, false, {}});
    return *this;
  }
  [[gnu::always_inline]] CanonicalWriter& end_object() {
    if (stack_.empty() || !stack_.back().object || stack_.back().expect_value) [[unlikely]] {
      misplaced("unbalanced object");
      return *this;
    }
    stack_.pop_back();
    out_.push_back('}');
    return *this;
  }
  CanonicalWriter& begin_array() {
    before_value();
    out_.push_back('[');
    stack_.push_back(Level{false, false, false, {}});
    return *this;
  }
  CanonicalWriter& end_array() {
    if (stack_.empty() || stack_.back().object) [[unlikely]] {
      misplaced("unbalanced array");
      return *this;
    }
    stack_.pop_back();
    out_.push_back(']');
    return *this;
  }
  // Next member key; must sort strictly after the previous key of the same
  // object. The key's bytes must stay valid until its object ends (keys are
  // literals, table names or members of a value being written).
  [[gnu::always_inline]] CanonicalWriter& key(std::string_view key) {
    if (stack_.empty() || !stack_.back().object || stack_.back().expect_value) [[unlikely]] {
      misplaced("object key written outside an object");
      return *this;
    }
    Level& top = stack_.back();
    const bool comma = top.has_member;
    if (comma && !key_less(top.last_key, key)) [[unlikely]]
      misplaced("object keys are not in strictly increasing byte order");
    top.has_member = true;
    top.expect_value = true;
    top.last_key = key;
    if (!append_plain(key, comma, true)) escaped_key(key, comma);
    return *this;
  }

  CanonicalWriter& null();
  CanonicalWriter& boolean(bool value);
  [[gnu::always_inline]] CanonicalWriter& u64(std::uint64_t value) {
    before_value();
    const std::size_t old_size = out_.size();
    out_.resize_and_overwrite(old_size + 20, [&](char* data, std::size_t) {
      return static_cast<std::size_t>(std::to_chars(data + old_size, data + old_size + 20, value).ptr - data);
    });
    return *this;
  }
  CanonicalWriter& i64(std::int64_t value);
  [[gnu::always_inline]] CanonicalWriter& string(std::string_view value) {
    before_value();
    if (!append_plain(value, false, false)) escaped_string(value);
    return *this;
  }
  CanonicalWriter& content_id(const ContentId& id);  // 64 lower-case hex digits
  // A value tree: members sorted by key, a repeated key failing with
  // "duplicate object key <key>" (a serialization error).
  CanonicalWriter& value(const Json& value);
  // A value that is already canonical training JSON whose own nesting is at
  // most `inner_depth` levels (for example a checked semantic document).
  CanonicalWriter& raw(std::string_view canonical, std::size_t inner_depth);
  // Records `error` as the writer's failure unless one is recorded already.
  CanonicalWriter& fail(TrainingError error);

  // Depth of the next value: the number of open containers.
  std::size_t depth() const { return stack_.size(); }

  // Success when exactly one complete value was written without violation.
  TrainingResult<void> finish() const;

 private:
  struct Level {
    bool object;
    bool has_member;
    bool expect_value;  // object: a key was written, its value is next
    std::string_view last_key;
  };
  [[gnu::always_inline]] void before_value() {
    if (stack_.empty()) {
      root_value();
      return;
    }
    Level& top = stack_.back();
    // The value sits at depth stack_.size().
    if (stack_.size() > kMaxJsonDepth) [[unlikely]] too_deep();
    if (top.object) {
      if (!top.expect_value) [[unlikely]] misplaced("object member written without a key");
      top.expect_value = false;
    } else {
      if (top.has_member) out_.push_back(',');
      top.has_member = true;
    }
  }
  // Byte order of keys. Keys are short and most differ in their first
  // bytes: a loop ends sooner than a library call.
  [[gnu::always_inline]] static bool key_less(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
  // Copies n bytes (at most kShort) with a few fixed-size moves, overlapping
  // where n is not a multiple of their size: no library call for short text.
  [[gnu::always_inline]] static void copy_short(char* to, const char* from, std::size_t n) {
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(to + i, from + i, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n != 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }
  // Appends "text" (and ':' for a key) when text is short and needs no
  // escape; false otherwise.
  [[gnu::always_inline]] bool append_plain(std::string_view text, bool comma, bool colon) {
    constexpr std::size_t kShort = 60;
    if (text.size() > kShort) return false;
    if (json::any_needs_escape(text)) return false;
    const std::size_t old_size = out_.size();
    const std::size_t size = text.size() + 2 + (comma ? 1 : 0) + (colon ? 1 : 0);
    // One byte of room past the text: the colon is stored whether or not
    // it is kept.
    out_.resize_and_overwrite(old_size + size + 1, [&](char* data, std::size_t) {
      char* p = data + old_size;
      *p = ',';
      p += comma ? 1 : 0;
      *p++ = '"';
      copy_short(p, text.data(), text.size());
      p += text.size();
      *p++ = '"';
      *p = ':';
      return old_size + size;
    });
    return true;
  }
  void escaped_key(std::string_view key, bool comma);
  void escaped_string(std::string_view text);
  void root_value();
  void too_deep();
  void misplaced(const char* what);

  std::string& out_;
  // Open containers: the first levels inline (records are shallow, so a
  // writer allocates nothing of its own), deeper ones in a vector.
  class LevelStack {
   public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    Level& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    const Level& back() const { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    LevelStack() {}
    void push_back(const Level& level) {
      if (size_ < kInline)
        std::construct_at(&inline_[size_], level);
      else
        spill_.push_back(level);
      ++size_;
    }
    void pop_back() {
      if (size_ > kInline) spill_.pop_back();
      --size_;
    }

   private:
    static constexpr std::size_t kInline = 16;
    // Storage only: a level is written when it is pushed, so creating a
    // writer touches none of it.
    union {
      Level inline_[kInline];
    };
    std::vector<Level> spill_;
    std::size_t size_ = 0;
  };
  LevelStack stack_;
  std::size_t values_at_root_ = 0;
  std::optional<TrainingError> error_;
};

// The failure of an object with two keys of the same text: "duplicate
// object key <key as a canonical JSON string>" (a serialization error).
TrainingError duplicate_object_key_error(std::string_view key);

// Appends `text` as a canonical JSON string (with quotes).
void append_canonical_string(std::string& out, std::string_view text);
// Appends a ContentId as a JSON string of 64 lower-case hex digits.
void append_content_id(std::string& out, const ContentId& id);

}  // namespace kova::training
