// Training canonical JSON of plain input values, through an in-memory
// source: the canonical bytes written by hand, the same bytes as the value
// tree's writer, every refusal with its kind and message, and the bounds
// before any entry is read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "training/canonical_limits.h"
#include "inputs/input_json.h"
#include "inputs/input_value.h"
#include "training/json_value.h"

namespace kova::training {
namespace {

using testing::MemorySource;
using testing::Value;
using Kind = InputError::Kind;

std::string json_of(const Value& value) {
  MemorySource source;
  auto out = canonical_json_of_input(source, &value);
  return out ? *out : (out.error().kind == Kind::WrongType ? "type: " : "value: ") + out.error().message;
}

Value with_key(Value dict, Value key, Value value) {
  dict.members.emplace_back(std::move(key), std::move(value));
  return dict;
}

Value nested(std::size_t depth) {
  Value v = Value::num(7);
  for (std::size_t i = 0; i < depth; ++i) v = Value::list({v});
  return v;
}

// An empty list at `depth`, inside one list per level above it.
Value empty_at(std::size_t depth) {
  Value v = Value::list({});
  for (std::size_t i = 0; i < depth; ++i) v = Value::list({v});
  return v;
}

const std::string kMismatch = "value: training program does not match its semantic authority";

TEST(InputJson, WritesTheCanonicalForm) {
  const Value value = Value::dict({
      {"z", Value::list({Value::num(0), Value::negative(-1), Value::num(~std::uint64_t{0}),
                         Value::negative(INT64_MIN), Value::boolean(true), Value::boolean(false), Value::none()})},
      {"a", Value::str("\"\\/\b\f\n\r\t\x01\x1f\x7f é")},
      {"é", Value::dict({})},
      {"b", Value::list({})},
      {"ab", Value::dict({{"y", Value::num(1)}, {"x", Value::num(2)}})},
      {"", Value::str("")},
  });
  EXPECT_EQ(json_of(value),
            R"({"":"","a":"\"\\/\b\f\n\r\t\u0001\u001f)" "\x7f" R"( é","ab":{"x":2,"y":1},"b":[],"z":[0,-1,)"
            R"(18446744073709551615,-9223372036854775808,true,false,null],"é":{}})");
  // The value tree's writer gives the same bytes for the same value.
  const Json tree = Json::object(
      {{"z", Json(JsonArray{Json(0), Json(std::int64_t{-1}), Json(~std::uint64_t{0}), Json(std::int64_t{INT64_MIN}),
                            Json(true), Json(false), Json(nullptr)})},
       {"a", Json("\"\\/\b\f\n\r\t\x01\x1f\x7f é")},
       {"é", Json(JsonObject{})},
       {"b", Json(JsonArray{})},
       {"ab", Json::object({{"y", Json(1)}, {"x", Json(2)}})},
       {"", Json("")}});
  EXPECT_EQ(json_of(value), *canonical_json(tree));
  EXPECT_EQ(json_of(Value::str("x")), "\"x\"");
  EXPECT_EQ(json_of(Value::none()), "null");
}

TEST(InputJson, RefusesWithTheCanonicalRulesMessages) {
  Value bad_text = Value::str("x");
  bad_text.text_valid = false;
  const Value twice = with_key(Value::dict({{"a", Value::num(1)}}), Value::str("a"), Value::num(2));
  struct Case {
    const char* name;
    Value value;
    std::string expected;
  };
  const Case cases[] = {
      {"depth 64", nested(64), std::string(64, '[') + "7" + std::string(64, ']')},
      {"depth 65", nested(65), kMismatch},
      {"empty list at depth 64", empty_at(64), std::string(65, '[') + std::string(65, ']')},
      {"empty list at depth 65", empty_at(65), kMismatch},
      {"too large", Value::num(0, InputIntRange::TooLarge), kMismatch},
      {"float", Value::real(), kMismatch},
      {"float in a list", Value::list({Value::num(1), Value::real()}), kMismatch},
      {"bytes", Value::blob(3), "type: must be dict, list, str, int, bool or None, not bytes"},
      {"tuple", Value::other("tuple"), "type: must be dict, list, str, int, bool or None, not tuple"},
      {"key not text", with_key(Value::dict({}), Value::num(1), Value::none()),
       "type: dictionary keys must be str, not int"},
      {"key without UTF-8", with_key(Value::dict({}), bad_text, Value::none()), "type: strings must be valid UTF-8 text"},
      {"text without UTF-8", Value::list({bad_text}), "type: strings must be valid UTF-8 text"},
      {"key given twice", twice, "value: serialization error: duplicate object key \"a\""},
      // Members are walked in key order: "a" (a float) before "b" (bytes).
      {"key order decides", Value::dict({{"b", Value::blob(1)}, {"a", Value::real()}}), kMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_of(c.value), c.expected);
  }
}

TEST(InputJson, TheLengthBoundComesBeforeTheWork) {
  // A string that alone passes 16 MiB, and lists and dictionaries whose
  // shortest form would: refused without their entries being read (the
  // source throws on reading a claimed entry).
  EXPECT_EQ(json_of(Value::str(std::string(kMaxCanonicalJsonBytes - 2, 'x'))).size(), kMaxCanonicalJsonBytes);
  EXPECT_EQ(json_of(Value::str(std::string(kMaxCanonicalJsonBytes - 1, 'x'))), kMismatch);
  EXPECT_EQ(json_of(Value::huge_list(kMaxCanonicalJsonBytes / 2)), kMismatch);
  Value dict = Value::dict({});
  dict.claimed_size = kMaxCanonicalJsonBytes / 5 + 1;  // {"":0,...}: five bytes each
  EXPECT_EQ(json_of(dict), kMismatch);
  Value huge = Value::huge_list(std::size_t{1} << 62);
  EXPECT_EQ(json_of(Value::list({huge})), kMismatch);
  // Escapes that grow a string past the bound are caught once written.
  EXPECT_EQ(json_of(Value::str(std::string(kMaxCanonicalJsonBytes / 6 + 1, '\x01'))), kMismatch);
  // Two strings in a list, ["..","..."], exactly at the bound, and one byte more.
  const std::size_t text = kMaxCanonicalJsonBytes - 7;
  EXPECT_EQ(json_of(Value::list({Value::str(std::string(text / 2, 'a')), Value::str(std::string(text - text / 2, 'b'))}))
                .size(),
            kMaxCanonicalJsonBytes);
  EXPECT_EQ(json_of(Value::list({Value::str(std::string(text / 2, 'a')), Value::str(std::string(text - text / 2 + 1, 'b'))})),
            kMismatch);
}

}  // namespace
}  // namespace kova::training
