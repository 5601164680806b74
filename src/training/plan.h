// Execution plans and the registered training profiles. A plan is the
// complete physical recipe for delivering a snapshot's rows, compiled
// deterministically from a profile's defaults and optional decision
// overrides; hardware observations are never inputs, so the same profile and
// the same overrides always give the same canonical bytes and plan identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domains.h"
#include "core/ids.h"
#include "training/decision.h"
#include "training/error.h"

namespace kova::training {

// Registered profiles, in declaration order.
enum class TrainingProfile : std::uint8_t { Speed, Balanced, Memory, Compact, UltraCompact, Stream };

inline constexpr std::size_t kTrainingProfileCount = 6;

// "speed", "balanced", "memory", "compact", "ultra-compact", "stream".
std::string_view profile_name(TrainingProfile profile);
// "Speed", "Balanced", "Memory", "Compact", "UltraCompact", "Stream".
std::string_view profile_display_name(TrainingProfile profile);
// Exact match of a JSON/Python name; nullopt for anything else.
std::optional<TrainingProfile> parse_training_profile(std::string_view name);
// `compact` and `ultra-compact`: their closure must stay portable.
bool is_portable_profile(TrainingProfile profile);

inline constexpr std::string_view kExecutionPlanSchema = domain::kExecutionPlan;

struct ExecutionPlan {
  std::uint64_t cache_budget = 0;
  ClosurePolicy closure = ClosurePolicy::Portable;
  PayloadAccessPolicy payload_access = PayloadAccessPolicy::PreferMmap;
  PrefetchPolicy prefetch;
  TrainingProfile profile = TrainingProfile::Balanced;
  RowGrouping row_grouping;
  std::string schema{kExecutionPlanSchema};

  bool operator==(const ExecutionPlan&) const = default;
};

// The profile's defaults as an (unchecked) plan with the plan schema.
ExecutionPlan profile_defaults(TrainingProfile profile);

// One optional setting per knob; a present setting replaces the profile
// default of that knob.
struct DecisionOverrides {
  std::optional<RowGrouping> row_grouping{};
  std::optional<PrefetchPolicy> prefetch{};
  std::optional<PayloadAccessPolicy> payload_access{};
  std::optional<std::uint64_t> cache_budget{};
  std::optional<ClosurePolicy> closure{};

  // Sets the override of the decision's knob (a later decision of the same
  // knob replaces an earlier one).
  void apply(const TrainingExecutionDecision& decision);
  bool operator==(const DecisionOverrides&) const = default;
};

// Compiles the plan of `profile` with `overrides` applied. Checks, in order:
// row grouping range, prefetch range, cache budget limit, materialization
// with a zero budget, external references under a portable profile.
PlanResult<ExecutionPlan> compile_execution_plan(TrainingProfile profile, const DecisionOverrides& overrides = {});

// The plan in force at an activation barrier of a decision log: the same
// compilation, with any ExecutionPlanError reported as the TrainingError
// "invalid or unresolved training execution decision".
TrainingResult<ExecutionPlan> compile_plan_in_force(TrainingProfile profile, const DecisionOverrides& overrides);

// Checks any plan (schema first, then the compile checks on its own fields)
// and returns its training canonical JSON.
PlanResult<std::string> plan_canonical_json(const ExecutionPlan& plan);

// Checks and hashes the canonical bytes under
// "org.glenhaven.kova.training.execution-plan-v1".
PlanResult<ContentId> plan_content_id(const ExecutionPlan& plan);

// The canonical bytes together with their identity, from one encoding.
struct EncodedPlan {
  std::string canonical_json;
  ContentId plan_id;
};
PlanResult<EncodedPlan> encode_execution_plan(const ExecutionPlan& plan);

}  // namespace kova::training
