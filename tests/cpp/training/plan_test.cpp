/*
 * Checks that each training profile compiles to one fixed execution plan with stable canonical
 * bytes and identity, and that decision overrides are range-checked in a fixed order. Profile
 * cases compile with compile_execution_plan, compare against profile_defaults, render with
 * plan_canonical_json, and re-encode with encode_execution_plan so both the bytes and plan_id are
 * pinned. Override cases feed DecisionOverrides through compile_execution_plan and compare the
 * first error text exactly. Plans edited by hand go through plan_canonical_json, plan_content_id
 * and encode_execution_plan, which all repeat the plan checks, schema first. Tests share no
 * mutable state.
 */
#include <gtest/gtest.h>

#include <string>

#include "training/json.h"
#include "training/plan.h"

namespace kova::training {
namespace {

// Only EveryProfileHasItsOwnIdentity uses this list; with six entries it compares the fifteen
// distinct pairs.
constexpr TrainingProfile kAllProfiles[] = {TrainingProfile::Speed,   TrainingProfile::Balanced,
                                            TrainingProfile::Memory,  TrainingProfile::Compact,
                                            TrainingProfile::UltraCompact, TrainingProfile::Stream};

// Canonical bytes of every profile without overrides, written by hand from
// the profile table.
struct ProfileCase {
  // The profile under test.
  TrainingProfile profile;
  // The lowercase name that profile_name returns and parse_training_profile must accept back.
  std::string name;
  // The capitalised form that profile_display_name returns.
  std::string display;
  // Expected canonical plan text, built with KOVA_PLAN_JSON so each case supplies only the fields
  // that differ.
  std::string bytes;
};

// Parameterised fixture with no state of its own; each ProfileCase drives one run of
// CompilesToCanonicalBytes.
class ProfileDefaults : public ::testing::TestWithParam<ProfileCase> {};

// Checks the names first, then that a plan with no overrides equals profile_defaults, then its
// exact bytes.
TEST_P(ProfileDefaults, CompilesToCanonicalBytes) {
  const ProfileCase& c = GetParam();
  EXPECT_EQ(profile_name(c.profile), c.name);
  EXPECT_EQ(profile_display_name(c.profile), c.display);
  // The name must round-trip: parsing what profile_name returns yields the same profile.
  EXPECT_EQ(parse_training_profile(c.name), c.profile);
  auto plan = compile_execution_plan(c.profile);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(*plan, profile_defaults(c.profile));
  // The bytes are compared as a whole, so any change in key order, spacing or number form fails
  // the case.
  auto bytes = plan_canonical_json(*plan);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, c.bytes);
  // Deterministic: compiling again gives the same bytes and identity.
  auto again = encode_execution_plan(*compile_execution_plan(c.profile));
  ASSERT_TRUE(again);
  // encode_execution_plan returns both the text and the identity; plan_id must equal what
  // plan_content_id derives separately from the same plan.
  EXPECT_EQ(again->canonical_json, c.bytes);
  EXPECT_EQ(again->plan_id, *plan_content_id(*plan));
}

// Builds the expected text by adjacent string-literal concatenation, so every argument must be a
// string literal. The top-level keys appear in byte order (cache_budget, closure, payload_access,
// prefetch, profile, row_grouping, schema), as do the nested ones ("bytes" before "kind", "kind"
// before "rows"), matching the canonical writer's sorting.
#define KOVA_PLAN_JSON(budget, closure, access, prefetch, profile, grouping)                          \
  R"({"cache_budget":)" budget R"(,"closure":")" closure R"(","payload_access":")" access            \
  R"(","prefetch":)" prefetch R"(,"profile":")" profile R"(","row_grouping":)" grouping \
  R"(,"schema":"org.glenhaven.kova.training.execution-plan-v1"})"

// One case per profile. Memory and Stream group by one fixed row and the rest by target bytes;
// UltraCompact alone disables prefetch; Compact and UltraCompact are the two with a portable
// closure; Compact alone materializes, with a nonzero budget.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileDefaults,
    ::testing::Values(
        ProfileCase{TrainingProfile::Speed, "speed", "Speed",
                    KOVA_PLAN_JSON("1073741824", "allow-verified-external-references", "require-mmap",
                                   R"({"kind":"rows","rows":64})", "speed",
                                   R"({"bytes":67108864,"kind":"target-bytes"})")},
        ProfileCase{TrainingProfile::Balanced, "balanced", "Balanced",
                    KOVA_PLAN_JSON("268435456", "allow-verified-external-references", "prefer-mmap",
                                   R"({"kind":"rows","rows":16})", "balanced",
                                   R"({"bytes":16777216,"kind":"target-bytes"})")},
        ProfileCase{TrainingProfile::Memory, "memory", "Memory",
                    KOVA_PLAN_JSON("33554432", "allow-verified-external-references", "prefer-mmap",
                                   R"({"kind":"rows","rows":1})", "memory", R"({"kind":"fixed-rows","rows":1})")},
        ProfileCase{TrainingProfile::Compact, "compact", "Compact",
                    KOVA_PLAN_JSON("134217728", "portable", "materialize", R"({"kind":"rows","rows":4})", "compact",
                                   R"({"bytes":8388608,"kind":"target-bytes"})")},
        ProfileCase{TrainingProfile::UltraCompact, "ultra-compact", "UltraCompact",
                    KOVA_PLAN_JSON("16777216", "portable", "stream", R"({"kind":"disabled"})", "ultra-compact",
                                   R"({"bytes":67108864,"kind":"target-bytes"})")},
        ProfileCase{TrainingProfile::Stream, "stream", "Stream",
                    KOVA_PLAN_JSON("8388608", "allow-verified-external-references", "stream",
                                   R"({"kind":"rows","rows":2})", "stream", R"({"kind":"fixed-rows","rows":1})")}));

TEST(Plan, BalancedBytesAndIdentityAsPublished) {
  // The published canonical bytes of the balanced plan, copied verbatim; the
  // digest was computed independently with PyPI blake3 over
  // "org.glenhaven.kova.training.execution-plan-v1" 0x00 <bytes>.
  const std::string expected =
      R"({"cache_budget":268435456,"closure":"allow-verified-external-references","payload_access":"prefer-mmap","prefetch":{"kind":"rows","rows":16},"profile":"balanced","row_grouping":{"bytes":16777216,"kind":"target-bytes"},"schema":"org.glenhaven.kova.training.execution-plan-v1"})";
  // Dereferencing the compile result relies on Balanced compiling without overrides, which
  // ProfileDefaults also checks.
  auto encoded = encode_execution_plan(*compile_execution_plan(TrainingProfile::Balanced));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->canonical_json, expected);
  // The digest covers the schema domain and the bytes, so changing either changes this value.
  EXPECT_EQ(encoded->plan_id.hex(), "a05c3f06f749ef396e4ce638ac4abdbb41088145eb001ced42ddc6ca00a90a01");
}

TEST(Plan, ProfileOrderMatchesTheJsonReaderNames) {
  // Readers map a profile name to its index in kProfileNames; that index
  // must be the TrainingProfile of the same name.
  ASSERT_EQ(std::size(kProfileNames), kTrainingProfileCount);
  for (std::size_t i = 0; i < kTrainingProfileCount; ++i) {
    // The cast relies on the TrainingProfile enumerators being numbered 0 through
    // kTrainingProfileCount - 1.
    EXPECT_EQ(profile_name(static_cast<TrainingProfile>(i)), kProfileNames[i]);
  }
}

// Parsing is exact: a capitalised name, an underscore, a dropped hyphen and the empty string are
// all refused.
TEST(Plan, ProfileNamesRejectNearMisses) {
  EXPECT_FALSE(parse_training_profile("Balanced"));
  EXPECT_FALSE(parse_training_profile("ultra_compact"));
  EXPECT_FALSE(parse_training_profile("ultracompact"));
  EXPECT_FALSE(parse_training_profile(""));
  // Compact and UltraCompact are portable and Stream is not, which is why only the first two trip
  // the external-reference rule below.
  EXPECT_TRUE(is_portable_profile(TrainingProfile::Compact));
  EXPECT_TRUE(is_portable_profile(TrainingProfile::UltraCompact));
  EXPECT_FALSE(is_portable_profile(TrainingProfile::Stream));
}

// Overrides at each range boundary and each cross-field rule. An empty
// message means the plan compiles.
struct OverrideCase {
  // Becomes the generated test name through the lambda at the end of the instantiation, so each
  // label must be unique and use only letters, digits or underscores.
  const char* label;
  TrainingProfile profile;
  // Knobs left unset keep the profile's own default.
  DecisionOverrides overrides;
  // Exact expected error text; empty means the plan must compile.
  std::string message;
};

class PlanOverrides : public ::testing::TestWithParam<OverrideCase> {};

// On success the compiled plan must also render; on failure the exact text is compared, so the
// message wording is part of what is tested.
TEST_P(PlanOverrides, CheckOrderAndMessages) {
  const OverrideCase& c = GetParam();
  auto plan = compile_execution_plan(c.profile, c.overrides);
  if (c.message.empty()) {
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_TRUE(plan_canonical_json(*plan));
  } else {
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), c.message);
  }
}

// These helpers set one knob by designated initialiser and leave every other knob
// default-constructed, so the profile's own setting is used for it.
DecisionOverrides with_grouping(RowGrouping g) { return {.row_grouping = g}; }
DecisionOverrides with_prefetch(PrefetchPolicy p) { return {.prefetch = p}; }
DecisionOverrides with_budget(std::uint64_t b) { return {.cache_budget = b}; }

// Traced from the cases, the accepted ranges are: fixed rows 1 to 65536, target bytes 4096 to
// 1073741824, prefetch rows 1 to 4096, and a cache budget up to 17179869184 (16 × 2^30). A zero
// budget passes unless the resulting payload access is materialize, as with Compact's default or
// an explicit Materialize on Stream. A zero budget on Compact passes once access is switched to
// Stream, and Speed may choose a portable closure.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, PlanOverrides,
    ::testing::Values(
        OverrideCase{"rows0", TrainingProfile::Speed, with_grouping(FixedRows{0}), "row group row count 0 is out of range"},
        OverrideCase{"rows1", TrainingProfile::Speed, with_grouping(FixedRows{1}), ""},
        OverrideCase{"rows65536", TrainingProfile::Speed, with_grouping(FixedRows{65536}), ""},
        OverrideCase{"rows65537", TrainingProfile::Speed, with_grouping(FixedRows{65537}),
                     "row group row count 65537 is out of range"},
        OverrideCase{"target4095", TrainingProfile::Memory, with_grouping(TargetBytes{4095}),
                     "row group target 4095 bytes is out of range"},
        OverrideCase{"target4096", TrainingProfile::Memory, with_grouping(TargetBytes{4096}), ""},
        OverrideCase{"target1GiB", TrainingProfile::Memory, with_grouping(TargetBytes{1073741824}), ""},
        OverrideCase{"target1GiBplus", TrainingProfile::Memory, with_grouping(TargetBytes{1073741825}),
                     "row group target 1073741825 bytes is out of range"},
        OverrideCase{"prefetch0", TrainingProfile::Balanced, with_prefetch(PrefetchRows{0}),
                     "prefetch row count 0 is out of range"},
        OverrideCase{"prefetch4096", TrainingProfile::Balanced, with_prefetch(PrefetchRows{4096}), ""},
        // Checked even where the profile's own default is disabled.
        OverrideCase{"prefetch4097", TrainingProfile::UltraCompact, with_prefetch(PrefetchRows{4097}),
                     "prefetch row count 4097 is out of range"},
        OverrideCase{"prefetchOff", TrainingProfile::Speed, with_prefetch(PrefetchDisabled{}), ""},
        OverrideCase{"budget16GiB", TrainingProfile::Speed, with_budget(17179869184), ""},
        OverrideCase{"budget16GiBplus", TrainingProfile::Speed, with_budget(17179869185),
                     "cache budget 17179869185 exceeds the execution limit"},
        OverrideCase{"speedZeroBudget", TrainingProfile::Speed, with_budget(0), ""},
        OverrideCase{"compactZeroBudget", TrainingProfile::Compact, with_budget(0),
                     "materialization requires a nonzero cache budget"},
        OverrideCase{"materializeZero", TrainingProfile::Stream,
                     DecisionOverrides{.payload_access = PayloadAccessPolicy::Materialize, .cache_budget = 0},
                     "materialization requires a nonzero cache budget"},
        OverrideCase{"compactStreamZero", TrainingProfile::Compact,
                     DecisionOverrides{.payload_access = PayloadAccessPolicy::Stream, .cache_budget = 0}, ""},
        OverrideCase{"compactExternal", TrainingProfile::Compact,
                     DecisionOverrides{.closure = ClosurePolicy::AllowVerifiedExternalReferences},
                     "portable profile Compact cannot allow external references"},
        OverrideCase{"ultraExternal", TrainingProfile::UltraCompact,
                     DecisionOverrides{.closure = ClosurePolicy::AllowVerifiedExternalReferences},
                     "portable profile UltraCompact cannot allow external references"},
        OverrideCase{"speedPortable", TrainingProfile::Speed, DecisionOverrides{.closure = ClosurePolicy::Portable},
                     ""},
        // The first failing rule decides: grouping before prefetch before
        // budget before materialization before closure.
        OverrideCase{"groupingFirst", TrainingProfile::Compact,
                     DecisionOverrides{.row_grouping = FixedRows{0}, .prefetch = PrefetchRows{0},
                                       .cache_budget = 0, .closure = ClosurePolicy::AllowVerifiedExternalReferences},
                     "row group row count 0 is out of range"},
        OverrideCase{"prefetchSecond", TrainingProfile::Compact,
                     DecisionOverrides{.prefetch = PrefetchRows{0}, .cache_budget = 17179869185,
                                       .closure = ClosurePolicy::AllowVerifiedExternalReferences},
                     "prefetch row count 0 is out of range"},
        OverrideCase{"budgetThird", TrainingProfile::Compact,
                     DecisionOverrides{.cache_budget = 17179869185,
                                       .closure = ClosurePolicy::AllowVerifiedExternalReferences},
                     "cache budget 17179869185 exceeds the execution limit"},
        OverrideCase{"materializeFourth", TrainingProfile::Compact,
                     DecisionOverrides{.cache_budget = 0, .closure = ClosurePolicy::AllowVerifiedExternalReferences},
                     "materialization requires a nonzero cache budget"}),
    [](const ::testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.label); });

// A later apply of a knob replaces the earlier value of that knob only; every other knob keeps
// Balanced's default.
TEST(Plan, OverridesReplaceOnlyTheirKnob) {
  DecisionOverrides overrides;
  // apply takes one TrainingExecutionDecision wrapping a single knob value.
  overrides.apply({PrefetchPolicy{PrefetchRows{8}}});
  overrides.apply({CacheBudget{1}});
  overrides.apply({CacheBudget{2}});  // a later decision of the same knob wins
  auto plan = compile_execution_plan(TrainingProfile::Balanced, overrides);
  ASSERT_TRUE(plan);
  // The expected plan is the defaults with just the two overridden knobs edited.
  ExecutionPlan expected = profile_defaults(TrainingProfile::Balanced);
  expected.prefetch = PrefetchRows{8};
  expected.cache_budget = 2;
  EXPECT_EQ(*plan, expected);
  // Against Balanced's published bytes, only cache_budget and the prefetch rows differ.
  EXPECT_EQ(*plan_canonical_json(*plan),
            R"({"cache_budget":2,"closure":"allow-verified-external-references","payload_access":"prefer-mmap","prefetch":{"kind":"rows","rows":8},"profile":"balanced","row_grouping":{"bytes":16777216,"kind":"target-bytes"},"schema":"org.glenhaven.kova.training.execution-plan-v1"})");
  // The identity follows the bytes, so any override gives the plan a new identity.
  EXPECT_NE(*plan_content_id(*plan), *plan_content_id(profile_defaults(TrainingProfile::Balanced)));
}

// Applies one decision per knob, five in all, then compares with an aggregate built positionally,
// which fixes the member order row_grouping, prefetch, payload_access, cache_budget, closure.
TEST(Plan, ApplyCoversEveryKnob) {
  DecisionOverrides overrides;
  overrides.apply({RowGrouping{FixedRows{3}}});
  overrides.apply({PrefetchPolicy{PrefetchDisabled{}}});
  overrides.apply({PayloadAccessPolicy::Stream});
  overrides.apply({CacheBudget{5}});
  overrides.apply({ClosurePolicy::Portable});
  EXPECT_EQ(overrides, (DecisionOverrides{RowGrouping{FixedRows{3}}, PrefetchPolicy{PrefetchDisabled{}},
                                          PayloadAccessPolicy::Stream, 5, ClosurePolicy::Portable}));
}

// compile_plan_in_force replaces the specific rule message with a single generic decision error.
TEST(Plan, PlanInForceReportsDecisionFailureAsTrainingError) {
  auto plan = compile_plan_in_force(TrainingProfile::Compact, DecisionOverrides{.cache_budget = 0});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "invalid or unresolved training execution decision");
  // Speed does not materialize, so a zero budget is accepted and carried into the plan unchanged.
  auto ok = compile_plan_in_force(TrainingProfile::Speed, DecisionOverrides{.cache_budget = 0});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cache_budget, 0u);
}

// Starts from a plan with two faults to show that the schema is checked before the row grouping.
TEST(Plan, SuppliedPlanCheckStartsWithSchema) {
  ExecutionPlan plan = profile_defaults(TrainingProfile::Compact);
  plan.row_grouping = FixedRows{0};
  // A different schema version is refused outright.
  plan.schema = "org.glenhaven.kova.training.execution-plan-v2";
  EXPECT_EQ(plan_canonical_json(plan).error().text(), "invalid execution plan schema");
  // The schema comparison covers the whole string, so a trailing NUL byte makes it differ.
  plan.schema = std::string(kExecutionPlanSchema) + '\0';
  EXPECT_EQ(plan_content_id(plan).error().text(), "invalid execution plan schema");
  plan.schema = kExecutionPlanSchema;
  // With the schema right, the row-grouping fault is the next one reported.
  EXPECT_EQ(plan_content_id(plan).error().text(), "row group row count 0 is out of range");
  plan.row_grouping = FixedRows{1};
  // A supplied plan is also held to the portable-closure rule, and the message names the plan's
  // profile.
  plan.closure = ClosurePolicy::AllowVerifiedExternalReferences;
  EXPECT_EQ(encode_execution_plan(plan).error().text(),
            "portable profile Compact cannot allow external references");
}

// Compares every distinct pair rather than each plan with its neighbour, so any two equal
// identities are caught.
TEST(Plan, EveryProfileHasItsOwnIdentity) {
  for (std::size_t i = 0; i < std::size(kAllProfiles); ++i) {
    for (std::size_t j = i + 1; j < std::size(kAllProfiles); ++j) {
      EXPECT_NE(*plan_content_id(profile_defaults(kAllProfiles[i])),
                *plan_content_id(profile_defaults(kAllProfiles[j])));
    }
  }
}

}  // namespace
}  // namespace kova::training
