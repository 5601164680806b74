/*
 * Tests the canonical JSON encoding, content identity and range checks of a training execution
 * decision, which is built from a single execution knob value. Parameterized suites pair each
 * decision either with its expected canonical bytes and, optionally, its hex identity, or with the
 * exact error text its range check must produce. Further tests check that the knob follows the
 * held value and that names round-trip through the parse functions while near misses are rejected.
 * Others check that identities differ across knobs and kinds, that a caller-supplied scratch
 * buffer is overwritten, and the error texts of each error kind.
 */
#include <gtest/gtest.h>

#include <string>

#include "training/decision.h"

namespace kova::training {
namespace {

// Digests were computed independently with PyPI blake3 over
// "org.glenhaven.kova.training.execution-decision-v1" 0x00 <bytes>.
struct CanonicalCase {
  TrainingExecutionDecision decision;
  // Expected canonical JSON; object keys come out in sorted order, as the target-bytes case shows
  // with "bytes" ahead of "kind".
  std::string bytes;
  std::string id;  // empty: not checked
};

class DecisionCanonical : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(DecisionCanonical, BytesAndIdentity) {
  const CanonicalCase& c = GetParam();
  auto bytes = decision_canonical_json(c.decision);
  // ASSERT ends the case on an encoding failure and prints its text, so the dereference on the
  // next line only runs on a value.
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, c.bytes);
  // Only three cases carry a digest (prefetch rows 8, cache budget 1048576, closure portable); the
  // rest check bytes alone.
  if (!c.id.empty()) {
    auto id = decision_content_id(c.decision);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->hex(), c.id);
  }
}

// Covers every knob, every enum value, and both kinds of the two variant knobs, row grouping and
// prefetch. It also includes the cache budget at 0 and at its upper limit 17179869184, which is
// 2^34 bytes.
INSTANTIATE_TEST_SUITE_P(
    Knobs, DecisionCanonical,
    ::testing::Values(
        CanonicalCase{{PrefetchPolicy{PrefetchRows{8}}},
                      R"({"knob":"prefetch-depth","value":{"kind":"rows","rows":8}})",
                      "1d8f49a43ae191c28ce4b2df1bf236258698ba51f51f63adb0a63e409acfa468"},
        CanonicalCase{{CacheBudget{1048576}},
                      R"({"knob":"cache-budget","value":{"bytes":1048576}})",
                      "f5c34bd1fdd33217e3e4fef72371a0b05d0917837331241cb2e7aec035d91b19"},
        CanonicalCase{{ClosurePolicy::Portable},
                      R"({"knob":"closure","value":"portable"})",
                      "6fccc5730d9fcbf1d1b7db5338512124dd5696190cd326f4065f57702b6ae576"},
        CanonicalCase{{ClosurePolicy::AllowVerifiedExternalReferences},
                      R"({"knob":"closure","value":"allow-verified-external-references"})", ""},
        CanonicalCase{{RowGrouping{FixedRows{65536}}},
                      R"({"knob":"row-grouping","value":{"kind":"fixed-rows","rows":65536}})", ""},
        CanonicalCase{{RowGrouping{TargetBytes{4096}}},
                      R"({"knob":"row-grouping","value":{"bytes":4096,"kind":"target-bytes"}})", ""},
        CanonicalCase{{PrefetchPolicy{PrefetchDisabled{}}},
                      R"({"knob":"prefetch-depth","value":{"kind":"disabled"}})", ""},
        CanonicalCase{{PayloadAccessPolicy::PreferMmap}, R"({"knob":"payload-access","value":"prefer-mmap"})", ""},
        CanonicalCase{{PayloadAccessPolicy::RequireMmap}, R"({"knob":"payload-access","value":"require-mmap"})", ""},
        CanonicalCase{{PayloadAccessPolicy::Materialize}, R"({"knob":"payload-access","value":"materialize"})", ""},
        CanonicalCase{{PayloadAccessPolicy::Stream}, R"({"knob":"payload-access","value":"stream"})", ""},
        CanonicalCase{{CacheBudget{0}}, R"({"knob":"cache-budget","value":{"bytes":0}})", ""},
        CanonicalCase{{CacheBudget{17179869184}}, R"({"knob":"cache-budget","value":{"bytes":17179869184}})",
                      ""}));

// Each range at its boundaries: an empty message means the decision passes.
struct RangeCase {
  TrainingExecutionDecision decision;
  std::string message;
};

class DecisionRange : public ::testing::TestWithParam<RangeCase> {};

// A passing case only needs the identity to succeed. A failing case needs both the identity and
// the canonical JSON to fail with the same message, so both paths must apply the same range check.
TEST_P(DecisionRange, Boundary) {
  const RangeCase& c = GetParam();
  auto id = decision_content_id(c.decision);
  if (c.message.empty()) {
    // gtest streams the message only when the expectation fails, so error() is never called on a
    // successful result.
    EXPECT_TRUE(id) << id.error().text();
  } else {
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.message);
    EXPECT_EQ(decision_canonical_json(c.decision).error().text(), c.message);
  }
}

// Traces each bound from both sides: fixed rows accept 1 to 65536, target bytes 4096 to
// 1073741824, and prefetch rows 1 to 4096. Cache budget accepts 0 up to 17179869184. The maximal
// unsigned inputs check that messages print the full value.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, DecisionRange,
    ::testing::Values(
        RangeCase{{RowGrouping{FixedRows{0}}}, "row group row count 0 is out of range"},
        RangeCase{{RowGrouping{FixedRows{1}}}, ""},
        RangeCase{{RowGrouping{FixedRows{65536}}}, ""},
        RangeCase{{RowGrouping{FixedRows{65537}}}, "row group row count 65537 is out of range"},
        RangeCase{{RowGrouping{FixedRows{4294967295u}}}, "row group row count 4294967295 is out of range"},
        RangeCase{{RowGrouping{TargetBytes{0}}}, "row group target 0 bytes is out of range"},
        RangeCase{{RowGrouping{TargetBytes{4095}}}, "row group target 4095 bytes is out of range"},
        RangeCase{{RowGrouping{TargetBytes{4096}}}, ""},
        RangeCase{{RowGrouping{TargetBytes{1073741824}}}, ""},
        RangeCase{{RowGrouping{TargetBytes{1073741825}}}, "row group target 1073741825 bytes is out of range"},
        RangeCase{{RowGrouping{TargetBytes{18446744073709551615u}}},
                  "row group target 18446744073709551615 bytes is out of range"},
        RangeCase{{PrefetchPolicy{PrefetchRows{0}}}, "prefetch row count 0 is out of range"},
        RangeCase{{PrefetchPolicy{PrefetchRows{1}}}, ""},
        RangeCase{{PrefetchPolicy{PrefetchRows{4096}}}, ""},
        RangeCase{{PrefetchPolicy{PrefetchRows{4097}}}, "prefetch row count 4097 is out of range"},
        RangeCase{{PrefetchPolicy{PrefetchDisabled{}}}, ""},
        RangeCase{{CacheBudget{0}}, ""},
        RangeCase{{CacheBudget{17179869184}}, ""},
        RangeCase{{CacheBudget{17179869185}}, "cache budget 17179869185 exceeds the execution limit"},
        RangeCase{{CacheBudget{18446744073709551615u}}, "cache budget 18446744073709551615 exceeds the execution limit"}));

// knob() depends only on the type of the held value, so default-constructed PrefetchPolicy and
// CacheBudget still map to their knobs.
TEST(Decision, KnobFollowsValue) {
  EXPECT_EQ(TrainingExecutionDecision{RowGrouping{FixedRows{1}}}.knob(), ExecutionKnob::RowGrouping);
  EXPECT_EQ(TrainingExecutionDecision{PrefetchPolicy{}}.knob(), ExecutionKnob::PrefetchDepth);
  EXPECT_EQ(TrainingExecutionDecision{PayloadAccessPolicy::Stream}.knob(), ExecutionKnob::PayloadAccess);
  EXPECT_EQ(TrainingExecutionDecision{CacheBudget{}}.knob(), ExecutionKnob::CacheBudget);
  EXPECT_EQ(TrainingExecutionDecision{ClosurePolicy::Portable}.knob(), ExecutionKnob::Closure);
}

// Names are lowercase and hyphenated. An underscore spelling, a capitalized name, trailing
// whitespace and the empty string all fail to parse.
TEST(Decision, NamesRoundTripAndRejectNearMisses) {
  for (auto knob : {ExecutionKnob::RowGrouping, ExecutionKnob::PrefetchDepth, ExecutionKnob::PayloadAccess,
                    ExecutionKnob::CacheBudget, ExecutionKnob::Closure}) {
    EXPECT_EQ(parse_knob(knob_name(knob)), knob);
  }
  for (auto policy : {PayloadAccessPolicy::PreferMmap, PayloadAccessPolicy::RequireMmap,
                      PayloadAccessPolicy::Materialize, PayloadAccessPolicy::Stream}) {
    EXPECT_EQ(parse_payload_access(payload_access_name(policy)), policy);
  }
  EXPECT_EQ(parse_closure("portable"), ClosurePolicy::Portable);
  EXPECT_EQ(parse_closure("allow-verified-external-references"), ClosurePolicy::AllowVerifiedExternalReferences);
  EXPECT_FALSE(parse_knob("row_grouping"));
  EXPECT_FALSE(parse_knob("Closure"));
  EXPECT_FALSE(parse_payload_access("prefer-mmap "));
  EXPECT_FALSE(parse_closure(""));
}

TEST(Decision, DistinctValuesHaveDistinctIdentities) {
  // Same number under different knobs or kinds must not collide.
  const TrainingExecutionDecision decisions[] = {
      {RowGrouping{FixedRows{4096}}}, {RowGrouping{TargetBytes{4096}}}, {PrefetchPolicy{PrefetchRows{4096}}},
      {CacheBudget{4096}}, {PrefetchPolicy{PrefetchDisabled{}}}};
  // Each unordered pair is compared once, with j starting after i, and the failure output names
  // both indices. The dereferences rely on all five decisions being in range.
  for (std::size_t i = 0; i < std::size(decisions); ++i) {
    for (std::size_t j = i + 1; j < std::size(decisions); ++j) {
      EXPECT_NE(*decision_content_id(decisions[i]), *decision_content_id(decisions[j])) << i << " " << j;
    }
  }
}

// The scratch string is seeded with junk to show that the overload taking it replaces its contents
// with the canonical JSON.
TEST(Decision, ScratchBufferIsReplacedNotAppended) {
  std::string scratch = "leftover bytes";
  const TrainingExecutionDecision decision{CacheBudget{1048576}};
  auto first = decision_content_id(decision, scratch);
  auto second = decision_content_id(decision, scratch);
  ASSERT_TRUE(first && second);
  // Two calls on the same buffer must agree with each other and with the overload that takes no
  // buffer.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, *decision_content_id(decision));
  EXPECT_EQ(scratch, R"({"knob":"cache-budget","value":{"bytes":1048576}})");
}

// Each factory yields fixed text with its argument spliced in: the profile name mid-sentence, the
// serialization detail after a prefix. The cache budget case checks only the kind.
TEST(ExecutionPlanErrorText, EveryKind) {
  EXPECT_EQ(ExecutionPlanError::invalid_plan_schema().text(), "invalid execution plan schema");
  EXPECT_EQ(ExecutionPlanError::materialization_needs_budget().text(),
            "materialization requires a nonzero cache budget");
  EXPECT_EQ(ExecutionPlanError::portable_profile_external("UltraCompact").text(),
            "portable profile UltraCompact cannot allow external references");
  EXPECT_EQ(ExecutionPlanError::serialization("training program does not match its semantic authority").text(),
            "serialization error: training program does not match its semantic authority");
  EXPECT_EQ(ExecutionPlanError::cache_budget_exceeds_limit(7).kind(),
            ExecutionPlanError::Kind::CacheBudgetExceedsLimit);
}

}  // namespace
}  // namespace kova::training
