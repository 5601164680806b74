// Replay of a decision log against the program it activates decisions of:
// the plan in force at an activation barrier is a pure function of the
// program, the records with barriers up to it, and the profile, so any run
// can be verified after the fact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "training/decision_log.h"
#include "training/error.h"
#include "training/plan.h"
#include "training/program.h"
#include "training/spec.h"

namespace kova::training {

struct TrainingSnapshot;  // training/snapshot.h

// The program authority check against the spec, the log check against the
// spec, then: every record names a program decision (by identity) whose
// knob name equals the record's knob, and every program decision is
// activated by some record; else "invalid or unresolved training execution
// decision".
TrainingResult<void> check_program_replay(const TrainingProgram& program, const TrainingSpec& spec,
                                          const DecisionLog& log);

// The plan in force at `barrier`: the program replay check, then the
// profile's plan with the decisions of the leading records whose barriers
// are at most `barrier` applied in log order (a later decision of a knob
// replaces an earlier one).
TrainingResult<ExecutionPlan> plan_at_barrier(const TrainingProgram& program, const TrainingSpec& spec,
                                              const DecisionLog& log, TrainingProfile profile,
                                              std::uint64_t barrier);

// The program replay check, then the plan at barrier 0 and at the barrier of
// every record compiles; the first failure is the result.
TrainingResult<void> replay_all_barriers(const TrainingProgram& program, const TrainingSpec& spec,
                                         const DecisionLog& log, TrainingProfile profile);

// The number of leading records, in log order, whose activation barrier is
// at most `barrier`: the records the plan at that barrier has applied.
std::size_t applied_record_count(const DecisionLog& log, std::uint64_t barrier);

// Snapshot replay: the replay receipt of `records` against `log` under
// `spec`, whose log and spec identities must equal the snapshot's
// `decision_log_id` and `spec_id` ("decision replay identity mismatch").
TrainingResult<DecisionReplayReceipt> replay_snapshot_decisions(const TrainingSnapshot& snapshot,
                                                                const TrainingSpec& spec, const DecisionLog& log,
                                                                std::span<const DecisionRecord> records);

}  // namespace kova::training
