#include "training/replay.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/result.h"
#include "training/snapshot.h"

namespace kova::training {

namespace {

using K = TrainingErrorKind;

TrainingError unresolved() { return TrainingError(K::InvalidExecutionDecision); }

// The program replay check; on success, for every record of the log, the
// index of the program decision it activates.
TrainingResult<std::vector<std::size_t>> resolve_records(const TrainingProgram& program, const TrainingSpec& spec,
                                                         const DecisionLog& log) {
  KOVA_TRY(check_program_authority(program, spec));
  KOVA_TRY(check_decision_log(log, spec));
  const auto& decisions = program.execution_decisions;
  if (log.records.empty() != decisions.empty()) return training_fail(unresolved());

  // The authority check proved every identity computable and the list
  // strictly increasing by identity, so a record's decision is found by
  // binary search.
  std::vector<ContentId> ids;
  ids.reserve(decisions.size());
  std::string scratch;
  for (const TrainingExecutionDecision& decision : decisions) {
    auto id = decision_content_id(decision, scratch);
    if (!id) return training_fail(unresolved());
    ids.push_back(*id);
  }

  std::vector<std::size_t> resolved;
  resolved.reserve(log.records.size());
  std::vector<bool> activated(decisions.size(), false);
  std::size_t activated_count = 0;
  for (const DecisionRecord& record : log.records) {
    const auto found = std::lower_bound(ids.begin(), ids.end(), record.decision);
    if (found == ids.end() || *found != record.decision) return training_fail(unresolved());
    const auto index = static_cast<std::size_t>(found - ids.begin());
    if (record.knob != knob_name(decisions[index].knob())) return training_fail(unresolved());
    if (!activated[index]) {
      activated[index] = true;
      ++activated_count;
    }
    resolved.push_back(index);
  }
  // A decision that no record activates is refused.
  if (activated_count != decisions.size()) return training_fail(unresolved());
  return resolved;
}

// Applies the records from `next` on whose barrier is at most `barrier`,
// range-checking each decision, and returns the index of the first record
// not applied.
TrainingResult<std::size_t> apply_through(const TrainingProgram& program, const DecisionLog& log,
                                          const std::vector<std::size_t>& resolved, std::size_t next,
                                          std::uint64_t barrier, DecisionOverrides& overrides) {
  for (; next < log.records.size() && log.records[next].activation_barrier <= barrier; ++next) {
    const TrainingExecutionDecision& decision = program.execution_decisions[resolved[next]];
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
  KOVA_ASSIGN_OR_RETURN(const std::vector<std::size_t> resolved, resolve_records(program, spec, log));
  DecisionOverrides overrides;
  KOVA_TRY(apply_through(program, log, resolved, 0, barrier, overrides));
  return compile_plan_in_force(profile, overrides);
}

TrainingResult<void> replay_all_barriers(const TrainingProgram& program, const TrainingSpec& spec,
                                         const DecisionLog& log, TrainingProfile profile) {
  KOVA_ASSIGN_OR_RETURN(const std::vector<std::size_t> resolved, resolve_records(program, spec, log));
  // Barriers never decrease along a checked log, so one walk applies every
  // record once; the plan at a barrier equal to the previous one is the same
  // plan and is not compiled again.
  DecisionOverrides overrides;
  KOVA_ASSIGN_OR_RETURN(std::size_t next, apply_through(program, log, resolved, 0, 0, overrides));
  KOVA_TRY(compile_plan_in_force(profile, overrides));
  std::uint64_t compiled_at = 0;
  for (const DecisionRecord& record : log.records) {
    if (record.activation_barrier == compiled_at) continue;
    KOVA_ASSIGN_OR_RETURN(next, apply_through(program, log, resolved, next, record.activation_barrier, overrides));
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
