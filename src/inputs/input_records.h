// Readers of the training records a caller supplies as plain values
// (dictionaries, lists, strings, integers): one reader per record, each
// holding the record's rules and messages, first failing rule first.
// Lists are measured against their bound before any item is looked at.
// Readers of the sealing inputs that carry payloads (rows, label
// associations, semantic descriptors) live with sealing in the store.
#pragma once

#include <string_view>
#include <vector>

#include "core/ids.h"
#include "training/decision.h"
#include "training/decision_log.h"
#include "inputs/input_source.h"
#include "training/plan.h"
#include "training/sampler.h"
#include "training/spec.h"

namespace kova::training {

// A profile name: "unknown training profile" for any other string.
InputResult<TrainingProfile> read_training_profile_input(std::string_view name);

// {"knob": ..., "value": ...}; a value that is not a dictionary is "each
// execution decision must be a dictionary".
InputResult<TrainingExecutionDecision> read_execution_decision_input(InputSource& source, InputRef decision);

// A list of execution decisions ("execution decision count" bound).
InputResult<std::vector<TrainingExecutionDecision>> read_execution_decisions_input(InputSource& source,
                                                                                   InputRef list);

// {"kind": "sequential"|"shuffle"} or {"kind": "stratified", "key": ...,
// "strata": [{"value": ..., "draws": ...}, ...]}, then the sampler check
// ("invalid executable training sampler"). A value that is not a
// dictionary is a conversion error.
InputResult<TrainingSampler> read_sampler_input(InputSource& source, InputRef sampler);

// A list of stochastic node identities, each a string content key.
InputResult<std::vector<ContentId>> read_stochastic_nodes_input(InputSource& source, InputRef list);

// A list of dataset roots, each a string content key, none repeated
// ("duplicate dataset root <root>" names the first repetition in list
// order).
InputResult<std::vector<ContentId>> read_dataset_roots_input(InputSource& source, InputRef list);

// A TrainingSpec dictionary (strict), then its size accounting. The spec's
// own rules (purpose, knob names) are checked when its identity is derived.
// A value that is not a dictionary is a conversion error.
InputResult<TrainingSpec> read_training_spec_input(InputSource& source, InputRef spec);

// One decision record dictionary (strict).
InputResult<DecisionRecord> read_decision_record_input(InputSource& source, InputRef record);

// A list of decision records; `count_name` names the list in the bound
// message ("decision record count", "decision replay record count").
InputResult<std::vector<DecisionRecord>> read_decision_records_input(InputSource& source, InputRef list,
                                                                     std::string_view count_name);

}  // namespace kova::training
