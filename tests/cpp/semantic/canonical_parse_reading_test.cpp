// How the semantic-v1 reader reads the JSON text before any record: a
// repeated member keeps its last value whatever the earlier values hold
// (signed numbers included), a sign survives into the compared value only
// where the value itself survives, and nesting beyond the format's depth is
// one refusal with one message however deep the text goes.
#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "conformance/semantic_matrix.h"
#include "semantic/canonical_writer.h"
#include "semantic/canonical_parse.h"

namespace kova {
namespace {

constexpr std::string_view kNotCanonical = "document is not the exact semantic-v1 canonical debug form at $";

std::string outcome(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto result = parse_canonical_json(bytes);
  return result ? std::string("accepted") : result.error().text();
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string& matrix_document() {
  static const std::string document = canonical_json(semantic_matrix_fixture());
  return document;
}

// ---- signed numbers and repeated members -----------------------------------

struct Spelling {
  const char* name;
  std::string_view from;  // a piece of the canonical document
  std::string to;         // the same piece written another way
  std::string_view expected;
};

void PrintTo(const Spelling& spelling, std::ostream* out) { *out << spelling.name; }

constexpr std::string_view kNotUnsigned = "expected unsigned integer at $.source_relationships[11].position";

class SignedNumberSpelling : public testing::TestWithParam<Spelling> {};

TEST_P(SignedNumberSpelling, DecidedByTheValueThatSurvives) {
  EXPECT_EQ(outcome(replaced(matrix_document(), GetParam().from, GetParam().to)), GetParam().expected);
}

const std::string kDatasetId = R"("dataset_id":"01010101010101010101010101010101")";

INSTANTIATE_TEST_SUITE_P(
    Reader, SignedNumberSpelling,
    testing::Values(
        // An overwritten earlier value never reaches the comparison.
        Spelling{"OverwrittenNegative", kDatasetId, R"("dataset_id":-5,)" + kDatasetId, "accepted"},
        Spelling{"OverwrittenPositive", kDatasetId, R"("dataset_id":5,)" + kDatasetId, "accepted"},
        Spelling{"OverwrittenNegativeZero", kDatasetId, R"("dataset_id":-0,)" + kDatasetId, "accepted"},
        Spelling{"OverwrittenNegativeFraction", kDatasetId, R"("dataset_id":[-0.0,-1e-5],)" + kDatasetId, "accepted"},
        Spelling{"OverwrittenPosition", R"("position":0)", R"("position":-0,"position":0)", "accepted"},
        Spelling{"MinusSignsInStrings", R"("semantic_version":"1")",
                 R"("semantic_version":"-0","semantic_version":"1")", "accepted"},
        // Where the signed value survives, it is compared and refused.
        Spelling{"SurvivingNegativeZero", R"("position":0)", R"("position":-0)", kNotCanonical},
        Spelling{"NegativeZeroWrittenLast", R"("position":0)", R"("position":0,"position":-0)", kNotCanonical},
        Spelling{"NegativeZeroFraction", R"("position":0)", R"("position":-0.0)", kNotUnsigned},
        Spelling{"NegativeZeroExponent", R"("position":0)", R"("position":-0e0)", kNotUnsigned},
        Spelling{"NegativeZeroInArray", R"("shape":[2,4])", R"("shape":[2,4],"shape":[-0,4],"shape":[2,4])",
                 "accepted"}),
    [](const testing::TestParamInfo<Spelling>& info) { return std::string(info.param.name); });

// ---- nesting depth -----------------------------------------------------------

// Values nest at most 64 levels, the root object at level 1 (canonical
// documents are far shallower). Deeper nesting is refused while the text is
// read, before any member is looked at, with the message of a document that
// is not canonical, however deep it goes: the reader's own depth limit is
// that bound, so no depth reaches a different refusal.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ReaderDepth, BeyondSixtyFourLevelsIsOneRefusalAtEveryDepth) {
  const std::string& canonical = matrix_document();
  for (const std::size_t levels : {65, 66, 100, 1000, 1023, 1024, 1025, 100'000}) {
    // An unknown member, a record that must be an object, the version, and
    // a text that is nothing but nesting.
    EXPECT_EQ(outcome(replaced(canonical, R"("semantic_version":"1")", R"("semantic_version":"1","x":)" + nested(levels))),
              kNotCanonical)
        << levels;
    EXPECT_EQ(outcome(replaced(canonical, R"("subjects":[)", R"("subjects":[)" + nested(levels) + ",")),
              kNotCanonical)
        << levels;
    EXPECT_EQ(outcome(replaced(canonical, R"("semantic_version":"1")", R"("semantic_version":)" + nested(levels))),
              kNotCanonical)
        << levels;
    EXPECT_EQ(outcome(nested(levels)), kNotCanonical) << levels;
    std::string objects;
    for (std::size_t i = 0; i < levels; ++i) objects += R"({"a":)";
    objects += "0" + std::string(levels, '}');
    EXPECT_EQ(outcome(objects), kNotCanonical) << levels;
  }
}

TEST(ReaderDepth, WithinTheBoundTheRecordsDecide) {
  const std::string& canonical = matrix_document();
  EXPECT_EQ(outcome(replaced(canonical, R"("subjects":[)", R"("subjects":[)" + nested(10) + ",")),
            "expected object at $.subjects[0]");
  // The root at level 1 and 62 arrays put the 0 at level 64: read, then
  // refused by the records. One array more puts it at level 65.
  const std::string at64 = R"({"x":)" + std::string(62, '[') + "0" + std::string(62, ']') + "}";
  EXPECT_EQ(outcome(at64), "missing member semantic_version at $");
  const std::string at65 = R"({"x":)" + std::string(63, '[') + "0" + std::string(63, ']') + "}";
  EXPECT_EQ(outcome(at65), kNotCanonical);
  // Empty containers count like values: 63 empty arrays inside the root.
  EXPECT_EQ(outcome(R"({"x":)" + nested(63) + "}"), "missing member semantic_version at $");
  EXPECT_EQ(outcome(R"({"x":)" + nested(64) + "}"), kNotCanonical);
}

TEST(ReaderDepth, TextThatIsNotJsonBeforeTheDepthIsInvalidJson) {
  // The reader stops at the first fault in text order.
  EXPECT_TRUE(outcome("{,[" + nested(200)).starts_with("invalid JSON: "));
  EXPECT_TRUE(outcome("[1,]" + nested(200)).starts_with("invalid JSON: "));
}

}  // namespace
}  // namespace kova
