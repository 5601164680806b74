// compile_training_execution_plan(), training_sampler_content_id() and
// training_execution_decision_content_id(): convert, call one native
// operation, return its canonical text or identity.
#include <string>

#include "core/hex.h"
#include "python/registry.h"
#include "python/result_values.h"
#include "python/training_convert.h"
#include "training/decision.h"
#include "training/plan.h"
#include "training/sampler.h"

namespace kova::py {
namespace {

using namespace kova::training;

constexpr Param kProfileParams[] = {{"profile", true}};

// Control runs in a fixed order: convert the profile name, compile, encode, strictly decode the
// canonical bytes, then build the result dict. Each step's failure returns before the next step
// starts.
PyObject* compile_training_execution_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"compile_training_execution_plan", kProfileParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  TrainingProfile profile;
  // A non-str value fails here with TypeError, and an unregistered name fails with ValueError
  // "unknown training profile".
  if (!convert_training_profile(values[0], "profile", &profile)) return nullptr;

  // No decision overrides and no hardware observation: the profile alone
  // determines the plan.
  auto plan = compile_execution_plan(profile);
  if (!plan) return raise_failure(plan.error());
  auto encoded = encode_execution_plan(*plan);
  // Encoding yields both the canonical JSON and the plan_id derived from it, so the two values
  // returned below always come from the same encoding.
  if (!encoded) return raise_failure(encoded.error());

  // The canonical bytes are ASCII by construction; decoding them strictly
  // keeps the returned text exactly the bytes that plan_id was derived from.
  PyObject* text = PyUnicode_DecodeUTF8(encoded->canonical_json.data(),
                                        static_cast<Py_ssize_t>(encoded->canonical_json.size()), "strict");
  // The decoder's own exception is cleared so that the caller sees this module's ValueError
  // instead of a UnicodeDecodeError.
  if (text == nullptr) {
    PyErr_Clear();
    return raise_value_error("canonical training plan is not UTF-8");
  }
  PyObject* result = PyDict_New();
  // Until text is placed in the dict, this function holds the only reference to it, so text has to
  // be released when dict creation fails.
  if (result == nullptr) {
    Py_DECREF(text);
    return nullptr;
  }
  // "profile" is written from profile_name(profile), not from the caller's object. The returned
  // name is the registered spelling of the converted value.
  if (!set_item(result, "canonical_json", text) || !set_item(result, "plan_id", identity_str(encoded->plan_id)) ||
      !set_item(result, "profile", to_str(profile_name(profile)))) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

constexpr Param kSamplerParams[] = {{"sampler", true}};

PyObject* training_sampler_content_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"training_sampler_content_id", kSamplerParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  TrainingSampler sampler;
  // convert_sampler runs the same typed parser used by sealing, so any sampler rejected here with
  // "invalid executable training sampler" would also be rejected when sealing.
  if (!convert_sampler(values[0], "sampler", &sampler)) return nullptr;
  auto id = sampler_content_id(sampler);
  if (!id) return raise_failure(id.error());
  return identity_str(*id);
}

constexpr Param kDecisionParams[] = {{"decision", true}};

PyObject* training_execution_decision_content_id(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
  static constexpr Signature sig{"training_execution_decision_content_id", kDecisionParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  PyObject* decision_obj = values[0];
  // This explicit check turns a non-dict into a TypeError that names the argument. Without it,
  // convert_execution_decision would report a non-dict as ValueError "each execution decision must
  // be a dictionary".
  if (!PyDict_Check(decision_obj)) {
    return raise_type_error("argument 'decision': must be dict, not " + type_name(decision_obj));
  }
  TrainingExecutionDecision decision;
  if (!convert_execution_decision(decision_obj, "decision", &decision)) return nullptr;
  // One buffer per thread, kept between calls: no allocation per identity.
  thread_local std::string scratch;
  auto id = decision_content_id(decision, scratch);
  if (!id) return raise_failure(id.error());
  // identity_str also formats the plan_id above, so the decision, sampler and plan identities all
  // reach Python in one textual form.
  return identity_str(*id);
}

}  // namespace

PyMethodDef fn_compile_training_execution_plan = {
    "compile_training_execution_plan", as_cfunction(guarded<compile_training_execution_plan>),
    METH_FASTCALL | METH_KEYWORDS,
    "compile_training_execution_plan(profile)\n--\n\n"
    "Compile one registered training profile through the canonical plan compiler.\n\n"
    "Returns a dict with \"canonical_json\" (str), \"plan_id\" (str) and \"profile\" (str).\n"
    "The returned JSON is the exact canonical byte representation from which plan_id\n"
    "is derived. Hardware observations are not compiler inputs: the same profile always\n"
    "yields the same bytes and the same plan_id."};

PyMethodDef fn_training_sampler_content_id = {
    "training_sampler_content_id", as_cfunction(guarded<training_sampler_content_id>),
    METH_FASTCALL | METH_KEYWORDS,
    "training_sampler_content_id(sampler)\n--\n\n"
    "Derive the executable sampler identity with the same typed parser that\n"
    "snapshot-v4 sealing uses."};

PyMethodDef fn_training_execution_decision_content_id = {
    "training_execution_decision_content_id", as_cfunction(guarded<training_execution_decision_content_id>),
    METH_FASTCALL | METH_KEYWORDS,
    "training_execution_decision_content_id(decision)\n--\n\n"
    "Derive one closed execution-decision identity from its typed value."};

}  // namespace kova::py
