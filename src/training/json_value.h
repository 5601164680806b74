// A JSON value tree, for the one training value whose shape is not fixed:
// a semantic document, whose `definition` is any JSON value opaque to this
// system (descriptors carry it, and callers build it in memory). Records of
// fixed shape are written straight through CanonicalWriter instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.h"
#include "training/error.h"

namespace kova::training {

class Json;
struct JsonMember;
using JsonArray = std::vector<Json>;
using JsonObject = std::vector<JsonMember>;  // any order; rendering sorts

class Json {
 public:
  // Non-negative integers are always held as uint64; int64 only for
  // negative values, so equal numbers compare equal.
  using Value = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, std::string, JsonArray, JsonObject>;

  // Defined below, once JsonMember is complete: a vector of an incomplete
  // element type may not be instantiated here.
  Json();
  Json(std::nullptr_t);
  Json(bool b);
  Json(std::uint64_t n);
  Json(std::int64_t n);
  Json(int n);
  Json(unsigned n);
  Json(std::string s);
  Json(std::string_view s);
  Json(const char* s);
  Json(const ContentId& id);
  Json(JsonArray a);
  Json(JsonObject o);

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

inline Json::Json() : value_(nullptr) {}
inline Json::Json(std::nullptr_t) : value_(nullptr) {}
inline Json::Json(bool b) : value_(b) {}
inline Json::Json(std::uint64_t n) : value_(n) {}
inline Json::Json(std::int64_t n) {
  if (n >= 0)
    value_ = static_cast<std::uint64_t>(n);
  else
    value_ = n;
}
inline Json::Json(int n) : Json(static_cast<std::int64_t>(n)) {}
inline Json::Json(unsigned n) : Json(static_cast<std::uint64_t>(n)) {}
inline Json::Json(std::string s) : value_(std::move(s)) {}
inline Json::Json(std::string_view s) : value_(std::string(s)) {}
inline Json::Json(const char* s) : value_(std::string(s)) {}
inline Json::Json(const ContentId& id) : value_(id.hex()) {}
inline Json::Json(JsonArray a) : value_(std::move(a)) {}
inline Json::Json(JsonObject o) : value_(std::move(o)) {}

inline Json Json::object(std::initializer_list<JsonMember> members) { return Json(JsonObject(members)); }
inline bool Json::operator==(const Json& other) const { return value_ == other.value_; }

// Renders `value` as training canonical JSON. Fails with "training program
// does not match its semantic authority" for a value deeper than 64 levels
// and with a serialization error for an object with a repeated key.
TrainingResult<std::string> canonical_json(const Json& value);

}  // namespace kova::training
