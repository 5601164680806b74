// The one writer of training canonical JSON. Canonical form: object members
// ordered by key bytes (shorter prefix first), no white space, integers only
// (unsigned or signed 64-bit), booleans, null, and strings with the shared
// canonical escapes (core/canonical_json.h). Values nest at most 64 levels
// below the root (the root is depth 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  CanonicalWriter& begin_object();
  CanonicalWriter& end_object();
  CanonicalWriter& begin_array();
  CanonicalWriter& end_array();
  // Next member key; must sort strictly after the previous key of the same
  // object. The key's bytes must stay valid until its object ends (keys are
  // literals, table names or members of a value being written).
  CanonicalWriter& key(std::string_view key);

  CanonicalWriter& null();
  CanonicalWriter& boolean(bool value);
  CanonicalWriter& u64(std::uint64_t value);
  CanonicalWriter& i64(std::int64_t value);
  CanonicalWriter& string(std::string_view value);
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
  void before_value();

  std::string& out_;
  std::vector<Level> stack_;
  std::size_t values_at_root_ = 0;
  std::optional<TrainingError> error_;
};

// Appends `text` as a canonical JSON string (with quotes).
void append_canonical_string(std::string& out, std::string_view text);
// Appends a ContentId as a JSON string of 64 lower-case hex digits.
void append_content_id(std::string& out, const ContentId& id);

}  // namespace kova::training
