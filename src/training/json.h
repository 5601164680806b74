// Training canonical JSON: the one byte form behind every training identity.
//
// Canonical form: object members ordered by key bytes (shorter prefix
// first), no white space, integers only (unsigned or signed 64-bit),
// booleans, null, and strings escaped with exactly \" \\ \b \f \n \r \t and
// \u00xx (lower-case hex) for the other characters below U+0020; everything
// else, including '/', U+007F and non-ASCII, as raw UTF-8. Values nest at
// most 64 levels below the root (the root is depth 0).
//
// Three tools:
//  - `CanonicalWriter` appends canonical JSON straight into a std::string
//    (the fast way to render a record: members are written in byte order by
//    the caller, the writer checks order, depth and balance);
//  - `Json`, a value tree, for documents whose shape is not known in
//    advance, rendered by `canonical_json`;
//  - `JsonDocument` / `JsonValue` / `read_fields`, a strict reader over
//    simdjson for training records read back from bytes. Every reader failure
//    is TrainingError "serialization error: <reader message>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "core/element.h"
#include "core/ids.h"
#include "training/error.h"


namespace kova::training {

// Byte bound of canonical training documents and of the identities derived
// from them (16 MiB).
inline constexpr std::size_t kMaxCanonicalJsonBytes = 16777216;
// Deepest nesting level of a value; the root is at depth 0.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Reader message for a malformed ContentId string.
inline constexpr std::string_view kInvalidContentKeyMessage = "invalid 64-digit lowercase content key";

// ---------------------------------------------------------------------------
// Value tree

class Json;
struct JsonMember;
using JsonArray = std::vector<Json>;
using JsonObject = std::vector<JsonMember>;  // any order; rendering sorts

class Json {
 public:
  // Non-negative integers are always held as uint64; int64 only for
  // negative values, so equal numbers compare equal.
  using Value = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, std::string, JsonArray, JsonObject>;

  Json() : value_(nullptr) {}
  Json(std::nullptr_t) : value_(nullptr) {}
  Json(bool b) : value_(b) {}
  Json(std::uint64_t n) : value_(n) {}
  Json(std::int64_t n) {
    if (n >= 0)
      value_ = static_cast<std::uint64_t>(n);
    else
      value_ = n;
  }
  Json(int n) : Json(static_cast<std::int64_t>(n)) {}
  Json(unsigned n) : Json(static_cast<std::uint64_t>(n)) {}
  Json(std::string s) : value_(std::move(s)) {}
  Json(std::string_view s) : value_(std::string(s)) {}
  Json(const char* s) : value_(std::string(s)) {}
  Json(const ContentId& id) : value_(id.hex()) {}
  Json(JsonArray a) : value_(std::move(a)) {}
  Json(JsonObject o) : value_(std::move(o)) {}

  static Json object(std::initializer_list<JsonMember> members);

  const Value& value() const { return value_; }
  Value& value() { return value_; }
  bool operator==(const Json&) const;

 private:
  Value value_;
};

struct JsonMember {
  std::string key;
  Json value;
  bool operator==(const JsonMember&) const = default;
};

inline Json Json::object(std::initializer_list<JsonMember> members) { return Json(JsonObject(members)); }
inline bool Json::operator==(const Json& other) const { return value_ == other.value_; }

// Renders `value` as training canonical JSON. Fails with "training program
// does not match its semantic authority" for a value deeper than 64 levels
// and with a serialization error for an object with a repeated key.
TrainingResult<std::string> canonical_json(const Json& value);

// Fails with "training program does not match its semantic authority" when
// `bytes` is longer than 16 MiB.
TrainingResult<void> check_canonical_size(std::string_view bytes);

// Domain hash of canonical bytes, after the 16 MiB bound.
TrainingResult<ContentId> bounded_content_id(std::string_view domain, std::string_view canonical);

// ---------------------------------------------------------------------------
// Streaming writer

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
  // object.
  CanonicalWriter& key(std::string_view key);

  CanonicalWriter& null();
  CanonicalWriter& boolean(bool value);
  CanonicalWriter& u64(std::uint64_t value);
  CanonicalWriter& i64(std::int64_t value);
  CanonicalWriter& string(std::string_view value);
  CanonicalWriter& content_id(const ContentId& id);  // 64 lower-case hex digits
  CanonicalWriter& value(const Json& value);
  // A value that is already canonical training JSON whose own nesting is at
  // most `inner_depth` levels (for example a checked semantic document).
  CanonicalWriter& raw(std::string_view canonical, std::size_t inner_depth);

  // Success when exactly one complete value was written without violation.
  TrainingResult<void> finish() const;

 private:
  struct Level {
    bool object;
    bool has_member;
    bool expect_value;  // object: a key was written, its value is next
    std::string last_key;
  };
  void before_value();
  void fault(TrainingError error);

  std::string& out_;
  std::vector<Level> stack_;
  std::size_t values_at_root_ = 0;
  std::optional<TrainingError> error_;
};

// Appends `text` as a canonical JSON string (with quotes).
void append_canonical_string(std::string& out, std::string_view text);
// Appends a ContentId as a JSON string of 64 lower-case hex digits.
void append_content_id(std::string& out, const ContentId& id);

// ---------------------------------------------------------------------------
// Strict reader

class JsonValue;

// A parsed document; owns the parser storage that its values point into.
class JsonDocument {
 public:
  // Parses exactly one JSON value (white space around it allowed). A reader
  // failure is "serialization error: <message>"; running out of memory
  // throws std::bad_alloc like any other allocation.
  static TrainingResult<JsonDocument> parse(std::string_view bytes);
  // The same, also reporting simdjson's error code (SUCCESS on success).
  static TrainingResult<JsonDocument> parse(std::string_view bytes, simdjson::error_code& code);

  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonValue root() const;

 private:
  JsonDocument();
  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::element root_;
};

enum class JsonKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// A borrowed view of one value of a JsonDocument. The typed accessors fail
// with a serialization error naming what was expected.
class JsonValue {
 public:
  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::Null; }

  TrainingResult<bool> boolean() const;
  TrainingResult<std::uint64_t> u64() const;
  TrainingResult<std::int64_t> i64() const;
  TrainingResult<std::uint32_t> u32() const;
  TrainingResult<std::string_view> string() const;  // valid while the document lives
  // Exactly 64 characters of 0-9 a-f; else "invalid 64-digit lowercase
  // content key".
  TrainingResult<ContentId> content_id() const;
  TrainingResult<ElementType> element() const;        // "unknown element type X"
  TrainingResult<ByteOrder> byte_order() const;       // "invalid byte order X"
  // Index of the string among `names`; else "<what> X" (for example
  // what = "invalid label payload presence").
  TrainingResult<std::size_t> name_index(std::span<const std::string_view> names, std::string_view what) const;

  TrainingResult<std::vector<JsonValue>> array() const;
  // Array length without materialising the elements.
  TrainingResult<std::size_t> array_size() const;

  // Re-renders this value as training canonical JSON (keys sorted, last of
  // repeated keys wins as in an ordered map).
  TrainingResult<std::string> canonical() const;
  // Converts to a value tree.
  TrainingResult<Json> to_json() const;

  // Object members in document order, repeated keys included.
  TrainingResult<simdjson::dom::object> object() const;

  const simdjson::dom::element& raw_element() const { return element_; }
  explicit JsonValue(simdjson::dom::element element) : element_(element) {}

 private:
  simdjson::dom::element element_;
};

// Presence names of label payloads, in declaration order.
inline constexpr std::string_view kPresenceNames[] = {"present",  "absent-at-source", "unknown-at-source",
                                                      "withheld", "redacted",         "not-applicable"};
inline constexpr std::string_view kInvalidPresenceWhat = "invalid label payload presence";
// Training profile names, in declaration order.
inline constexpr std::string_view kProfileNames[] = {"speed",   "balanced",      "memory",
                                                     "compact", "ultra-compact", "stream"};
inline constexpr std::string_view kUnknownProfileWhat = "unknown training profile";

enum class UnknownKeys : std::uint8_t { Ignore, Reject };

// The members of a record object, looked up by a fixed key list.
class JsonFields {
 public:
  // The value of keys[i]; present for every key (read_fields checked).
  const JsonValue& operator[](std::size_t i) const { return values_[i]; }
  std::size_t size() const { return values_.size(); }
  explicit JsonFields(std::vector<JsonValue> values) : values_(std::move(values)) {}

 private:
  std::vector<JsonValue> values_;
};

// Reads an object with exactly the given keys: each must be present once
// ("missing field `k`", "duplicate field `k`"); other keys are ignored or
// rejected ("unknown field `k`") as `unknown` says. The value must be an
// object ("invalid type: expected <record>").
TrainingResult<JsonFields> read_fields(const JsonValue& value, std::span<const std::string_view> keys,
                                       std::string_view record, UnknownKeys unknown = UnknownKeys::Ignore);
inline TrainingResult<JsonFields> read_fields(const JsonValue& value, std::initializer_list<std::string_view> keys,
                                              std::string_view record, UnknownKeys unknown = UnknownKeys::Ignore) {
  return read_fields(value, std::span(keys.begin(), keys.size()), record, unknown);
}

// As read_fields, for records with optional members: a key listed in
// `optional_keys` may be absent (its value is then nullopt); every other key
// of `keys` is required. Values are in the order of `keys`.
TrainingResult<std::vector<std::optional<JsonValue>>> read_fields_with_optional(
    const JsonValue& value, std::span<const std::string_view> keys, std::span<const std::string_view> optional_keys,
    std::string_view record, UnknownKeys unknown = UnknownKeys::Ignore);

// Succeeds when `bytes` is exactly the canonical rendering of `value` as it
// was parsed from those bytes (members in document order, which must be
// strictly increasing); else "training program does not match its semantic
// authority". One pass over the parsed tape, no second copy.
TrainingResult<void> check_canonical_encoding(const JsonValue& value, std::string_view bytes);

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

// True when `text` is exactly 64 characters of 0-9 a-f.
bool is_content_key(std::string_view text);
TrainingResult<ContentId> parse_content_key(std::string_view text);  // TrainingError InvalidContentKey

}  // namespace kova::training
