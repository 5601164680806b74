#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "training/json.h"

namespace kova::training {
namespace {

std::string render(const Json& j) {
  auto r = canonical_json(j);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : std::string();
}

std::string nested_arrays(std::size_t levels) {
  // `levels` arrays around a 0: the 0 sits at depth `levels`.
  return std::string(levels, '[') + "0" + std::string(levels, ']');
}

TEST(CanonicalWriter, WritesMembersInOrder) {
  std::string out;
  CanonicalWriter w(out);
  w.begin_object();
  w.key("a").u64(1);
  w.key("b").begin_array().string("x\n").i64(-2).null().boolean(true).end_array();
  w.key("c").content_id(ContentId::filled(0xab));
  w.end_object();
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, R"({"a":1,"b":["x\n",-2,null,true],"c":")" + std::string(64, 'a').replace(1, 1, "b").substr(0, 0) +
                     ContentId::filled(0xab).hex() + "\"}");
}

TEST(CanonicalWriter, AppendsToExistingText) {
  std::string out = "prefix";
  CanonicalWriter w(out);
  w.begin_array().u64(18446744073709551615ull).i64(-9223372036854775807ll - 1).end_array();
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, "prefix[18446744073709551615,-9223372036854775808]");
}

TEST(CanonicalWriter, RefusesKeysOutOfByteOrder) {
  for (auto [first, second] : std::vector<std::pair<std::string, std::string>>{{"b", "a"}, {"a", "a"}, {"ab", "a"}}) {
    std::string out;
    CanonicalWriter w(out);
    w.begin_object().key(first).u64(1).key(second).u64(2).end_object();
    auto r = w.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TrainingErrorKind::Serialization);
  }
  std::string out;
  CanonicalWriter w(out);
  w.begin_object().key("a").u64(1).key("ab").u64(2).key("b").u64(3).key("\xc3\xa9").u64(4).end_object();
  EXPECT_TRUE(w.finish());
}

TEST(CanonicalWriter, RefusesMisuse) {
  {
    std::string out;
    CanonicalWriter w(out);
    w.begin_object().u64(1).end_object();  // value without key
    EXPECT_FALSE(w.finish());
  }
  {
    std::string out;
    CanonicalWriter w(out);
    w.begin_array();
    EXPECT_FALSE(w.finish());  // unbalanced
  }
  {
    std::string out;
    CanonicalWriter w(out);
    w.u64(1).u64(2);  // two roots
    EXPECT_FALSE(w.finish());
  }
  {
    std::string out;
    CanonicalWriter w(out);
    EXPECT_FALSE(w.finish());  // nothing
  }
}

TEST(CanonicalWriter, DepthSixtyFourAcceptedSixtyFiveRefused) {
  for (std::size_t levels : {64u, 65u}) {
    std::string out;
    CanonicalWriter w(out);
    for (std::size_t i = 0; i < levels; ++i) w.begin_array();
    w.u64(0);
    for (std::size_t i = 0; i < levels; ++i) w.end_array();
    auto r = w.finish();
    if (levels == 64) {
      ASSERT_TRUE(r);
      EXPECT_EQ(out, nested_arrays(64));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "training program does not match its semantic authority");
    }
  }
}

TEST(CanonicalWriter, RawValueCountsItsDepth) {
  std::string out;
  CanonicalWriter w(out);
  w.begin_object().key("value").raw(R"({"a":[1]})", 2).end_object();
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, R"({"value":{"a":[1]}})");
  std::string deep;
  CanonicalWriter d(deep);
  d.begin_array().raw(nested_arrays(64), 64).end_array();
  EXPECT_FALSE(d.finish());
}

struct EscapeCase {
  std::string input;
  std::string expected;
};

class CanonicalStringEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(CanonicalStringEscapes, ExactEscapeStyle) {
  std::string out;
  append_canonical_string(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_EQ(render(Json(GetParam().input)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalStringEscapes,
    ::testing::Values(EscapeCase{"plain", "\"plain\""}, EscapeCase{"q\"b\\", R"("q\"b\\")"},
                      EscapeCase{"\b\f\n\r\t", R"("\b\f\n\r\t")"}, EscapeCase{std::string("\0", 1), R"("\u0000")"},
                      EscapeCase{"\x1f\x01\x0b", R"("\u001f\u0001\u000b")"}, EscapeCase{"a/b", "\"a/b\""},
                      EscapeCase{"\x7f", "\"\x7f\""}, EscapeCase{"\xc2\x85\xe2\x82\xac", "\"\xc2\x85\xe2\x82\xac\""}));

TEST(CanonicalTree, SortsKeysAsBytes) {
  Json j = Json::object({{"b", 1}, {"a", Json::object({{"z", nullptr}, {"Z", false}})}, {"\xc3\xa9", "e"}, {"ab", -3}});
  EXPECT_EQ(render(j), "{\"a\":{\"Z\":false,\"z\":null},\"ab\":-3,\"b\":1,\"\xc3\xa9\":\"e\"}");
}

TEST(CanonicalTree, RepeatedKeyRefused) {
  auto r = canonical_json(Json::object({{"a", 1}, {"a", 2}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TrainingErrorKind::Serialization);
}

TEST(CanonicalTree, DepthBound) {
  Json j = 0;
  for (int i = 0; i < 64; ++i) j = Json(JsonArray{j});
  EXPECT_EQ(render(j), nested_arrays(64));
  j = Json(JsonArray{j});
  auto r = canonical_json(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TrainingError::program_mismatch());
}

TEST(CanonicalTree, NonNegativeSignedEqualsUnsigned) {
  EXPECT_EQ(Json(std::int64_t{5}), Json(std::uint64_t{5}));
  EXPECT_EQ(render(Json(std::int64_t{0})), "0");
}

TEST(BoundedContentId, SixteenMebibyteBound) {
  std::string big(kMaxCanonicalJsonBytes, 'x');
  EXPECT_TRUE(bounded_content_id("d", big));
  big.push_back('x');
  auto r = bounded_content_id("d", big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TrainingError::program_mismatch());
}

// --- reader ---

TEST(JsonReader, ParseErrorIsSerializationError) {
  for (std::string_view text : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "nul", "01"}) {
    auto d = JsonDocument::parse(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().kind(), TrainingErrorKind::Serialization);
    EXPECT_TRUE(d.error().text().starts_with("serialization error: ")) << d.error().text();
  }
}

TEST(JsonReader, ReadsFieldsStrictly) {
  const std::string id(64, 'a');
  auto d = JsonDocument::parse(R"({"z":[1,2],"id":")" + id + R"(","n":18446744073709551615,"extra":{"x":1}})");
  ASSERT_TRUE(d);
  auto f = read_fields(d->root(), {"id", "n", "z"}, "record");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[0].content_id()->hex(), id);
  EXPECT_EQ(*(*f)[1].u64(), 18446744073709551615ull);
  EXPECT_EQ(*(*f)[2].array_size(), 2u);
  auto strict = read_fields(d->root(), {"id", "n", "z"}, "record", UnknownKeys::Reject);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "serialization error: unknown field `extra`");
}

TEST(JsonReader, MissingRepeatedAndWrongShape) {
  auto missing = JsonDocument::parse(R"({"a":1})");
  auto r = read_fields(missing->root(), {"a", "b"}, "record");
  EXPECT_EQ(r.error().text(), "serialization error: missing field `b`");
  auto repeated = JsonDocument::parse(R"({"a":1,"b":2,"a":3})");
  r = read_fields(repeated->root(), {"a", "b"}, "record");
  EXPECT_EQ(r.error().text(), "serialization error: duplicate field `a`");
  // A repeated key that is not read is ignored like any unknown key.
  auto unread = JsonDocument::parse(R"({"a":1,"b":2,"c":3,"c":4})");
  EXPECT_TRUE(read_fields(unread->root(), {"a", "b"}, "record"));
  auto array = JsonDocument::parse("[]");
  EXPECT_FALSE(read_fields(array->root(), {"a"}, "record"));
}

TEST(JsonReader, ContentKeyMessages) {
  for (std::string text : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
    auto d = JsonDocument::parse("\"" + text + "\"");
    ASSERT_TRUE(d);
    auto id = d->root().content_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), "serialization error: invalid 64-digit lowercase content key");
  }
  auto number = JsonDocument::parse("5");
  EXPECT_EQ(number->root().content_id().error().text(),
            "serialization error: invalid 64-digit lowercase content key");
}

TEST(JsonReader, NamesWithMessages) {
  auto d = JsonDocument::parse(R"(["f32","little","withheld","ultra-compact","f128","middle","maybe","fast"])");
  auto a = d->root().array();
  ASSERT_TRUE(a);
  EXPECT_EQ(*(*a)[0].element(), ElementType::F32);
  EXPECT_EQ(*(*a)[1].byte_order(), ByteOrder::Little);
  EXPECT_EQ(*(*a)[2].name_index(kPresenceNames, kInvalidPresenceWhat), 3u);
  EXPECT_EQ(*(*a)[3].name_index(kProfileNames, kUnknownProfileWhat), 4u);
  EXPECT_EQ((*a)[4].element().error().text(), "serialization error: unknown element type f128");
  EXPECT_EQ((*a)[5].byte_order().error().text(), "serialization error: invalid byte order middle");
  EXPECT_EQ((*a)[6].name_index(kPresenceNames, kInvalidPresenceWhat).error().text(),
            "serialization error: invalid label payload presence maybe");
  EXPECT_EQ((*a)[7].name_index(kProfileNames, kUnknownProfileWhat).error().text(),
            "serialization error: unknown training profile fast");
}

TEST(JsonReader, IntegerKinds) {
  auto d = JsonDocument::parse("[0,-1,9223372036854775808,1.5,1e3,-0,4294967296]");
  auto a = *d->root().array();
  EXPECT_EQ(*a[0].u64(), 0u);
  EXPECT_FALSE(a[1].u64());
  EXPECT_EQ(*a[1].i64(), -1);
  EXPECT_EQ(*a[2].u64(), 9223372036854775808ull);
  EXPECT_FALSE(a[2].i64());
  EXPECT_FALSE(a[3].u64());
  EXPECT_FALSE(a[4].u64());
  EXPECT_EQ(a[3].kind(), JsonKind::Float);
  EXPECT_FALSE(a[6].u32());
}

TEST(JsonReader, CanonicalReRenderSortsAndLastKeyWins) {
  auto d = JsonDocument::parse(R"( { "b" : [ 1 , "\u0041\/" ] , "a" : 1 , "a" : 2 } )");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->root().canonical(), R"({"a":2,"b":[1,"A/"]})");
  auto j = d->root().to_json();
  ASSERT_TRUE(j);
  EXPECT_EQ(render(*j), R"({"a":2,"b":[1,"A/"]})");
}

struct EncodingCase {
  std::string text;
  bool canonical;
};

class CanonicalEncodingCheck : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(CanonicalEncodingCheck, MatchesReRendering) {
  auto d = JsonDocument::parse(GetParam().text);
  ASSERT_TRUE(d) << GetParam().text;
  auto r = check_canonical_encoding(d->root(), GetParam().text);
  EXPECT_EQ(r.has_value(), GetParam().canonical) << GetParam().text;
  if (!r) {
    EXPECT_EQ(r.error(), TrainingError::program_mismatch());
  }
  // The one-pass scanner never proves a text the full check refuses, and
  // proves every canonical case here (none has an escaped key).
  EXPECT_EQ(proven_canonical_json(GetParam().text), GetParam().canonical) << GetParam().text;
  // Whatever the verdict, the sorted re-rendering agrees with it.
  auto again = d->root().canonical();
  if (again) {
    EXPECT_EQ(*again == GetParam().text, GetParam().canonical);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalEncodingCheck,
    ::testing::Values(EncodingCase{R"({"a":1,"b":[true,false,null,-5,"x"]})", true},
                      EncodingCase{R"({"b":1,"a":1})", false}, EncodingCase{R"({"a":1,"a":1})", false},
                      EncodingCase{R"({"a": 1})", false}, EncodingCase{R"({"a":1} )", false},
                      EncodingCase{" 1", false}, EncodingCase{"1.5", false}, EncodingCase{"1e3", false},
                      EncodingCase{"-0", false}, EncodingCase{R"("\/")", false},
                      EncodingCase{R"("\u0041")", false}, EncodingCase{R"("\u001F")", false},
                      EncodingCase{R"("\u001f")", true}, EncodingCase{"\"\x7f/\"", true},
                      EncodingCase{R"("\u007f")", false}, EncodingCase{"18446744073709551615", true},
                      EncodingCase{"-9223372036854775808", true}, EncodingCase{"[]", true},
                      EncodingCase{"{}", true}, EncodingCase{"[1,{}]", true}));

TEST(ProvenCanonical, AgreesWithFullCheckUnderMutation) {
  // Differential check: mutate canonical seeds byte by byte; whenever the
  // scanner proves a text canonical, the parsed check must agree.
  const std::vector<std::string> seeds = {
      R"({"a":[1,-2,{"b":"x\n\u0001"}],"bb":true,"c":null,"d":18446744073709551615})",
      R"([{"":0,"a":{}},[],"\"\\/",-9223372036854775808])", R"({"k":"Ã©"})", "0"};
  const std::string alphabet = "{}[],:\"\\ -0123456789.eEabnrtfulx\x01\x7f\xc3\xa9";
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::size_t proven = 0;
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(proven_canonical_json(seed)) << seed;
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(next() % 3);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = next() % (text.size() + 1);
        const char c = alphabet[next() % alphabet.size()];
        switch (next() % 3) {
          case 0: if (at < text.size()) text[at] = c; break;
          case 1: text.insert(at, 1, c); break;
          default: if (at < text.size()) text.erase(at, 1); break;
        }
      }
      if (!proven_canonical_json(text)) continue;
      ++proven;
      auto doc = JsonDocument::parse(text);
      ASSERT_TRUE(doc) << text;
      EXPECT_TRUE(check_canonical_encoding(doc->root(), text)) << text;
    }
  }
  EXPECT_GT(proven, 0u);
}

TEST(ProvenCanonical, DepthAndConservativeCases) {
  EXPECT_TRUE(proven_canonical_json(nested_arrays(64)));
  EXPECT_FALSE(proven_canonical_json(nested_arrays(65)));
  EXPECT_TRUE(proven_canonical_json(std::string(64, '[') + std::string(64, ']')));  // empty array at depth 63
  EXPECT_TRUE(proven_canonical_json("[]", 64));                                      // empty, so nothing deeper
  EXPECT_FALSE(proven_canonical_json("[0]", 64));
  EXPECT_FALSE(proven_canonical_json("\"\xff\""));  // not UTF-8
  // An escaped key is left to the full check, which accepts it.
  const std::string escaped_key = R"({"a\n":1})";
  EXPECT_FALSE(proven_canonical_json(escaped_key));
  auto doc = JsonDocument::parse(escaped_key);
  EXPECT_TRUE(check_canonical_encoding(doc->root(), escaped_key));
}

TEST(CanonicalEncodingCheck, DepthBound) {
  for (std::size_t levels : {64u, 65u}) {
    const std::string text = nested_arrays(levels);
    auto d = JsonDocument::parse(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(check_canonical_encoding(d->root(), text).has_value(), levels == 64);
    EXPECT_EQ(d->root().canonical().has_value(), levels == 64);
  }
}

}  // namespace
}  // namespace kova::training
