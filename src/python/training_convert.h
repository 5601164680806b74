// Conversion of Python training inputs (plain dicts, lists, str, int) into
// the typed training records. Closed records are strict dictionaries: every
// key must be a str among the record's keys, every required key must be
// present. Lists are measured against their bound before any element is
// looked at.
//
// Each conversion returns false with the Python exception set: ValueError
// with the training message for malformed content, TypeError (prefixed
// "argument '<param>': ") for an integer field of the wrong type or width.
#pragma once

#include <vector>

#include "core/ids.h"
#include "python/binding.h"
#include "training/decision.h"
#include "training/plan.h"
#include "training/sampler.h"

namespace kova::py {

// Upper bound of every training input list (the BCS2 index bound).
inline constexpr Py_ssize_t kTrainingListBound = 1000000;

// A str of exactly 64 lower-case hexadecimal digits; anything else is
// ValueError "invalid 64-digit lowercase content key".
bool convert_content_key(PyObject* obj, ContentId* out);

// A profile name: TypeError for a non-str, ValueError "unknown training
// profile" for any other string.
bool convert_training_profile(PyObject* obj, const char* param, training::TrainingProfile* out);

// One execution decision dict {"knob": ..., "value": ...}. A non-dict is
// ValueError "each execution decision must be a dictionary".
bool convert_execution_decision(PyObject* obj, const char* param, training::TrainingExecutionDecision* out);

// A list of execution decision dicts, at most 1000000.
bool convert_execution_decisions(PyObject* obj, const char* param,
                                 std::vector<training::TrainingExecutionDecision>* out);

// A sampler dict ({"kind": "sequential"|"shuffle"} or {"kind":
// "stratified", "key": ..., "strata": [...]}), converted and checked by the
// typed sampler parser ("invalid executable training sampler").
bool convert_sampler(PyObject* obj, const char* param, training::TrainingSampler* out);

// A list of stochastic node identities (content keys), at most 1000000.
bool convert_stochastic_nodes(PyObject* obj, const char* param, std::vector<ContentId>* out);

}  // namespace kova::py
