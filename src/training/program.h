// The training program: the executable counterpart of a TrainingSpec. It
// carries the eleven semantic descriptors, the executable sampler, the
// declared stochastic nodes and the closed execution decisions. Before any
// consumer uses an embedded program it runs the authority check: the sampler
// and every descriptor must hash to exactly the identities the spec names.
//
// This file also reads the program's parts (sampler, decisions) back from
// training JSON and writes them into larger canonical records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/domains.h"
#include "core/ids.h"
#include "training/decision.h"
#include "training/error.h"
#include "training/json.h"
#include "training/sampler.h"
#include "training/semantic_document.h"
#include "training/spec.h"

namespace kova::training {

inline constexpr std::string_view kProgramSchema = domain::kProgram;
// Bound of the declared stochastic nodes of one program.
inline constexpr std::size_t kMaxStochasticNodes = kMaxListEntries;

struct TrainingProgram {
  std::vector<TrainingSemanticDescriptor> descriptors;         // one per role, in role order
  std::vector<TrainingExecutionDecision> execution_decisions;  // strictly increasing identities
  TrainingSampler sampler;
  std::string schema{kProgramSchema};
  bool sealed = true;
  std::vector<ContentId> stochastic_nodes;  // 1 to 1000000, strictly increasing

  bool operator==(const TrainingProgram&) const = default;
};

// Sorts the descriptors by role, the nodes by bytes and the decisions by
// identity (duplicates are kept, so the check refuses them), fills in the
// schema and `sealed`, and returns the program only if it passes the
// authority check against `spec`.
TrainingResult<TrainingProgram> make_training_program(const TrainingSpec& spec,
                                                      std::vector<TrainingSemanticDescriptor> descriptors,
                                                      TrainingSampler sampler, std::vector<ContentId> stochastic_nodes,
                                                      std::vector<TrainingExecutionDecision> execution_decisions);

// In order: schema, `sealed` and exactly one descriptor per role in role
// order; every descriptor's document shape; 1 to 1000000 strictly
// increasing nodes ("training program does not match its semantic
// authority"); decision identities computable and strictly increasing
// ("invalid or unresolved training execution decision"); the sampler check.
TrainingResult<void> check_program(const TrainingProgram& program);

// The program check, then the sampler identity and every descriptor
// identity against the identities that `spec` names.
TrainingResult<void> check_program_authority(const TrainingProgram& program, const TrainingSpec& spec);

// Program check, then canonical bytes (at most 16 MiB).
TrainingResult<std::string> program_canonical_json(const TrainingProgram& program);
// Program check, canonical bytes, hash under
// "org.glenhaven.kova.training.program-v1".
TrainingResult<ContentId> program_content_id(const TrainingProgram& program);

// ---------------------------------------------------------------------------
// Parts inside larger records. The writers expect checked values
// (write_sampler and write_execution_decision: sampler.h, decision.h).

void write_program(CanonicalWriter& writer, const TrainingProgram& program);

// Readers of training JSON: unknown keys are ignored, every listed key is
// required, a repeated key is refused; failures are serialization errors.
// They read; they do not check (callers run the checks above).
TrainingResult<TrainingSampler> read_sampler(const JsonValue& value);
TrainingResult<TrainingExecutionDecision> read_execution_decision(const JsonValue& value);
TrainingResult<TrainingProgram> read_program(const JsonValue& value);

}  // namespace kova::training
