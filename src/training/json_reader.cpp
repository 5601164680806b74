/*
 * Parses bytes with simdjson into a JsonDocument whose heap storage holds the parser and root
 * element. Each JsonValue is a borrowed element reached through JsonAccess, so values and string
 * views stay valid only while that document lives. The typed accessors check the simdjson type tag
 * and turn a mismatch into a serialization error naming what was expected. canonical,
 * check_canonical_encoding and to_json turn a parsed value back into canonical form, bounded by
 * kMaxJsonDepth and failing as a program mismatch. read_fields_with_optional maps object members
 * onto a fixed key list, and read_fields builds on it.
 */
#include "training/json_reader.h"

#include <algorithm>
#include <new>
#include <optional>

#include "core/canonical_compare.h"
#include "core/hex.h"
#include "training/canonical_limits.h"
#include "training/json_reader_internal.h"
#include "training/json_value.h"

namespace kova::training {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Every reader failure in this file goes through here, so it always carries the serialization
// kind.
TrainingError reader_error(std::string message) { return TrainingError::serialization(std::move(message)); }

// For example, "a boolean" gives "invalid type: expected a boolean".
TrainingError type_error(std::string_view expected) {
  return reader_error("invalid type: expected " + std::string(expected));
}

}  // namespace

// Length is checked first, so the character loop runs only on 64-character input; one character
// for which lower_hex_value is negative rejects the whole key.
bool is_content_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (lower_hex_value(c) < 0) return false;
  return true;
}

TrainingResult<ContentId> parse_content_key(std::string_view text) {
  ContentId id;
  // Any decode failure is reported only as the InvalidContentKey kind, with no message of its own.
  if (!decode_lower_hex(text, id.bytes)) return training_fail(TrainingErrorKind::InvalidContentKey);
  return id;
}

JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

// Same parse; the simdjson error code is filled in and then discarded.
TrainingResult<JsonDocument> JsonDocument::parse(std::string_view bytes) {
  simdjson::error_code code;
  return JsonAccess::parse(bytes, code);
}

TrainingResult<JsonDocument> JsonAccess::parse(std::string_view bytes, simdjson::error_code& code) {
  JsonDocument doc;
  // Keeping the parser behind a unique_ptr keeps its address fixed when the document is moved, so
  // the root element and borrowed string views stay valid.
  doc.storage_ = std::make_unique<JsonDocument::Storage>();
  auto result = doc.storage_->parser.parse(bytes.data(), bytes.size(), true);
  code = result.error();
  // Running out of memory says nothing about the document: report it as the
  // allocation failure it is, not as a malformed input.
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  // Any other simdjson error becomes "serialization error: <simdjson message>", while `code` still
  // carries the raw error for callers of the two-argument overload.
  if (code) return training_fail(reader_error(simdjson::error_message(code)));
  doc.storage_->root = result.value_unsafe();
  return doc;
}

// Requires a document that has not been moved from, since storage_ moves with it.
JsonValue JsonDocument::root() const { return JsonAccess::value(storage_->root); }

JsonKind JsonValue::kind() const {
  const simdjson::dom::element e = JsonAccess::element(*this);
  switch (e.type()) {
    case element_type::NULL_VALUE: return JsonKind::Null;
    case element_type::BOOL: return JsonKind::Bool;
    // simdjson tags a non-negative integer that fits in int64 as INT64, so the sign decides the
    // kind: 7 is Unsigned and -3 is Signed, the same split Json makes.
    case element_type::INT64: return e.get_int64().value_unsafe() < 0 ? JsonKind::Signed : JsonKind::Unsigned;
    case element_type::UINT64: return JsonKind::Unsigned;
    case element_type::DOUBLE: return JsonKind::Float;
    case element_type::STRING: return JsonKind::String;
    case element_type::ARRAY: return JsonKind::Array;
    case element_type::OBJECT: return JsonKind::Object;
  }
  // Reached only for a type tag outside the cases above.
  return JsonKind::Null;
}

TrainingResult<bool> JsonValue::boolean() const {
  const simdjson::dom::element e = JsonAccess::element(*this);
  if (e.type() != element_type::BOOL) return training_fail(type_error("a boolean"));
  return e.get_bool().value_unsafe();
}

// Accepts both UINT64 and non-negative INT64 tags: 7 stored as INT64 returns 7, while -1 or any
// DOUBLE falls through to the error.
TrainingResult<std::uint64_t> JsonValue::u64() const {
  const simdjson::dom::element e = JsonAccess::element(*this);
  if (e.type() == element_type::UINT64) return e.get_uint64().value_unsafe();
  if (e.type() == element_type::INT64) {
    const std::int64_t v = e.get_int64().value_unsafe();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return training_fail(type_error("an unsigned 64-bit integer"));
}

TrainingResult<std::int64_t> JsonValue::i64() const {
  const simdjson::dom::element e = JsonAccess::element(*this);
  // Only the INT64 tag is accepted, so an integer above INT64_MAX, tagged UINT64, fails here even
  // though it is whole.
  if (e.type() == element_type::INT64) return e.get_int64().value_unsafe();
  return training_fail(type_error("a signed 64-bit integer"));
}

TrainingResult<std::uint32_t> JsonValue::u32() const {
  auto v = u64();
  // A u64 failure and an out-of-range value give the same message; 4294967296 fails and 4294967295
  // passes.
  if (!v || *v > 0xffffffffu) return training_fail(type_error("an unsigned 32-bit integer"));
  return static_cast<std::uint32_t>(*v);
}

TrainingResult<std::string_view> JsonValue::string() const {
  const simdjson::dom::element e = JsonAccess::element(*this);
  if (e.type() != element_type::STRING) return training_fail(type_error("a string"));
  // The view points into the parser storage, not into a copy.
  return e.get_string().value_unsafe();
}

TrainingResult<ContentId> JsonValue::content_id() const {
  const simdjson::dom::element e = JsonAccess::element(*this);
  // A non-string and a malformed string share one message, so the error kind from
  // parse_content_key is replaced here.
  if (e.type() != element_type::STRING) return training_fail(reader_error(std::string(kInvalidContentKeyMessage)));
  auto id = parse_content_key(e.get_string().value_unsafe());
  if (!id) return training_fail(reader_error(std::string(kInvalidContentKeyMessage)));
  return *id;
}

TrainingResult<ElementType> JsonValue::element() const {
  KOVA_ASSIGN_OR_RETURN(std::string_view name, string());
  auto e = element_from_name(name);
  // A non-string fails earlier with string()'s type error; only an unrecognised name reaches this
  // message.
  if (!e) return training_fail(reader_error(TrainingError::with(TrainingErrorKind::UnknownElementType, name).text()));
  return *e;
}

TrainingResult<ByteOrder> JsonValue::byte_order() const {
  KOVA_ASSIGN_OR_RETURN(std::string_view name, string());
  auto o = byte_order_from_name(name);
  if (!o) return training_fail(reader_error(TrainingError::with(TrainingErrorKind::InvalidByteOrder, name).text()));
  return *o;
}

TrainingResult<std::size_t> JsonValue::name_index(std::span<const std::string_view> names,
                                                  std::string_view what) const {
  KOVA_ASSIGN_OR_RETURN(std::string_view name, string());
  // Linear search that returns the first match: with kPresenceNames, "withheld" gives 3 and "gone"
  // gives "invalid label payload presence gone".
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  std::string message(what);
  message.push_back(' ');
  message.append(name);
  return training_fail(reader_error(std::move(message)));
}

TrainingResult<std::vector<JsonValue>> JsonValue::array() const {
  const simdjson::dom::element e = JsonAccess::element(*this);
  if (e.type() != element_type::ARRAY) return training_fail(type_error("an array"));
  auto a = e.get_array().value_unsafe();
  std::vector<JsonValue> out;
  out.reserve(a.size());
  // Elements are borrowed views in array order; nothing is copied out of the document.
  for (simdjson::dom::element item : a) out.push_back(JsonAccess::value(item));
  return out;
}

TrainingResult<std::size_t> JsonValue::array_size() const {
  const simdjson::dom::element e = JsonAccess::element(*this);
  if (e.type() != element_type::ARRAY) return training_fail(type_error("an array"));
  // simdjson saturates the stored count at 0xFFFFFF; count exactly then.
  auto a = e.get_array().value_unsafe();
  std::size_t n = a.size();
  // The loop also runs for an array of exactly 16777215 elements and then yields that same count.
  if (n == 0xFFFFFF) {
    n = 0;
    for ([[maybe_unused]] simdjson::dom::element item : a) ++n;
  }
  return n;
}

TrainingResult<std::vector<JsonMemberView>> JsonValue::object() const {
  const simdjson::dom::element e = JsonAccess::element(*this);
  if (e.type() != element_type::OBJECT) return training_fail(type_error("an object"));
  const simdjson::dom::object fields = e.get_object().value_unsafe();
  std::vector<JsonMemberView> out;
  out.reserve(fields.size());
  // Members stay in document order with repeated keys kept; keys are views into the parser
  // storage.
  for (auto field : fields) out.push_back(JsonMemberView{field.key, JsonAccess::value(field.value)});
  return out;
}

TrainingResult<std::string> JsonValue::canonical() const {
  std::string out;
  // Any failure from render_canonical is reported as a program mismatch, not a serialization
  // error.
  if (!json::render_canonical(JsonAccess::element(*this), out, json::MemberOrder::Sorted, kMaxJsonDepth))
    return training_fail(TrainingError::program_mismatch());
  return out;
}

TrainingResult<void> check_canonical_encoding(const JsonValue& value, std::string_view bytes) {
  // AsWritten compares members in document order without sorting, so a document with out-of-order
  // keys fails even if its sorted form would match.
  if (!json::equals_canonical(JsonAccess::element(value), bytes, json::MemberOrder::AsWritten, kMaxJsonDepth))
    return training_fail(TrainingError::program_mismatch());
  return {};
}

namespace {
TrainingResult<Json> dom_to_json(element value, std::size_t depth) {
  // The root is depth 0 and each child is depth + 1, so a value at depth 65 fails.
  if (depth > kMaxJsonDepth) return training_fail(TrainingError::program_mismatch());
  switch (value.type()) {
    case element_type::NULL_VALUE: return Json(nullptr);
    case element_type::BOOL: return Json(value.get_bool().value_unsafe());
    // The int64 constructor folds non-negative values to uint64, so 5 tagged INT64 and 5 tagged
    // UINT64 compare equal.
    case element_type::INT64: return Json(value.get_int64().value_unsafe());
    case element_type::UINT64: return Json(value.get_uint64().value_unsafe());
    // Canonical training JSON holds integers only, so any floating-point value is rejected.
    case element_type::DOUBLE: return training_fail(TrainingError::program_mismatch());
    case element_type::STRING: return Json(std::string(value.get_string().value_unsafe()));
    case element_type::ARRAY: {
      JsonArray out;
      auto a = value.get_array().value_unsafe();
      for (element item : a) {
        KOVA_ASSIGN_OR_RETURN(Json j, dom_to_json(item, depth + 1));
        out.push_back(std::move(j));
      }
      return Json(std::move(out));
    }
    case element_type::OBJECT: {
      // Ordered-map semantics: sorted keys, the last of repeated keys wins.
      JsonObject out;
      const simdjson::dom::object fields = value.get_object().value_unsafe();
      for (auto field : fields) {
        KOVA_ASSIGN_OR_RETURN(Json j, dom_to_json(field.value, depth + 1));
        out.push_back(JsonMember{std::string(field.key), std::move(j)});
      }
      // std::string comparison orders keys by bytes, and stable_sort keeps document order among
      // equal keys, so the loop below keeps the last of each run: {"b":1,"a":2,"b":3} becomes a:2,
      // b:3.
      std::stable_sort(out.begin(), out.end(), [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
      JsonObject unique;
      unique.reserve(out.size());
      for (std::size_t i = 0; i < out.size(); ++i)
        if (i + 1 == out.size() || out[i + 1].key != out[i].key) unique.push_back(std::move(out[i]));
      return Json(std::move(unique));
    }
  }
  // Reached only for a type tag outside the switch.
  return training_fail(TrainingError::program_mismatch());
}
}  // namespace

TrainingResult<Json> JsonValue::to_json() const { return dom_to_json(JsonAccess::element(*this), 0); }

TrainingResult<std::vector<std::optional<JsonValue>>> read_fields_with_optional(
    const JsonValue& value, std::span<const std::string_view> keys, std::span<const std::string_view> optional_keys,
    std::string_view record, UnknownKeys unknown) {
  const simdjson::dom::element e = JsonAccess::element(value);
  if (e.type() != element_type::OBJECT)
    return training_fail(reader_error("invalid type: expected " + std::string(record)));
  // One slot per key, indexed like `keys`; an empty slot means the key has not been seen yet.
  std::vector<std::optional<JsonValue>> found(keys.size());
  // Bind the object first: iterating the temporary result directly would
  // leave the loop over a destroyed value.
  const simdjson::dom::object fields = e.get_object().value_unsafe();
  // Records written canonically list their members in the order of `keys`:
  // the key after the previous match is tried first, the whole list only
  // when that misses.
  std::size_t expected = 0;
  for (auto field : fields) {
    std::size_t i = expected;
    // With keys {a,b,c}, members a,b,c each match at `expected`; a member out of that order falls
    // back to a full scan of `keys`.
    if (i >= keys.size() || keys[i] != field.key) {
      i = 0;
      while (i < keys.size() && keys[i] != field.key) ++i;
    }
    // For an unknown key, i equals keys.size(), so the next member always takes the full scan.
    expected = i + 1;
    if (i == keys.size()) {
      if (unknown == UnknownKeys::Reject)
        return training_fail(reader_error("unknown field `" + std::string(field.key) + "`"));
      continue;
    }
    // The slot is already filled, so this is a repeated key, reported under the name from `keys`.
    if (found[i]) return training_fail(reader_error("duplicate field `" + std::string(keys[i]) + "`"));
    found[i].emplace(JsonAccess::value(field.value));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A key listed in optional_keys and absent keeps nullopt; the first absent required key, in
    // `keys` order, is the one reported.
    if (found[i] || std::find(optional_keys.begin(), optional_keys.end(), keys[i]) != optional_keys.end()) continue;
    return training_fail(reader_error("missing field `" + std::string(keys[i]) + "`"));
  }
  return found;
}

TrainingResult<JsonFields> read_fields(const JsonValue& value, std::span<const std::string_view> keys,
                                       std::string_view record, UnknownKeys unknown) {
  // Passing no optional keys makes every key required, so each slot is filled on success, and the
  // dereference below relies on that.
  KOVA_ASSIGN_OR_RETURN(auto found, read_fields_with_optional(value, keys, {}, record, unknown));
  std::vector<JsonValue> values;
  values.reserve(keys.size());
  for (auto& v : found) values.push_back(*v);
  return JsonFields(std::move(values));
}


}  // namespace kova::training
