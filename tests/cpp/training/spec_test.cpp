/*
 * Tests cover the training spec and the semantic document code. On the spec side they check
 * canonical JSON and content identity, knob and purpose rules, knob lookup and reading specs back
 * from parsed JSON. On the semantic side they check the role tables, document identity and
 * descriptors. Spec tests start from sample_spec, change one field and compare either the identity
 * or the exact error text. Semantic tests wrap a definition with document() so the schema matches
 * a role's domain. Expected digests are fixed hex literals, so any change to member order,
 * escaping or domain strings breaks them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <algorithm>

#include "core/domains.h"
#include "core/hash.h"
#include "training/semantic_document.h"
#include "training/spec.h"

namespace kova::training {
namespace {

// Exact error text expected whenever a semantic document parses but is refused for its form,
// shape, role, depth or size.
constexpr std::string_view kMismatch = "training program does not match its semantic authority";

// Each ContentId field gets a distinct filled value, and the seed is the largest uint64, so the
// writer must print it as unsigned. The knobs are already sorted and unique, so this spec is its
// own normalized form.
TrainingSpec sample_spec() {
  TrainingSpec s;
  s.augmentation = ContentId::filled(1);
  s.cohort = ContentId::filled(2);
  s.feature = ContentId::filled(3);
  s.fitted_state = ContentId::filled(4);
  s.grouping = ContentId::filled(5);
  s.label = ContentId::filled(6);
  s.policy = ContentId::filled(7);
  s.preprocessing = ContentId::filled(8);
  s.sampler = ContentId::filled(9);
  s.split = ContentId::filled(10);
  s.view = ContentId::filled(11);
  s.window = ContentId::filled(12);
  s.seed = 18446744073709551615ull;
  s.authorized_purpose = "eeg research";
  s.allowed_adaptive_knobs = {"a", "b"};
  return s;
}

// Written by hand; the digest was computed with PyPI blake3 over
// "org.glenhaven.kova.training.spec-v1" 0x00 and these bytes.
const std::string kSampleCanonical =
    R"({"allowed_adaptive_knobs":["a","b"],"augmentation":")" + ContentId::filled(1).hex() +
    R"(","authorized_purpose":"eeg research","cohort":")" + ContentId::filled(2).hex() + R"(","feature":")" +
    ContentId::filled(3).hex() + R"(","fitted_state":")" + ContentId::filled(4).hex() + R"(","grouping":")" +
    ContentId::filled(5).hex() + R"(","label":")" + ContentId::filled(6).hex() + R"(","policy":")" +
    ContentId::filled(7).hex() + R"(","preprocessing":")" + ContentId::filled(8).hex() + R"(","sampler":")" +
    ContentId::filled(9).hex() + R"(","seed":18446744073709551615,"split":")" + ContentId::filled(10).hex() +
    R"(","view":")" + ContentId::filled(11).hex() + R"(","window":")" + ContentId::filled(12).hex() + R"("})";
// Hex of the identity of sample_spec. Specs that normalize to sample_spec must give it too, as the
// knob order test shows.
constexpr std::string_view kSampleSpecId = "8627858f856ae2185233a90b301817ed91844476abf00eca73758a4379f78109";

// The canonical text has keys in byte order, so allowed_adaptive_knobs comes first and the bare
// seed integer sits between sampler and split.
TEST(TrainingSpec, CanonicalBytesAndIdentity) {
  EXPECT_EQ(*spec_canonical_json(sample_spec()), kSampleCanonical);
  EXPECT_EQ(spec_content_id(sample_spec())->hex(), kSampleSpecId);
}

// Identity is taken over the normalized spec: {"b","a","b"} sorts to {"a","b"} with the duplicate
// dropped, giving the sample id, while s keeps its own list.
TEST(TrainingSpec, KnobOrderAndDuplicatesDoNotChangeIdentity) {
  TrainingSpec s = sample_spec();
  s.allowed_adaptive_knobs = {"b", "a", "b"};
  const TrainingSpec before = s;
  EXPECT_EQ(spec_content_id(s)->hex(), kSampleSpecId);
  EXPECT_EQ(s, before);  // the input is not normalized in place
  auto normalized = normalize_spec(s);
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->allowed_adaptive_knobs, (std::vector<std::string>{"a", "b"}));
}

// write_spec writes the knob list exactly as stored, so sorting and deduplication happen in
// spec_content_id and normalize_spec, not in the writer.
TEST(TrainingSpec, SpecStoredAsGivenKeepsKnobOrder) {
  TrainingSpec s = sample_spec();
  s.allowed_adaptive_knobs = {"b", "a", "b"};
  std::string out;
  CanonicalWriter w(out);
  write_spec(w, s);
  ASSERT_TRUE(w.finish());
  EXPECT_TRUE(out.starts_with(R"({"allowed_adaptive_knobs":["b","a","b"],"augmentation":)"));
}

// One row of the knob table: the name and whether it must be accepted.
struct KnobCase {
  std::string knob;
  bool valid;
};

class KnobNames : public ::testing::TestWithParam<KnobCase> {};

// Each row is checked both directly and through spec_content_id. The bad knob follows the valid
// "ok", so the error must name the failing knob itself.
TEST_P(KnobNames, Rules) {
  const auto& c = GetParam();
  EXPECT_EQ(is_valid_knob_name(c.knob), c.valid);
  TrainingSpec s = sample_spec();
  s.allowed_adaptive_knobs = {"ok", c.knob};
  auto id = spec_content_id(s);
  EXPECT_EQ(id.has_value(), c.valid);
  if (!c.valid) {
    EXPECT_EQ(id.error().text(), "invalid adaptive knob " + c.knob);
  }
}

// The rows pin the rules. A name starts with a lowercase ASCII letter, followed by lowercase
// letters, digits, '.', '_' or '-'. 128 characters pass ("a" plus 127) and 129 fail. Empty names,
// a leading digit, dash or underscore, any uppercase letter, a slash, a space and non-ASCII bytes
// all fail.
INSTANTIATE_TEST_SUITE_P(
    Table, KnobNames,
    ::testing::Values(KnobCase{"a", true}, KnobCase{"prefetch-depth", true}, KnobCase{"a.b_c-9", true},
                      KnobCase{"a" + std::string(127, 'x'), true}, KnobCase{"a" + std::string(128, 'x'), false},
                      KnobCase{"", false}, KnobCase{"9a", false}, KnobCase{"-a", false}, KnobCase{"Abc", false},
                      KnobCase{"aBc", false}, KnobCase{"a/b", false}, KnobCase{"a b", false},
                      KnobCase{"_a", false}, KnobCase{"\xc3\xa9", false}));

// Knobs are checked in list order and before the purpose. "Zed" is reported although "9x" is also
// bad and the empty purpose would fail too.
TEST(TrainingSpec, FirstBadKnobInListOrderIsReported) {
  TrainingSpec s = sample_spec();
  s.allowed_adaptive_knobs = {"ok", "Zed", "9x"};
  s.authorized_purpose = "";  // the knob failure comes first
  EXPECT_EQ(spec_content_id(s).error().text(), "invalid adaptive knob Zed");
}

struct PurposeCase {
  std::string purpose;
  bool valid;
};

class AuthorizedPurpose : public ::testing::TestWithParam<PurposeCase> {};

// Every invalid purpose yields the same fixed message, whereas knob errors carry the offending
// value.
TEST_P(AuthorizedPurpose, Rules) {
  const auto& c = GetParam();
  EXPECT_EQ(is_valid_authorized_purpose(c.purpose), c.valid);
  TrainingSpec s = sample_spec();
  s.authorized_purpose = c.purpose;
  auto id = spec_content_id(s);
  EXPECT_EQ(id.has_value(), c.valid);
  if (!c.valid) {
    EXPECT_EQ(id.error().text(), "invalid authorized purpose");
  }
}

// Length is 1 to 256 bytes, and the bytes must be valid UTF-8 without tab, DEL or the two-byte C1
// control in the middle. White_Space is refused at either end: a leading space or no-break space,
// a trailing space or ideographic space. An en space inside the text passes, as does a lone zero
// width space.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthorizedPurpose,
    ::testing::Values(PurposeCase{"x", true}, PurposeCase{"a b", true}, PurposeCase{std::string(256, 'p'), true},
                      PurposeCase{std::string(257, 'p'), false}, PurposeCase{"", false}, PurposeCase{" x", false},
                      PurposeCase{"x ", false}, PurposeCase{"a\tb", false}, PurposeCase{"a\xc2\x85" "b", false},
                      PurposeCase{"\xc2\xa0x", false}, PurposeCase{"x\xe3\x80\x80", false},
                      PurposeCase{"a\x7f", false}, PurposeCase{"\xe2\x80\x8b", true},  // zero width space is no White_Space
                      PurposeCase{"caf\xc3\xa9", true}, PurposeCase{"bad\xff", false},
                      PurposeCase{"a\xe2\x80\x82z", true}));

// KnobAllowance::of sorts and deduplicates, leaving 2 entries here. Lookup is by exact name, so
// "prefetch", a prefix of "prefetch-depth", is not allowed. One invalid knob anywhere makes the
// lookup itself fail, and an empty list allows nothing.
TEST(KnobAllowance, BinarySearchOverNormalizedKnobs) {
  TrainingSpec s = sample_spec();
  s.allowed_adaptive_knobs = {"prefetch-depth", "cache-budget", "prefetch-depth"};
  EXPECT_TRUE(*spec_allows_knob(s, "cache-budget"));
  EXPECT_TRUE(*spec_allows_knob(s, "prefetch-depth"));
  EXPECT_FALSE(*spec_allows_knob(s, "closure"));
  EXPECT_FALSE(*spec_allows_knob(s, "prefetch"));
  auto allowance = KnobAllowance::of(s);
  ASSERT_TRUE(allowance);
  EXPECT_EQ(allowance->knobs().size(), 2u);
  s.allowed_adaptive_knobs.push_back("Bad");
  EXPECT_EQ(spec_allows_knob(s, "closure").error().text(), "invalid adaptive knob Bad");
  s.allowed_adaptive_knobs.clear();
  EXPECT_FALSE(*spec_allows_knob(s, "closure"));
}

// Unsorted knobs {"z","a"} survive writing and reading unchanged. So read_spec does not normalize
// either, and equality compares the raw lists.
TEST(ReadSpec, RoundTripThroughJson) {
  TrainingSpec s = sample_spec();
  s.allowed_adaptive_knobs = {"z", "a"};
  std::string out;
  CanonicalWriter w(out);
  write_spec(w, s);
  ASSERT_TRUE(w.finish());
  auto doc = JsonDocument::parse(out);
  ASSERT_TRUE(doc);
  auto back = read_spec(doc->root());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

// The lambda turns a parse failure into a serialization error, so every case reports through one
// TrainingResult.
TEST(ReadSpec, ReaderFailures) {
  auto read = [](const std::string& text) -> TrainingResult<TrainingSpec> {
    auto doc = JsonDocument::parse(text);
    if (!doc) return training_fail(TrainingError::serialization("test input is not JSON"));
    return read_spec(doc->root());
  };
  std::string upper = kSampleCanonical;
  // The 64 replaced characters are exactly the hex form of filled(10). Uppercasing them shows
  // content keys must be lowercase.
  upper.replace(upper.find(ContentId::filled(10).hex()), 64, std::string(64, 'A'));
  auto r = read(upper);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("serialization error: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("invalid 64-digit lowercase content key"), std::string::npos);

  std::string missing = kSampleCanonical;
  // 28 is the length of the seed member with its trailing comma: 7 for the key and colon, 20
  // digits and 1 comma.
  missing.replace(missing.find(R"("seed":18446744073709551615,)"), 28, "");
  EXPECT_EQ(read(missing).error().text(), "serialization error: missing field `seed`");

  std::string repeated = kSampleCanonical;
  // Index 1 is just after the opening brace, so this adds a second seed member. The reader refuses
  // the duplicate rather than keeping either copy.
  repeated.insert(1, R"("seed":1,)");
  EXPECT_EQ(read(repeated).error().text(), "serialization error: duplicate field `seed`");

  std::string extra = kSampleCanonical;
  // Members the reader does not know are ignored, even though the canonical writer never emits
  // them.
  extra.insert(1, R"("note":[1,2],)");
  EXPECT_TRUE(read(extra));

  std::string negative = kSampleCanonical;
  // The seed is unsigned, so -1 fails. Only the error kind is checked, not its text.
  negative.replace(negative.find("18446744073709551615"), 20, "-1");
  EXPECT_EQ(read(negative).error().kind(), TrainingErrorKind::Serialization);
}

// --- roles and semantic documents ---

TEST(SemanticRoles, NamesKeysAndDomains) {
  // Role names in enum order, which is also byte order. Only fitted-state has a hyphen. sampler,
  // though a ContentId field of the spec, is not among them.
  const std::vector<std::string_view> names = {"augmentation", "cohort", "feature", "fitted-state",
                                               "grouping",     "label",  "policy",  "preprocessing",
                                               "split",        "view",   "window"};
  // A role's enum value must equal its index in kSemanticRoles. Its domain is a fixed prefix, then
  // the name, then "-v1".
  for (std::size_t i = 0; i < kSemanticRoleCount; ++i) {
    const auto role = kSemanticRoles[i];
    EXPECT_EQ(static_cast<std::size_t>(role), i);
    EXPECT_EQ(semantic_role_name(role), names[i]);
    EXPECT_EQ(semantic_role_from_name(names[i]), role);
    EXPECT_EQ(semantic_role_domain(role),
              "org.glenhaven.kova.training.semantic." + std::string(names[i]) + "-v1");
    std::string key(names[i]);
    std::replace(key.begin(), key.end(), '-', '_');
    EXPECT_EQ(semantic_role_spec_key(role), key);
  }
  // Name lookup is exact: neither the underscore spec key nor a capitalized name maps to a role.
  EXPECT_FALSE(semantic_role_from_name("fitted_state"));
  EXPECT_FALSE(semantic_role_from_name("Label"));
  const TrainingSpec s = sample_spec();
  EXPECT_EQ(spec_semantic_id(s, TrainingSemanticRole::FittedState), s.fitted_state);
  EXPECT_EQ(spec_semantic_id(s, TrainingSemanticRole::Window), s.window);
}

// Builds a document in canonical member order, "definition" before "schema", with the schema set
// to the role's domain. The definition text goes in verbatim, so callers decide whether it is
// canonical.
std::string document(TrainingSemanticRole role, std::string_view definition) {
  return R"({"definition":)" + std::string(definition) + R"(,"schema":")" + std::string(semantic_role_domain(role)) +
         "\"}";
}

// Identity is a hash over the role's domain and the exact document bytes, checked against a fixed
// hex value.
TEST(SemanticIdentity, EqualsIndependentDigest) {
  const std::string doc = document(TrainingSemanticRole::FittedState, R"({"a":[1,-2,"x"]})");
  auto id = semantic_content_id(TrainingSemanticRole::FittedState, doc);
  ASSERT_TRUE(id) << id.error().text();
  // PyPI blake3 over the domain, 0x00 and the document bytes.
  EXPECT_EQ(id->hex(), "89d75fdab863cc10ae5d538b342767589f9b41865fb12dd5584e783a557500ec");
}

// One refusal row: a name used as the test suffix, the input text, and which kind of error is
// expected.
struct RefusalCase {
  std::string name;
  std::string text;
  bool serialization;  // reader failure rather than a canonical-form failure
};

class SemanticRefusals : public ::testing::TestWithParam<RefusalCase> {};

// All rows use the Label role, so "other_role" fails only because its schema names Split.
TEST_P(SemanticRefusals, Refused) {
  auto id = semantic_content_id(TrainingSemanticRole::Label, GetParam().text);
  ASSERT_FALSE(id) << GetParam().name;
  if (GetParam().serialization) {
    EXPECT_TRUE(id.error().text().starts_with("serialization error: ")) << id.error().text();
  } else {
    EXPECT_EQ(id.error().text(), kMismatch) << GetParam().name;
  }
}

// The label domain copied into a std::string so it can be joined with + in the table.
const std::string kLabelSchema(domain::kSemanticLabel);

// Text that parses but is not the one canonical form gives kMismatch. That covers key order,
// whitespace, extra or repeated members, floats, exponents, -0, out-of-range integers, needless or
// uppercase escapes and an escaped slash. Text that cannot be parsed gives a serialization error,
// and that comes first: the trailing comma in big_integer_then_garbage wins over the range.
INSTANTIATE_TEST_SUITE_P(
    Table, SemanticRefusals,
    ::testing::Values(
        RefusalCase{"keys_reversed", R"({"schema":")" + kLabelSchema + R"(","definition":1})", false},
        RefusalCase{"space_after_colon", R"({"definition": 1,"schema":")" + kLabelSchema + "\"}", false},
        RefusalCase{"trailing_space", document(TrainingSemanticRole::Label, "1") + " ", false},
        RefusalCase{"trailing_newline", document(TrainingSemanticRole::Label, "1") + "\n", false},
        RefusalCase{"leading_space", " " + document(TrainingSemanticRole::Label, "1"), false},
        RefusalCase{"third_member", R"({"definition":1,"extra":2,"schema":")" + kLabelSchema + "\"}", false},
        RefusalCase{"other_role", document(TrainingSemanticRole::Split, "1"), false},
        RefusalCase{"schema_not_string", R"({"definition":1,"schema":5})", false},
        RefusalCase{"no_definition", R"({"definitions":1,"schema":")" + kLabelSchema + "\"}", false},
        RefusalCase{"only_schema", R"({"schema":")" + kLabelSchema + "\"}", false},
        RefusalCase{"array_root", "[1,2]", false},
        RefusalCase{"repeated_schema",
                    R"({"definition":1,"schema":")" + kLabelSchema + R"(","schema":")" + kLabelSchema + "\"}", false},
        RefusalCase{"float", document(TrainingSemanticRole::Label, "[1.5]"), false},
        RefusalCase{"exponent", document(TrainingSemanticRole::Label, R"({"a":1e3})"), false},
        RefusalCase{"minus_zero", document(TrainingSemanticRole::Label, "-0"), false},
        RefusalCase{"integer_beyond_64_bits", document(TrainingSemanticRole::Label, "18446744073709551616"), false},
        RefusalCase{"negative_beyond_64_bits", document(TrainingSemanticRole::Label, "-9223372036854775809"), false},
        RefusalCase{"unsorted_inner", document(TrainingSemanticRole::Label, R"({"b":1,"a":2})"), false},
        RefusalCase{"escaped_slash", document(TrainingSemanticRole::Label, R"("a\/b")"), false},
        RefusalCase{"upper_hex_escape", document(TrainingSemanticRole::Label, R"("\u001F")"), false},
        RefusalCase{"needless_escape", document(TrainingSemanticRole::Label, R"("\u00e9")"), false},
        RefusalCase{"truncated", document(TrainingSemanticRole::Label, "1").substr(5), true},
        RefusalCase{"bad_utf8", document(TrainingSemanticRole::Label, "\"\xff\""), true},
        RefusalCase{"big_integer_then_garbage", document(TrainingSemanticRole::Label, "[18446744073709551616,]"), true},
        RefusalCase{"empty", "", true}),
    [](const auto& info) { return info.param.name; });

TEST(SemanticIdentity, CanonicalFormAccepted) {
  for (std::string_view definition :
       {"null", "true", "[]", "{}", R"({"a":{"b":[1,-9223372036854775808,18446744073709551615]}})",
        R"("\u001f\"\\\b\f\n\r\t/)"
        "\x7f\xc3\xa9\"",
        R"({"":0,"a":1,"ab":2,"b":3})"}) {
    const std::string doc = document(TrainingSemanticRole::Label, definition);
    auto id = semantic_content_id(TrainingSemanticRole::Label, doc);
    ASSERT_TRUE(id) << doc << ": " << id.error().text();
    // For canonical input the result equals plain content_id over the same domain and bytes, so
    // the checks never alter what is hashed.
    EXPECT_EQ(*id, content_id(domain::kSemanticLabel, doc));
  }
}

TEST(SemanticIdentity, DepthSixtyFourAcceptedSixtyFiveRefused) {
  // The definition member sits at depth 1; 63 arrays inside it put the
  // innermost value at depth 64.
  const std::string deepest64 = std::string(63, '[') + "0" + std::string(63, ']');
  EXPECT_TRUE(semantic_content_id(TrainingSemanticRole::View, document(TrainingSemanticRole::View, deepest64)));
  // One more array puts the innermost value at depth 65, which is refused as a mismatch, not as a
  // parse error.
  const std::string deepest65 = "[" + deepest64 + "]";
  auto r = semantic_content_id(TrainingSemanticRole::View, document(TrainingSemanticRole::View, deepest65));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kMismatch);
}

TEST(SemanticIdentity, SizeBound) {
  const std::string head = R"({"definition":")";
  const std::string tail = R"(","schema":")" + std::string(domain::kSemanticCohort) + "\"}";
  std::string doc = head + std::string(kMaxCanonicalJsonBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(doc.size(), kMaxCanonicalJsonBytes);
  EXPECT_TRUE(semantic_content_id(TrainingSemanticRole::Cohort, doc));
  doc.insert(head.size(), "x");
  EXPECT_EQ(semantic_content_id(TrainingSemanticRole::Cohort, doc).error().text(), kMismatch);
}

// A grammar check only: whitespace, floats, exponents, surrogate pairs and over-long integers
// pass. Leading zeros, trailing commas or values, unknown escapes and a lone high surrogate fail.
TEST(SemanticWellFormed, GrammarChecker) {
  for (std::string_view ok : {"0", " [1, -2.5e+3, {\"a\" : null}] ", "\"\\ud83d\\ude00\"", "123456789012345678901234567890"})
    EXPECT_TRUE(is_well_formed_json(ok)) << ok;
  for (std::string_view bad : {"", "01", "[1,]", "{\"a\"}", "1.", "-", "\"\\ud83d\"", "\"\\x\"", "[1] 2", "tru", "{,}"})
    EXPECT_FALSE(is_well_formed_json(bad)) << bad;
}

// --- descriptors ---

TEST(SemanticDescriptor, FromDocumentKeepsIdentity) {
  // The descriptor keeps the value, so its canonical JSON returns the same bytes and its identity
  // matches semantic_content_id. A trailing space is refused the same way.
  const std::string doc = document(TrainingSemanticRole::Policy, R"({"k":[1,2]})");
  auto descriptor = descriptor_from_document(TrainingSemanticRole::Policy, doc);
  ASSERT_TRUE(descriptor);
  EXPECT_TRUE(check_descriptor(*descriptor));
  EXPECT_EQ(*descriptor_canonical_json(*descriptor), doc);
  EXPECT_EQ(*descriptor_content_id(*descriptor), *semantic_content_id(TrainingSemanticRole::Policy, doc));
  EXPECT_EQ(descriptor_from_document(TrainingSemanticRole::Policy, doc + " ").error().text(), kMismatch);
}

TEST(SemanticDescriptor, IdentityOfCanonicalFormOfParsedValue) {
  // Built from a non-canonical text, a descriptor still has the identity of
  // its canonical form.
  auto parsed = JsonDocument::parse(R"({ "schema" : "org.glenhaven.kova.training.semantic.policy-v1", "definition" : {"b":1,"a":2} })");
  ASSERT_TRUE(parsed);
  // The descriptor holds the parsed value, so the source's member order and spacing are lost.
  // Identity re-serializes it with sorted keys.
  TrainingSemanticDescriptor d{TrainingSemanticRole::Policy, *parsed->root().to_json()};
  EXPECT_TRUE(check_descriptor(d));
  const std::string canonical = document(TrainingSemanticRole::Policy, R"({"a":2,"b":1})");
  EXPECT_EQ(*descriptor_content_id(d), content_id(domain::kSemanticPolicy, canonical));
}

// check_descriptor accepts only an object with exactly two members: schema, a string equal to the
// role's domain, and definition, which may be any value including null.
TEST(SemanticDescriptor, ShapeCheck) {
  const std::string schema(domain::kSemanticSplit);
  auto check = [](Json value) {
    return check_descriptor(TrainingSemanticDescriptor{TrainingSemanticRole::Split, std::move(value)});
  };
  EXPECT_TRUE(check(Json::object({{"schema", schema}, {"definition", nullptr}})));
  EXPECT_EQ(check(Json::object({{"schema", std::string(domain::kSemanticView)}, {"definition", 1}})).error().text(),
            kMismatch);
  EXPECT_FALSE(check(Json::object({{"schema", schema}})));
  EXPECT_FALSE(check(Json::object({{"schema", schema}, {"definition", 1}, {"x", 1}})));
  EXPECT_FALSE(check(Json::object({{"schema", 5}, {"definition", 1}})));
  EXPECT_FALSE(check(Json(JsonArray{1, 2})));
  // The identity does not check the shape, only the canonical form.
  EXPECT_TRUE(descriptor_content_id(TrainingSemanticDescriptor{TrainingSemanticRole::Split, Json(JsonArray{1})}));
  // After 65 wraps the root array is at depth 0 and the 0 at depth 65, one past the limit. So
  // identity fails even though no shape check runs.
  Json deep = 0;
  for (int i = 0; i < 65; ++i) deep = Json(JsonArray{deep});
  EXPECT_EQ(descriptor_content_id(TrainingSemanticDescriptor{TrainingSemanticRole::Split, deep}).error().text(),
            kMismatch);
}

// The JSON form wraps the document as role plus value, using the hyphenated role name, and reads
// back to an equal descriptor. An underscore name is unknown and is reported verbatim.
TEST(SemanticDescriptor, JsonFormRoundTrip) {
  const std::string doc = document(TrainingSemanticRole::FittedState, R"([true])");
  auto d = descriptor_from_document(TrainingSemanticRole::FittedState, doc);
  ASSERT_TRUE(d);
  std::string out;
  CanonicalWriter w(out);
  write_descriptor(w, *d);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, R"({"role":"fitted-state","value":)" + doc + "}");
  auto parsed = JsonDocument::parse(out);
  auto back = read_descriptor(parsed->root());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *d);
  auto unknown = JsonDocument::parse(R"({"role":"fitted_state","value":1})");
  EXPECT_EQ(read_descriptor(unknown->root()).error().text(),
            "serialization error: unknown training semantic role fitted_state");
}

}  // namespace
}  // namespace kova::training
