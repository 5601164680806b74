// Conversion of Python training inputs (plain dicts, lists, str, int, bytes)
// into the typed training records. Each record has one native reader (in
// src/training and src/store) that holds its rules and messages; the
// functions here only expose Python objects to those readers through a
// value source and map the reader's failure to the Python exception:
// ValueError with the record's message for malformed content, TypeError
// (prefixed "argument '<param>': ") for a value of the wrong Python type or
// width, and the interpreter's own exception (MemoryError, ...) unchanged.
//
// Each conversion returns false with the Python exception set. Lists are
// measured against their bound before any element is looked at. Payloads
// are spans into the caller's `bytes` objects; `PayloadOwners` holds a
// reference to each of them until the sealing that reads them is done.
#pragma once

#include <string_view>
#include <vector>

#include "core/ids.h"
#include "python/binding.h"
#include "store/seal.h"
#include "training/decision.h"
#include "training/continual.h"
#include "training/decision_log.h"
#include "training/plan.h"
#include "training/sampler.h"
#include "training/spec.h"

namespace kova::py {

// Strong references to the `bytes` objects whose buffers converted records
// borrow. Released (all of them) when the holder goes.
class PayloadOwners {
 public:
  PayloadOwners() = default;
  PayloadOwners(const PayloadOwners&) = delete;
  PayloadOwners& operator=(const PayloadOwners&) = delete;
  ~PayloadOwners();
  // Takes a new reference to `object`.
  void hold(PyObject* object);

 private:
  std::vector<PyObject*> objects_;
};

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

// A list of dataset roots (content keys), at most 1000000, none repeated.
bool convert_dataset_roots(PyObject* obj, const char* param, std::vector<ContentId>* out);

// A list of row dicts (lenient: unlisted keys are ignored), at most
// 1000000. Payloads are borrowed from the rows' `bytes`, held by `owners`.
bool convert_rows(PyObject* obj, const char* param, std::vector<store::SealingRow>* out, PayloadOwners* owners);

// A list of label association dicts (lenient), at most 1000000; payloads
// as for rows.
bool convert_label_associations(PyObject* obj, const char* param, std::vector<store::SealingLabel>* out,
                                PayloadOwners* owners);

// A TrainingSpec dict (strict), with its size accounting.
bool convert_training_spec(PyObject* obj, const char* param, training::TrainingSpec* out);

// A list of semantic descriptor dicts (strict): exactly eleven, each and
// their sum within the catalog bound. Documents are borrowed from the
// descriptors' `bytes`, held by `owners`.
bool convert_semantic_descriptors(PyObject* obj, const char* param,
                                  std::vector<store::SealingSemanticDescriptor>* out, PayloadOwners* owners);

// A list of decision record dicts (strict), at most 1000000; `count_name`
// names the list in the bound message ("training acceptance <count_name>
// exceeds the KOVA BCS2 index resource bound"), for example "decision record
// count" or "decision replay record count".
bool convert_decision_records(PyObject* obj, const char* param, std::string_view count_name,
                              std::vector<training::DecisionRecord>* out);

// A list of micro-snapshot event dicts (strict), at most 4096.
bool convert_subscription_events(PyObject* obj, const char* param, std::vector<training::SubscriptionEvent>* out);

// The keyword parameters of seal_training_snapshot, in order.
enum SealingArg : std::size_t {
  kSealDatasetRoots,
  kSealProfile,
  kSealRows,
  kSealLabelPayloads,
  kSealDecisionLogId,
  kSealSpecId,
  kSealSpec,
  kSealSemanticDescriptors,
  kSealSampler,
  kSealStochasticNodes,
  kSealExecutionDecisions,
  kSealDecisionRecords,
  kSealArgCount,
};
extern const Param kSealingParams[kSealArgCount];

// The values of those parameters (as parse_arguments left them, nullptr for
// an absent optional one) as a sealing request, converted in the order
// sealing checks them (store/seal.h): the list bounds before any element is
// converted; dataset roots, profile, rows and label associations; the
// metadata sums, index count and version choice (from which optional
// arguments were given) before any of the optional arguments is converted;
// then the optional arguments in declaration order. Payloads stay borrowed
// from the caller's bytes, held by `owners`. False with the exception set.
bool convert_sealing_request(PyObject* const* values, store::SealingRequest* request, PayloadOwners* owners);

// A list of logical ids (content keys, at most 1000000) as their row ids
// digest (store/row_ids_digest.h).
bool convert_row_ids_digest(PyObject* obj, const char* param, std::string* out);

// A plain value (dicts with str keys, lists, str, int, bool, None) as
// training canonical JSON (inputs/input_json.h).
bool convert_training_canonical_json(PyObject* obj, const char* param, std::string* out);

}  // namespace kova::py
