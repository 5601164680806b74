#include "training/replay.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "training/snapshot.h"

namespace kova::training {

namespace {

using K = TrainingErrorKind;

TrainingError unresolved() { return TrainingError(K::InvalidExecutionDecision); }

// The identities of a program's decisions, in program order (which is
// strictly increasing by identity once the program check has passed).
struct ResolvedProgram {
  std::vector<ContentId> ids;

  // The index of the program decision with identity `id`, if any.
  std::optional<std::size_t> find(const ContentId& id) const {
    const auto found = std::lower_bound(ids.begin(), ids.end(), id);
    if (found == ids.end() || *found != id) return std::nullopt;
    return static_cast<std::size_t>(found - ids.begin());
  }
};

// The program replay check; on success, the identities that resolve records.
TrainingResult<ResolvedProgram> resolve_records(const TrainingProgram& program, const TrainingSpec& spec,
                                                const DecisionLog& log) {
  KOVA_TRY(check_program_authority(program, spec));
  KOVA_TRY(check_decision_log(log, spec));
  const auto& decisions = program.execution_decisions;
  if (log.records.empty() != decisions.empty()) return training_fail(unresolved());

  ResolvedProgram resolved;
  resolved.ids.reserve(decisions.size());
  std::string scratch;
  for (const TrainingExecutionDecision& decision : decisions) {
    auto id = decision_content_id(decision, scratch);
    if (!id) return training_fail(unresolved());
    resolved.ids.push_back(*id);
  }

  // Memory follows the program, not the log: one flag per decision.
  std::vector<bool> activated(decisions.size(), false);
  std::size_t activated_count = 0;
  for (const DecisionRecord& record : log.records) {
    const std::optional<std::size_t> index = resolved.find(record.decision);
    if (!index || record.knob != knob_name(decisions[*index].knob())) return training_fail(unresolved());
    if (!activated[*index]) {
      activated[*index] = true;
      ++activated_count;
    }
  }
  // A decision that no record activates is refused.
  if (activated_count != decisions.size()) return training_fail(unresolved());
  return resolved;
}

// Applies the records from `next` on whose barrier is at most `barrier`,
// range-checking each decision, and returns the index of the first record
// not applied. The records were resolved by resolve_records.
TrainingResult<std::size_t> apply_through(const TrainingProgram& program, const ResolvedProgram& resolved,
                                          const DecisionLog& log, std::size_t next, std::uint64_t barrier,
                                          DecisionOverrides& overrides) {
  for (; next < log.records.size() && log.records[next].activation_barrier <= barrier; ++next) {
    const std::optional<std::size_t> index = resolved.find(log.records[next].decision);
    if (!index) return training_fail(unresolved());
    const TrainingExecutionDecision& decision = program.execution_decisions[*index];
    if (check_decision(decision)) return training_fail(unresolved());
    overrides.apply(decision);
  }
  return next;
}

}  // namespace

TrainingResult<void> check_program_replay(const TrainingProgram& program, const TrainingSpec& spec,
                                          const DecisionLog& log) {
  KOVA_TRY(resolve_records(program, spec, log));
  return {};
}

TrainingResult<ExecutionPlan> plan_at_barrier(const TrainingProgram& program, const TrainingSpec& spec,
                                              const DecisionLog& log, TrainingProfile profile,
                                              std::uint64_t barrier) {
  KOVA_ASSIGN_OR_RETURN(const ResolvedProgram resolved, resolve_records(program, spec, log));
  DecisionOverrides overrides;
  KOVA_TRY(apply_through(program, resolved, log, 0, barrier, overrides));
  return compile_plan_in_force(profile, overrides);
}

TrainingResult<void> replay_all_barriers(const TrainingProgram& program, const TrainingSpec& spec,
                                         const DecisionLog& log, TrainingProfile profile) {
  KOVA_ASSIGN_OR_RETURN(const ResolvedProgram resolved, resolve_records(program, spec, log));
  // Barriers never decrease along a checked log, so one walk applies every
  // record once; the plan at a barrier equal to the previous one is the same
  // plan and is not compiled again.
  DecisionOverrides overrides;
  KOVA_ASSIGN_OR_RETURN(std::size_t next, apply_through(program, resolved, log, 0, 0, overrides));
  KOVA_TRY(compile_plan_in_force(profile, overrides));
  std::uint64_t compiled_at = 0;
  for (const DecisionRecord& record : log.records) {
    if (record.activation_barrier == compiled_at) continue;
    KOVA_ASSIGN_OR_RETURN(next, apply_through(program, resolved, log, next, record.activation_barrier, overrides));
    KOVA_TRY(compile_plan_in_force(profile, overrides));
    compiled_at = record.activation_barrier;
  }
  return {};
}

std::size_t applied_record_count(const DecisionLog& log, std::uint64_t barrier) {
  const auto first_later = std::find_if(log.records.begin(), log.records.end(), [barrier](const DecisionRecord& r) {
    return r.activation_barrier > barrier;
  });
  return static_cast<std::size_t>(first_later - log.records.begin());
}

TrainingResult<DecisionReplayReceipt> replay_snapshot_decisions(const TrainingSnapshot& snapshot,
                                                                const TrainingSpec& spec, const DecisionLog& log,
                                                                std::span<const DecisionRecord> records) {
  return replay_against_snapshot_ids(snapshot.decision_log_id, snapshot.spec_id, spec, log, records);
}

}  // namespace kova::training
