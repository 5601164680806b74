// Record kinds, their wire names and the construction checks of subsystem 2.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "semantic/dataset.h"

namespace kova {
namespace {

// Checks the records model. Datasets compare as values, kinds map to hyphenated wire names such as
// coordinate-frame and back, and the make factories and check_channel_construction refuse
// malformed input with specific messages. The name tests loop over every kind index to require an
// exact round trip, then feed a wrongly cased or reordered name to require refusal. Parameterized
// source-key cases list accepted and refused namespace/value pairs. The channel test edits one
// valid basis at a time to reach each ConstructionError text.
TEST(RecordsModel, EmptyDatasetIsAValue) {
  Dataset dataset;
  dataset.dataset_id = ObjectId::filled(0x01);
  Dataset copy = dataset;
  EXPECT_EQ(copy, dataset);
  EXPECT_EQ(dataset.catalog_entity_count(), 0u);
  // Appending one execution entry to the copy makes it unequal, so equality covers that list and
  // not just the id.
  copy.observed_execution.push_back({"op", "impl", std::nullopt});
  EXPECT_NE(copy, dataset);
}

TEST(RecordsModel, SemanticKindsKeepDeclaredOrderAndNames) {
  EXPECT_EQ(semantic_kind_name(SemanticKind::Dataset), "dataset");
  EXPECT_EQ(semantic_kind_name(SemanticKind::CoordinateFrame), "coordinate-frame");
  EXPECT_EQ(semantic_kind_name(SemanticKind::DerivedArtifact), "derived-artifact");
  EXPECT_EQ(semantic_kind_title(SemanticKind::ConceptDictionary), "ConceptDictionary");
  // Assumes the kinds are numbered 0 through kSemanticKindCount − 1 with no gaps, and requires
  // every name to parse back to its own kind.
  for (int i = 0; i < kSemanticKindCount; ++i) {
    const auto kind = static_cast<SemanticKind>(i);
    EXPECT_EQ(semantic_kind_from_name(semantic_kind_name(kind)), kind);
  }
  // Name parsing is case-sensitive.
  EXPECT_FALSE(semantic_kind_from_name("Dataset"));
  // References order by kind first, whatever the identifier.
  const SemanticRef low_kind{SemanticKind::Stream, ObjectId::filled(0xff)};
  const SemanticRef high_kind{SemanticKind::Atom, ObjectId::filled(0x00)};
  // Stream sorts before Atom even though Stream's id is the larger one.
  EXPECT_LT(low_kind, high_kind);
}

TEST(RecordsModel, RelationshipKindsAndFields) {
  EXPECT_EQ(relationship_kind_name(SourceRelationshipKind::PatientSubject), "patient-subject");
  EXPECT_EQ(relationship_kind_name(SourceRelationshipKind::ChannelBasisMember), "channel-basis-member");
  // Each relationship kind names its two endpoint fields, in order.
  EXPECT_EQ(relationship_field_names(SourceRelationshipKind::ChannelBasisMember),
            std::make_pair(std::string_view("channel_id"), std::string_view("basis_id")));
  EXPECT_EQ(relationship_field_names(SourceRelationshipKind::AcquisitionRecording).second, "recording_id");
  for (int i = 0; i < kSourceRelationshipKindCount; ++i) {
    const auto kind = static_cast<SourceRelationshipKind>(i);
    EXPECT_EQ(relationship_kind_from_name(relationship_kind_name(kind)), kind);
  }
  // Reversing the words of a valid name is refused.
  EXPECT_FALSE(relationship_kind_from_name("subject-patient"));
}

TEST(RecordsModel, OtherWireNames) {
  EXPECT_EQ(presence_name(Presence::Withheld), "withheld");
  EXPECT_EQ(presence_from_name("not-applicable"), Presence::NotApplicable);
  EXPECT_EQ(atom_kind_name(AtomKind::BlobRef), "blob-ref");
  EXPECT_EQ(atom_kind_from_name("encoded-block"), AtomKind::EncodedBlock);
  EXPECT_EQ(time_axis_name(TimeAxisKind::Piecewise), "piecewise");
  EXPECT_EQ(channel_reference_from_name("differential"), ChannelReference::Differential);
  EXPECT_EQ(fidelity_kind_name(FidelityKind::Transformed), "transformed");
  EXPECT_FALSE(presence_from_name("Present"));
}

// Holds a namespace, a value and whether SourceKey::make should accept them.
class SourceKeySyntax : public ::testing::TestWithParam<std::tuple<std::string, std::string, bool>> {};

TEST_P(SourceKeySyntax, AcceptsOrRefuses) {
  const auto& [ns, value, ok] = GetParam();
  const auto key = SourceKey::make(ns, value);
  EXPECT_EQ(key.has_value(), ok);
  if (!ok) {
    // Namespace and value failures share one message, so the text cannot tell which part was
    // wrong.
    EXPECT_EQ(key.error().message, "source key namespace or value is invalid");
  }
}

// An empty value passes, but an empty namespace fails. Controls are refused (tab in the namespace;
// newline, DEL, U+0085 and NUL in the value), while é and U+00A0 are accepted. The NUL case builds
// a three-byte std::string explicitly, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceKeySyntax,
    ::testing::Values(std::tuple{"lab", "", true}, std::tuple{"", "x", false}, std::tuple{"lab", "a\nb", false},
                      std::tuple{"lab", "caf\xc3\xa9", true}, std::tuple{"la\tb", "x", false},
                      std::tuple{"lab", "x\x7f", false}, std::tuple{"lab", "x\xc2\x85", false},
                      std::tuple{"lab", "x\xc2\xa0", true}, std::tuple{"lab", std::string("a\0b", 3), false}));

TEST(RecordsModel, TimeAxes) {
  EXPECT_EQ(RegularTimeAxis::make(ExactNumber::integer(0), ExactNumber::integer(0), 5).error().message,
            "sample rate must be positive");
  EXPECT_EQ(RegularTimeAxis::make(ExactNumber::integer(0), ExactNumber::integer(-1), 5).error().message,
            "sample rate must be positive");
  const auto regular = RegularTimeAxis::make(ExactNumber::integer(0), ExactNumber::integer(256), 500);
  ASSERT_TRUE(regular);
  EXPECT_EQ(time_axis_sample_count(TimeAxis{*regular}), 500u);
  auto empty_segment = *regular;
  empty_segment.samples = 0;
  // Piecewise construction refuses any segment with zero samples.
  EXPECT_EQ(PiecewiseTimeAxis::make({*regular, empty_segment}).error().message, "time segment must contain samples");
  const auto piecewise = PiecewiseTimeAxis::make({*regular, *regular});
  ASSERT_TRUE(piecewise);
  // Two 500-sample segments sum to 1000.
  EXPECT_EQ(time_axis_sample_count(TimeAxis{*piecewise}), 1000u);
  auto huge = *regular;
  huge.samples = ~0ull;
  // This axis is built directly rather than through make. ~0 plus 500 overflows, so the count
  // comes back empty instead of wrapped.
  EXPECT_FALSE(time_axis_sample_count(TimeAxis{PiecewiseTimeAxis{{huge, *regular}}}));
  // An explicit axis reports its stated count of 7.
  EXPECT_EQ(time_axis_sample_count(TimeAxis{ExplicitTimeAxis{ContentId::filled(1), 7}}), 7u);
}

TEST(RecordsModel, Calibration) {
  EXPECT_EQ(Calibration::make(ExactNumber::integer(0), ExactNumber::integer(1), "ucum:uV").error().message,
            "calibration scale must be nonzero");
  // A negative scale with a zero second value is accepted, so the check concerns a zero scale, not
  // its sign.
  EXPECT_TRUE(Calibration::make(ExactNumber::integer(-2), ExactNumber::integer(0), "ucum:uV"));
}

TEST(RecordsModel, ChannelConstruction) {
  using Kind = ConstructionError::Kind;
  ChannelBasis basis;
  basis.reference = ChannelReference::Differential;
  basis.channels.resize(2);
  // With construction unset, no error is reported.
  EXPECT_FALSE(check_channel_construction(basis));  // no construction given
  const auto a = ObjectId::filled(0xa);
  const auto b = ObjectId::filled(0xb);
  const auto one = ExactNumber::integer(1);
  // Two rows for two channels, the first being a alone and the second a minus b. This base is
  // valid.
  basis.construction = std::vector<ConstructionRow>{{{a, one}}, {{a, one}, {b, ExactNumber::integer(-1)}}};
  EXPECT_FALSE(check_channel_construction(basis));

  // Each edit applies to a copy of the valid base, so every expectation isolates one fault and
  // checks its exact text.
  auto expect = [&](auto edit, const std::string& text) {
    ChannelBasis copy = basis;
    edit(copy);
    const auto error = check_channel_construction(copy);
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->text(), text);
  };
  expect([](ChannelBasis& c) { c.reference = ChannelReference::Unknown; }, "UnknownReference");
  // Clearing rows and channels together keeps both counts at zero, so the emptiness error is the
  // one reported.
  expect([](ChannelBasis& c) { c.construction->clear(); c.channels.clear(); }, "EmptyConstruction");
  // Three channels against two rows gives expected 3, actual 2.
  expect([](ChannelBasis& c) { c.channels.resize(3); }, "RowCountMismatch { expected: 3, actual: 2 }");
  expect([](ChannelBasis& c) { (*c.construction)[1].clear(); }, "EmptyVector");
  expect([](ChannelBasis& c) { (*c.construction)[1][1].coefficient = ExactNumber::integer(0); }, "ZeroCoefficient");
  // Both terms of the second row now name source a.
  expect([&](ChannelBasis& c) { (*c.construction)[1][1].source = a; }, "DuplicateSource");
  // text() prints expected, then actual, taken from the second and third constructor values.
  EXPECT_EQ((ConstructionError{Kind::RowCountMismatch, 1, 0}).text(), "RowCountMismatch { expected: 1, actual: 0 }");
}

}  // namespace
}  // namespace kova
