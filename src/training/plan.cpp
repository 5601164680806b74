/*
 * Holds the registered profiles' defaults and compiles them into checked, canonically encoded
 * execution plans. compile_execution_plan copies a profile's defaults, replaces each knob that an
 * override supplies, and runs the shared field checks, returning the first failure;
 * compile_plan_in_force reduces any such failure to one TrainingError kind. plan_canonical_json
 * accepts any plan and re-runs the schema and field checks before writing the keys in byte order.
 * encode_execution_plan hashes those exact bytes, so a plan has an identity only when it passes
 * the checks.
 */
#include "training/plan.h"

#include <array>
#include <charconv>

#include "core/domains.h"
#include "core/hash.h"
#include "core/names.h"
#include "training/record_names.h"

namespace kova::training {

namespace {

// The defaults of a profile; its wire name is kProfileNames[profile].
struct ProfileEntry {
  std::string_view display_name;
  RowGrouping row_grouping;
  PrefetchPolicy prefetch;
  PayloadAccessPolicy payload_access;
  ClosurePolicy closure;
  std::uint64_t cache_budget;
};

using enum PayloadAccessPolicy;
using enum ClosurePolicy;

// The registered profiles and their defaults, indexed by TrainingProfile.
const std::array<ProfileEntry, kTrainingProfileCount> kProfiles = {{
    {"Speed", TargetBytes{67108864}, PrefetchRows{64}, RequireMmap, AllowVerifiedExternalReferences,
     1073741824},
    {"Balanced", TargetBytes{16777216}, PrefetchRows{16}, PreferMmap, AllowVerifiedExternalReferences,
     268435456},
    {"Memory", FixedRows{1}, PrefetchRows{1}, PreferMmap, AllowVerifiedExternalReferences, 33554432},
    {"Compact", TargetBytes{8388608}, PrefetchRows{4}, Materialize, Portable, 134217728},
    {"UltraCompact", TargetBytes{67108864}, PrefetchDisabled{}, Stream, Portable, 16777216},
    {"Stream", FixedRows{1}, PrefetchRows{2}, Stream, AllowVerifiedExternalReferences, 8388608},
}};

// Indexes kProfiles by the enum's value, so the table rows must stay in TrainingProfile's
// declaration order.
const ProfileEntry& entry(TrainingProfile profile) { return kProfiles[static_cast<std::size_t>(profile)]; }

// The compile checks on a plan's fields, in their fixed order.
std::optional<ExecutionPlanError> check_plan_fields(const ExecutionPlan& plan) {
  if (auto failure = check_row_grouping(plan.row_grouping)) return failure;
  if (auto failure = check_prefetch(plan.prefetch)) return failure;
  if (auto failure = check_cache_budget(plan.cache_budget)) return failure;
  // Example: Compact defaults to Materialize with a nonzero budget, so overriding only
  // cache_budget to 0 under Compact fails here, while the same override under Balanced
  // (PreferMmap) does not fail this check.
  if (plan.payload_access == PayloadAccessPolicy::Materialize && plan.cache_budget == 0) {
    return ExecutionPlanError::materialization_needs_budget();
  }
  // Compact and UltraCompact default to Portable, so only a closure override can reach this
  // failure; the error names the profile by its display name.
  if (is_portable_profile(plan.profile) && plan.closure == ClosurePolicy::AllowVerifiedExternalReferences) {
    return ExecutionPlanError::portable_profile_external(profile_display_name(plan.profile));
  }
  return std::nullopt;
}

// Writes the checked plan with its keys in byte order.
void write_plan(CanonicalWriter& w, const ExecutionPlan& plan) {
  // Keys are written in ascending byte order by hand, so a new field must go at its sorted
  // position for the bytes to stay canonical.
  w.begin_object();
  w.key("cache_budget").u64(plan.cache_budget);
  w.key("closure").string(closure_name(plan.closure));
  w.key("payload_access").string(payload_access_name(plan.payload_access));
  w.key("prefetch");
  write_prefetch(w, plan.prefetch);
  w.key("profile").string(profile_name(plan.profile));
  w.key("row_grouping");
  write_row_grouping(w, plan.row_grouping);
  w.key("schema").string(plan.schema);
  w.end_object();
}

}  // namespace

// kProfileNames is indexed the same way as kProfiles, so both follow the enum's order.
std::string_view profile_name(TrainingProfile profile) { return kProfileNames[static_cast<std::size_t>(profile)]; }
std::string_view profile_display_name(TrainingProfile profile) { return entry(profile).display_name; }

std::optional<TrainingProfile> parse_training_profile(std::string_view name) {
  return find_name<TrainingProfile>(kProfileNames, name);
}

bool is_portable_profile(TrainingProfile profile) {
  return profile == TrainingProfile::Compact || profile == TrainingProfile::UltraCompact;
}

// Nothing is checked here, and schema keeps ExecutionPlan's default.
ExecutionPlan profile_defaults(TrainingProfile profile) {
  const ProfileEntry& defaults = entry(profile);
  ExecutionPlan plan;
  plan.cache_budget = defaults.cache_budget;
  plan.closure = defaults.closure;
  plan.payload_access = defaults.payload_access;
  plan.prefetch = defaults.prefetch;
  plan.profile = profile;
  plan.row_grouping = defaults.row_grouping;
  return plan;
}

// std::get throws std::bad_variant_access when the decision's value holds an alternative other
// than the one its knob selects.
void DecisionOverrides::apply(const TrainingExecutionDecision& decision) {
  switch (decision.knob()) {
    case ExecutionKnob::RowGrouping:
      row_grouping = std::get<RowGrouping>(decision.value);
      break;
    case ExecutionKnob::PrefetchDepth:
      prefetch = std::get<PrefetchPolicy>(decision.value);
      break;
    case ExecutionKnob::PayloadAccess:
      payload_access = std::get<PayloadAccessPolicy>(decision.value);
      break;
    case ExecutionKnob::CacheBudget:
      // Only the byte count is kept, because ExecutionPlan stores the budget as a plain integer.
      cache_budget = std::get<CacheBudget>(decision.value).bytes;
      break;
    case ExecutionKnob::Closure:
      closure = std::get<ClosurePolicy>(decision.value);
      break;
  }
}

PlanResult<ExecutionPlan> compile_execution_plan(TrainingProfile profile, const DecisionOverrides& overrides) {
  // Example: Memory with only prefetch overridden to PrefetchRows{8} yields FixedRows{1},
  // PreferMmap, AllowVerifiedExternalReferences and Memory's budget, with prefetch 8, and then
  // goes through the checks.
  ExecutionPlan plan = profile_defaults(profile);
  if (overrides.row_grouping) plan.row_grouping = *overrides.row_grouping;
  if (overrides.prefetch) plan.prefetch = *overrides.prefetch;
  if (overrides.payload_access) plan.payload_access = *overrides.payload_access;
  if (overrides.cache_budget) plan.cache_budget = *overrides.cache_budget;
  if (overrides.closure) plan.closure = *overrides.closure;
  if (auto failure = check_plan_fields(plan)) return std::unexpected(std::move(*failure));
  return plan;
}

TrainingResult<ExecutionPlan> compile_plan_in_force(TrainingProfile profile, const DecisionOverrides& overrides) {
  auto plan = compile_execution_plan(profile, overrides);
  // The specific ExecutionPlanError is dropped, so callers see only InvalidExecutionDecision.
  if (!plan) return training_fail(TrainingErrorKind::InvalidExecutionDecision);
  return std::move(*plan);
}

PlanResult<std::string> plan_canonical_json(const ExecutionPlan& plan) {
  // Schema is tested first, so a plan with a foreign schema reports that error even if its fields
  // would also fail.
  if (plan.schema != kExecutionPlanSchema) return std::unexpected(ExecutionPlanError::invalid_plan_schema());
  if (auto failure = check_plan_fields(plan)) return std::unexpected(std::move(*failure));
  std::string bytes;
  bytes.reserve(320);
  CanonicalWriter w(bytes);
  write_plan(w, plan);
  // A writer failure becomes a plan serialization error that carries the writer's message text.
  if (auto written = w.finish(); !written) return std::unexpected(ExecutionPlanError::serialization(written.error().text()));
  return bytes;
}

PlanResult<EncodedPlan> encode_execution_plan(const ExecutionPlan& plan) {
  auto bytes = plan_canonical_json(plan);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The identity hashes the very bytes returned beside it, under the execution-plan domain, so the
  // two cannot disagree.
  const ContentId id = DomainHasher(domain::kExecutionPlan).update(std::string_view(*bytes)).finalize();
  return EncodedPlan{std::move(*bytes), id};
}

PlanResult<ContentId> plan_content_id(const ExecutionPlan& plan) {
  auto encoded = encode_execution_plan(plan);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  return encoded->plan_id;
}

}  // namespace kova::training
