// seal_training_decision_log(*, spec, records): the spec identity first (a
// bad spec is reported before any record is looked at), then the records,
// bounded before they are converted, sealed into a decision log.
#include "python/registry.h"
#include "python/result_values.h"
#include "python/training_convert.h"
#include "training/decision_log.h"
#include "training/spec.h"

namespace kova::py {
namespace {

// Both parameters are required, and their order fixes the slots: values[0] is the spec and
// values[1] the records.
constexpr Param kParams[] = {{"spec", true}, {"records", true}};

PyObject* seal_training_decision_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"seal_training_decision_log", kParams, 0};
  PyObject* values[2];
  // On false, parse_arguments has already set the Python exception, so returning nullptr passes it
  // to the caller unchanged.
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;

  training::TrainingSpec spec;
  if (!convert_training_spec(values[0], "spec", &spec)) return nullptr;
  // The identity is computed only so that its failure can be raised. Its value is discarded, and
  // the returned "spec_id" is the one the sealed log carries.
  const auto spec_id = training::spec_content_id(spec);
  if (!spec_id) return raise_failure(spec_id.error());

  std::vector<training::DecisionRecord> records;
  // The records converter checks the list length against its bound before it converts any element,
  // so an oversized list costs no element conversion.
  if (!convert_decision_records(values[1], "records", "decision record count", &records)) return nullptr;

  // The records are moved into the sealer because the vector is not used again.
  auto sealed = training::seal_decision_log(spec, std::move(records));
  if (!sealed) return raise_failure(sealed.error());

  PyObject* result = PyDict_New();
  if (result == nullptr) return nullptr;
  // The || chain stops at the first set_item that fails, leaving the later keys unset. The partly
  // filled dict is then released and the pending exception returned.
  if (!set_item(result, "spec_id", to_str(sealed->spec_id.hex())) ||
      !set_item(result, "decision_log_id", to_str(sealed->decision_log_id.hex())) ||
      !set_item(result, "decision_log", to_bytes(std::string_view(sealed->canonical_json)))) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

}  // namespace

PyMethodDef fn_seal_training_decision_log = {
    "seal_training_decision_log", as_cfunction(guarded<seal_training_decision_log>), METH_FASTCALL | METH_KEYWORDS,
    "seal_training_decision_log(*, spec, records)\n--\n\n"
    "Seal decision records into a decision log bound to a TrainingSpec.\n\n"
    "spec is a TrainingSpec dict and records a list of decision record dicts.\n"
    "Returns a dict with \"spec_id\" (str), \"decision_log_id\" (str) and\n"
    "\"decision_log\" (bytes, the canonical JSON from which decision_log_id is derived)."};

}  // namespace kova::py
