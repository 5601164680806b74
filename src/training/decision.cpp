/*
 * Names the decision enums, builds and renders ExecutionPlanError values, range-checks decisions
 * by knob, and writes and hashes their canonical JSON. A decision goes through check_decision
 * first. Only then do decision_canonical_json and decision_content_id write it with
 * CanonicalWriter, because the writer functions check nothing themselves. The identity is a
 * DomainHasher digest of exactly the written bytes under the execution-decision domain. The
 * overload that takes `scratch` lets a caller reuse one buffer across many identities.
 */
#include "training/decision.h"

#include <array>
#include <charconv>

#include "core/domains.h"
#include "core/hash.h"
#include "core/names.h"
#include "training/record_names.h"

namespace kova::training {

namespace {


// Twenty characters always suffice: the largest uint64, 18446744073709551615, has 20 digits. So
// to_chars cannot run out of room, and its `ptr` marks the end of the digits.
void append_u64(std::uint64_t value, std::string& out) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Plain decimal digits with no sign or separators, used to build the error texts below.
std::string decimal(std::uint64_t value) {
  std::string text;
  append_u64(value, text);
  return text;
}

// Reserve once for the longest decision ({"knob":"closure","value":
// "allow-verified-external-references"} is 71 bytes).
constexpr std::size_t kDecisionBytesHint = 96;

}  // namespace

// Indexes the name table by the enum's underlying value, so the table must list names in
// enumerator declaration order. The argument must be one of the declared enumerators.
std::string_view knob_name(ExecutionKnob knob) { return kKnobNames[static_cast<std::size_t>(knob)]; }
// The reverse lookup through the same table that knob_name reads.
std::optional<ExecutionKnob> parse_knob(std::string_view name) { return find_name<ExecutionKnob>(kKnobNames, name); }

std::string_view payload_access_name(PayloadAccessPolicy policy) {
  return kPayloadAccessNames[static_cast<std::size_t>(policy)];
}
std::optional<PayloadAccessPolicy> parse_payload_access(std::string_view name) {
  return find_name<PayloadAccessPolicy>(kPayloadAccessNames, name);
}

std::string_view closure_name(ClosurePolicy policy) { return kClosureNames[static_cast<std::size_t>(policy)]; }
std::optional<ClosurePolicy> parse_closure(std::string_view name) {
  return find_name<ClosurePolicy>(kClosureNames, name);
}

// ---------------------------------------------------------------------------

ExecutionPlanError ExecutionPlanError::cache_budget_exceeds_limit(std::uint64_t bytes) {
  // Each factory fills only the field its message uses: the number for range errors, the text for
  // profile and serialization errors, and zero and empty otherwise. The defaulted operator==
  // compares all three fields, so two errors of one kind with different numbers are unequal.
  return {Kind::CacheBudgetExceedsLimit, bytes, {}};
}
ExecutionPlanError ExecutionPlanError::invalid_plan_schema() { return {Kind::InvalidPlanSchema, 0, {}}; }
ExecutionPlanError ExecutionPlanError::materialization_needs_budget() {
  return {Kind::MaterializationNeedsBudget, 0, {}};
}
ExecutionPlanError ExecutionPlanError::portable_profile_external(std::string_view display_name) {
  return {Kind::PortableProfileExternal, 0, std::string(display_name)};
}
ExecutionPlanError ExecutionPlanError::prefetch_rows_out_of_range(std::uint64_t rows) {
  return {Kind::PrefetchRowsOutOfRange, rows, {}};
}
ExecutionPlanError ExecutionPlanError::row_group_target_out_of_range(std::uint64_t bytes) {
  return {Kind::RowGroupTargetOutOfRange, bytes, {}};
}
ExecutionPlanError ExecutionPlanError::row_group_rows_out_of_range(std::uint64_t rows) {
  return {Kind::RowGroupRowsOutOfRange, rows, {}};
}
ExecutionPlanError ExecutionPlanError::serialization(std::string_view text) {
  return {Kind::Serialization, 0, std::string(text)};
}

// Builds the message from the kind and the stored field. For example,
// cache_budget_exceeds_limit(17179869185).text() is "cache budget 17179869185 exceeds the
// execution limit".
std::string ExecutionPlanError::text() const {
  switch (kind_) {
    case Kind::CacheBudgetExceedsLimit:
      return "cache budget " + decimal(number_) + " exceeds the execution limit";
    case Kind::InvalidPlanSchema:
      return "invalid execution plan schema";
    case Kind::MaterializationNeedsBudget:
      return "materialization requires a nonzero cache budget";
    case Kind::PortableProfileExternal:
      return "portable profile " + text_ + " cannot allow external references";
    case Kind::PrefetchRowsOutOfRange:
      return "prefetch row count " + decimal(number_) + " is out of range";
    case Kind::RowGroupTargetOutOfRange:
      return "row group target " + decimal(number_) + " bytes is out of range";
    case Kind::RowGroupRowsOutOfRange:
      return "row group row count " + decimal(number_) + " is out of range";
    case Kind::Serialization:
      return "serialization error: " + text_;
  }
  // Reached only when kind_ holds a value outside the declared kinds; it gives an empty string.
  return {};
}

// ---------------------------------------------------------------------------

std::optional<ExecutionPlanError> check_row_grouping(const RowGrouping& grouping) {
  // A grouping holds exactly one alternative. TargetBytes must lie in 4096 to 1 GiB inclusive,
  // otherwise FixedRows must lie in 1 to 65536. For example, TargetBytes{4095} fails with "row
  // group target 4095 bytes is out of range".
  if (const auto* target = std::get_if<TargetBytes>(&grouping)) {
    if (target->bytes < kMinGroupTargetBytes || target->bytes > kMaxGroupTargetBytes) {
      return ExecutionPlanError::row_group_target_out_of_range(target->bytes);
    }
    return std::nullopt;
  }
  const auto& fixed = std::get<FixedRows>(grouping);
  if (fixed.rows < kMinGroupRows || fixed.rows > kMaxGroupRows) {
    return ExecutionPlanError::row_group_rows_out_of_range(fixed.rows);
  }
  return std::nullopt;
}

std::optional<ExecutionPlanError> check_prefetch(const PrefetchPolicy& prefetch) {
  // PrefetchDisabled carries no value, so only the rows alternative can fail. Rows of 0 or 4097
  // are refused, while 1 and 4096 pass.
  if (const auto* rows = std::get_if<PrefetchRows>(&prefetch)) {
    if (rows->rows < kMinPrefetchRows || rows->rows > kMaxPrefetchRows) {
      return ExecutionPlanError::prefetch_rows_out_of_range(rows->rows);
    }
  }
  return std::nullopt;
}

std::optional<ExecutionPlanError> check_cache_budget(std::uint64_t bytes) {
  // Only the upper bound is checked here, so a zero budget passes this check.
  if (bytes > kMaxCacheBudget) return ExecutionPlanError::cache_budget_exceeds_limit(bytes);
  return std::nullopt;
}

std::optional<ExecutionPlanError> check_decision(const TrainingExecutionDecision& decision) {
  // std::get cannot throw here because knob() is the variant's index. Payload access and closure
  // values have no range to check.
  switch (decision.knob()) {
    case ExecutionKnob::RowGrouping:
      return check_row_grouping(std::get<RowGrouping>(decision.value));
    case ExecutionKnob::PrefetchDepth:
      return check_prefetch(std::get<PrefetchPolicy>(decision.value));
    case ExecutionKnob::CacheBudget:
      return check_cache_budget(std::get<CacheBudget>(decision.value).bytes);
    case ExecutionKnob::PayloadAccess:
    case ExecutionKnob::Closure:
      return std::nullopt;
  }
  // Reached only for a knob value outside the declared enumerators.
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Canonical writing: every key below is a literal, written in byte order.

void write_row_grouping(CanonicalWriter& w, const RowGrouping& grouping) {
  // Keys go in byte order: "bytes" before "kind" for a byte target, and "kind" before "rows" for
  // fixed rows. The kind name is index 1 of the table for target bytes and index 0 for fixed rows.
  w.begin_object();
  if (const auto* target = std::get_if<TargetBytes>(&grouping)) {
    w.key("bytes").u64(target->bytes);
    w.key("kind").string(kRowGroupingKindNames[1]);
  } else {
    w.key("kind").string(kRowGroupingKindNames[0]);
    w.key("rows").u64(std::get<FixedRows>(grouping).rows);
  }
  w.end_object();
}

void write_prefetch(CanonicalWriter& w, const PrefetchPolicy& prefetch) {
  w.begin_object();
  // Same layout for prefetch: rows gives "kind" then "rows", and disabled gives an object holding
  // only "kind".
  if (const auto* rows = std::get_if<PrefetchRows>(&prefetch)) {
    w.key("kind").string(kPrefetchKindNames[1]);
    w.key("rows").u64(rows->rows);
  } else {
    w.key("kind").string(kPrefetchKindNames[0]);
  }
  w.end_object();
}

void write_execution_decision(CanonicalWriter& w, const TrainingExecutionDecision& decision) {
  w.begin_object();
  // "knob" precedes "value" in byte order. The value's shape depends on the knob: an object for
  // row grouping, prefetch and cache budget, and a bare string for payload access and closure.
  w.key("knob").string(knob_name(decision.knob()));
  w.key("value");
  switch (decision.knob()) {
    case ExecutionKnob::RowGrouping: write_row_grouping(w, std::get<RowGrouping>(decision.value)); break;
    case ExecutionKnob::PrefetchDepth: write_prefetch(w, std::get<PrefetchPolicy>(decision.value)); break;
    case ExecutionKnob::PayloadAccess:
      w.string(payload_access_name(std::get<PayloadAccessPolicy>(decision.value)));
      break;
    case ExecutionKnob::CacheBudget:
      // The budget is wrapped in a one-key object {"bytes":N} rather than written as a bare
      // number.
      w.begin_object().key("bytes").u64(std::get<CacheBudget>(decision.value).bytes).end_object();
      break;
    case ExecutionKnob::Closure: w.string(closure_name(std::get<ClosurePolicy>(decision.value))); break;
  }
  w.end_object();
}

void append_decision_canonical_json(const TrainingExecutionDecision& decision, std::string& out) {
  CanonicalWriter w(out);
  write_execution_decision(w, decision);
}

PlanResult<std::string> decision_canonical_json(const TrainingExecutionDecision& decision) {
  // Checking first means a failing decision never reaches the writer. Reserving 96 bytes lets even
  // the 71-byte longest decision fit in one allocation.
  if (auto failure = check_decision(decision)) return std::unexpected(std::move(*failure));
  std::string bytes;
  bytes.reserve(kDecisionBytesHint);
  append_decision_canonical_json(decision, bytes);
  return bytes;
}

PlanResult<ContentId> decision_content_id(const TrainingExecutionDecision& decision, std::string& scratch) {
  if (auto failure = check_decision(decision)) return std::unexpected(std::move(*failure));
  // Cleared because the writer appends to the buffer; this way the hash covers only this
  // decision's bytes, whatever the buffer held before.
  scratch.clear();
  append_decision_canonical_json(decision, scratch);
  // The digest covers the exact canonical bytes, so equal decisions always yield equal identities.
  return DomainHasher(domain::kExecutionDecision).update(std::string_view(scratch)).finalize();
}

PlanResult<ContentId> decision_content_id(const TrainingExecutionDecision& decision) {
  // A local buffer for single calls; the reserve matches decision_canonical_json.
  std::string scratch;
  scratch.reserve(kDecisionBytesHint);
  return decision_content_id(decision, scratch);
}

}  // namespace kova::training
