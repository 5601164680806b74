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
#include "semantic/canonical.h"
#include "semantic/canonical_parse.h"

namespace kova {
namespace {

constexpr std::string_view kNotCanonical = "document is not the exact semantic-v1 canonical debug form at $";

std::string outcome(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto result = parse_canonical_json(bytes);
  return result ? std::string("accepted") : result.error().display();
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

}  // namespace
}  // namespace kova
