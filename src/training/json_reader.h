// The strict reader of training records read back from bytes, and the check
// that a parsed record is exactly its canonical encoding. Every reader
// failure is TrainingError "serialization error: <reader message>". The
// parser behind it (simdjson) stays out of this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/element.h"
#include "core/ids.h"
#include "training/error.h"

namespace kova::training {

class Json;
class JsonValue;

// Reader message for a malformed ContentId string.
inline constexpr std::string_view kInvalidContentKeyMessage = "invalid 64-digit lowercase content key";

// A parsed document; owns the parser storage that its values point into.
class JsonDocument {
 public:
  // Parses exactly one JSON value (white space around it allowed). A reader
  // failure is "serialization error: <message>"; running out of memory
  // throws std::bad_alloc like any other allocation.
  static TrainingResult<JsonDocument> parse(std::string_view bytes);

  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonValue root() const;

  struct Storage;

 private:
  JsonDocument();
  std::unique_ptr<Storage> storage_;
  friend struct JsonAccess;
};

enum class JsonKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct JsonMemberView;

// A borrowed view of one value of a JsonDocument (valid while the document
// lives). The typed accessors fail with a serialization error naming what
// was expected.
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
  TrainingResult<ElementType> element() const;   // "unknown element type X"
  TrainingResult<ByteOrder> byte_order() const;  // "invalid byte order X"
  // Index of the string among `names`; else "<what> X" (for example
  // what = "invalid label payload presence").
  TrainingResult<std::size_t> name_index(std::span<const std::string_view> names, std::string_view what) const;

  TrainingResult<std::vector<JsonValue>> array() const;
  // Array length without materialising the elements.
  TrainingResult<std::size_t> array_size() const;
  // Object members in document order, repeated keys included.
  TrainingResult<std::vector<JsonMemberView>> object() const;

  // Re-renders this value as training canonical JSON (keys sorted, last of
  // repeated keys wins as in an ordered map).
  TrainingResult<std::string> canonical() const;
  // Converts to a value tree.
  TrainingResult<Json> to_json() const;

 private:
  JsonValue() = default;
  // The reader's element handle, kept opaque here (see
  // json_reader_internal.h).
  alignas(8) unsigned char handle_[16];
  friend struct JsonAccess;
};

struct JsonMemberView {
  std::string_view key;
  JsonValue value;
};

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

// True when `text` is exactly 64 characters of 0-9 a-f.
bool is_content_key(std::string_view text);
TrainingResult<ContentId> parse_content_key(std::string_view text);  // TrainingError InvalidContentKey

}  // namespace kova::training
