// Execution decisions: one closed setting of one physical delivery knob (row
// grouping, prefetch depth, payload access, cache budget, closure policy).
// A decision never changes which rows are trained on, only how they are
// delivered. Its identity is the domain hash of its canonical JSON under
// "org.glenhaven.kova.training.execution-decision-v1".
//
// ExecutionPlanError, the failure of decision checks and plan compilation,
// lives here too because both share the same range rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids.h"
#include "training/canonical_writer.h"

namespace kova::training {

// ---------------------------------------------------------------------------
// Knobs and their value types, each in declaration order.

enum class ExecutionKnob : std::uint8_t { RowGrouping, PrefetchDepth, PayloadAccess, CacheBudget, Closure };

// "row-grouping", "prefetch-depth", "payload-access", "cache-budget", "closure".
std::string_view knob_name(ExecutionKnob knob);
std::optional<ExecutionKnob> parse_knob(std::string_view name);

// Consecutive groups of `rows` rows.
struct FixedRows {
  std::uint32_t rows = 0;
  bool operator==(const FixedRows&) const = default;
};
// Groups of consecutive rows bounded by `bytes` payload bytes.
struct TargetBytes {
  std::uint64_t bytes = 0;
  bool operator==(const TargetBytes&) const = default;
};
using RowGrouping = std::variant<FixedRows, TargetBytes>;

struct PrefetchDisabled {
  bool operator==(const PrefetchDisabled&) const = default;
};
// Up to `rows` rows are fetched ahead.
struct PrefetchRows {
  std::uint32_t rows = 0;
  bool operator==(const PrefetchRows&) const = default;
};
using PrefetchPolicy = std::variant<PrefetchDisabled, PrefetchRows>;

enum class PayloadAccessPolicy : std::uint8_t { PreferMmap, RequireMmap, Materialize, Stream };
// "prefer-mmap", "require-mmap", "materialize", "stream".
std::string_view payload_access_name(PayloadAccessPolicy policy);
std::optional<PayloadAccessPolicy> parse_payload_access(std::string_view name);

// Bytes of memory that delivery may use for cached or materialized payloads.
struct CacheBudget {
  std::uint64_t bytes = 0;
  bool operator==(const CacheBudget&) const = default;
};

enum class ClosurePolicy : std::uint8_t { Portable, AllowVerifiedExternalReferences };
// "portable", "allow-verified-external-references".
std::string_view closure_name(ClosurePolicy policy);
std::optional<ClosurePolicy> parse_closure(std::string_view name);

// The knob of a decision is the alternative its value holds; the variant
// index equals the ExecutionKnob value, so knob and value cannot disagree.
struct TrainingExecutionDecision {
  std::variant<RowGrouping, PrefetchPolicy, PayloadAccessPolicy, CacheBudget, ClosurePolicy> value;

  ExecutionKnob knob() const { return static_cast<ExecutionKnob>(value.index()); }
  bool operator==(const TrainingExecutionDecision&) const = default;
};

// ---------------------------------------------------------------------------
// Ranges, shared by decision checks and plan compilation.

inline constexpr std::uint32_t kMinGroupRows = 1;
inline constexpr std::uint32_t kMaxGroupRows = 65536;
inline constexpr std::uint64_t kMinGroupTargetBytes = 4096;
inline constexpr std::uint64_t kMaxGroupTargetBytes = 1073741824;  // 1 GiB
inline constexpr std::uint32_t kMinPrefetchRows = 1;
inline constexpr std::uint32_t kMaxPrefetchRows = 4096;
inline constexpr std::uint64_t kMaxCacheBudget = 17179869184;  // 16 GiB

// ---------------------------------------------------------------------------
// ExecutionPlanError.

class ExecutionPlanError {
 public:
  enum class Kind : std::uint8_t {
    CacheBudgetExceedsLimit,     // "cache budget " B " exceeds the execution limit"
    InvalidPlanSchema,           // "invalid execution plan schema"
    MaterializationNeedsBudget,  // "materialization requires a nonzero cache budget"
    PortableProfileExternal,     // "portable profile " P " cannot allow external references"
    PrefetchRowsOutOfRange,      // "prefetch row count " R " is out of range"
    RowGroupTargetOutOfRange,    // "row group target " B " bytes is out of range"
    RowGroupRowsOutOfRange,      // "row group row count " R " is out of range"
    Serialization,               // "serialization error: " text
  };

  static ExecutionPlanError cache_budget_exceeds_limit(std::uint64_t bytes);
  static ExecutionPlanError invalid_plan_schema();
  static ExecutionPlanError materialization_needs_budget();
  // `display_name` is the profile's display name ("Compact", "UltraCompact").
  static ExecutionPlanError portable_profile_external(std::string_view display_name);
  static ExecutionPlanError prefetch_rows_out_of_range(std::uint64_t rows);
  static ExecutionPlanError row_group_target_out_of_range(std::uint64_t bytes);
  static ExecutionPlanError row_group_rows_out_of_range(std::uint64_t rows);
  // `text` is the message of the training canonical encoder's failure.
  static ExecutionPlanError serialization(std::string_view text);

  Kind kind() const { return kind_; }
  // The failure's exact text.
  std::string text() const;
  bool operator==(const ExecutionPlanError&) const = default;

 private:
  ExecutionPlanError(Kind kind, std::uint64_t number, std::string text)
      : kind_(kind), number_(number), text_(std::move(text)) {}
  Kind kind_;
  std::uint64_t number_ = 0;
  std::string text_;
};

template <class T>
using PlanResult = std::expected<T, ExecutionPlanError>;

// ---------------------------------------------------------------------------
// Checks, canonical bytes and identity.

// Range checks shared with plan compilation; each returns the first failure.
std::optional<ExecutionPlanError> check_row_grouping(const RowGrouping& grouping);
std::optional<ExecutionPlanError> check_prefetch(const PrefetchPolicy& prefetch);
std::optional<ExecutionPlanError> check_cache_budget(std::uint64_t bytes);

// The range check of one decision by its knob.
std::optional<ExecutionPlanError> check_decision(const TrainingExecutionDecision& decision);

// Canonical JSON of the value types, written as one value.
void write_row_grouping(CanonicalWriter& writer, const RowGrouping& grouping);
void write_prefetch(CanonicalWriter& writer, const PrefetchPolicy& prefetch);
// The decision as one value, for example
// {"knob":"prefetch-depth","value":{"kind":"rows","rows":8}}. The decision
// must have passed check_decision; this function does not check.
void write_execution_decision(CanonicalWriter& writer, const TrainingExecutionDecision& decision);

// Appends the decision's canonical bytes, for example
// {"knob":"prefetch-depth","value":{"kind":"rows","rows":8}}. The decision
// must have passed check_decision; this function does not check.
void append_decision_canonical_json(const TrainingExecutionDecision& decision, std::string& out);

// Checks the decision and returns its canonical bytes.
PlanResult<std::string> decision_canonical_json(const TrainingExecutionDecision& decision);

// Checks the decision and hashes its canonical bytes under
// "org.glenhaven.kova.training.execution-decision-v1".
PlanResult<ContentId> decision_content_id(const TrainingExecutionDecision& decision);

// The same, reusing `scratch` as the byte buffer (its contents are replaced),
// for callers that derive many identities in a row.
PlanResult<ContentId> decision_content_id(const TrainingExecutionDecision& decision, std::string& scratch);

}  // namespace kova::training
