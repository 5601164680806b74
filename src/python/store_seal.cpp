// seal_training_snapshot(): bounds the three input lists, converts the
// arguments in the order the native sealing checks them, seals, and returns
// the artifact with its identities. Payloads stay borrowed from the caller's
// bytes objects (held for the call) until the BCS2 writer copies them.
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bcs/writer.h"
#include "core/hex.h"
#include "python/registry.h"
#include "python/result_values.h"
#include "python/training_convert.h"
#include "store/seal.h"
#include "training/plan.h"

namespace kova::py {
namespace {

// The length of a list argument as the bounds read it before any element
// is converted. Anything but a list or tuple counts as empty here: its
// conversion refuses it.
std::size_t listed(PyObject* obj) {
  if (is_absent(obj)) return 0;
  Py_ssize_t size = 0;
  if (PyList_Check(obj)) {
    size = PyList_Size(obj);
  } else if (PyTuple_Check(obj)) {
    size = PyTuple_Size(obj);
  }
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

enum Arg : std::size_t {
  kDatasetRoots,
  kProfile,
  kRows,
  kLabelPayloads,
  kDecisionLogId,
  kSpecId,
  kSpec,
  kSemanticDescriptors,
  kSampler,
  kStochasticNodes,
  kExecutionDecisions,
  kDecisionRecords,
  kArgCount,
};

constexpr Param kSealParams[kArgCount] = {
    {"dataset_roots", true},      {"profile", true},         {"rows", true},
    {"label_payloads", true},     {"decision_log_id", false}, {"spec_id", false},
    {"spec", false},              {"semantic_descriptors", false}, {"sampler", false},
    {"stochastic_nodes", false},  {"execution_decisions", false}, {"decision_records", false},
};

// The artifact's bytes object, made at the exact artifact size before the
// writer fills it in place: the artifact is written once, into the object
// the caller receives.
class BytesSink final : public bcs::Bcs2ImageSink {
 public:
  BytesSink() = default;
  BytesSink(const BytesSink&) = delete;
  BytesSink& operator=(const BytesSink&) = delete;
  ~BytesSink() { Py_XDECREF(bytes_); }

  std::span<std::uint8_t> reserve(std::size_t size) override {
    Py_CLEAR(bytes_);
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes_ == nullptr) {
      // The only failure for a size this small is running out of memory.
      PyErr_Clear();
      throw std::bad_alloc();
    }
    char* data = PyBytes_AsString(bytes_);
    if (data == nullptr) throw std::bad_alloc();
    return {reinterpret_cast<std::uint8_t*>(data), size};
  }
  // The filled object (a new reference), once sealing succeeded.
  PyObject* release() { return std::exchange(bytes_, nullptr); }

 private:
  PyObject* bytes_ = nullptr;
};

// `artifact` is borrowed.
PyObject* result_dict(const store::SealedSnapshot& sealed, PyObject* artifact) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  bool ok = set_item(dict, "snapshot_id", identity_str(sealed.snapshot_id)) &&
            set_item(dict, "spec_id", identity_str(sealed.spec_id)) &&
            set_item(dict, "decision_log_id", identity_str(sealed.decision_log_id)) &&
            set_item(dict, "decision_log_replay_state", to_str(sealed.decision_log_replay_state)) &&
            set_item(dict, "artifact", Py_NewRef(artifact));
  if (ok && sealed.spec_semantic_ids) {
    const store::SpecSemanticIds& ids = *sealed.spec_semantic_ids;
    ok = set_item(dict, "preprocessing_graph_id", identity_str(ids.preprocessing_graph_id)) &&
         set_item(dict, "fitted_state_id", identity_str(ids.fitted_state_id)) &&
         set_item(dict, "view_id", identity_str(ids.view_id));
  }
  if (ok && sealed.training_program_id) {
    ok = set_item(dict, "training_program_id", identity_str(*sealed.training_program_id));
  }
  if (ok && sealed.stochastic_node_ids) {
    const auto& nodes = *sealed.stochastic_node_ids;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(nodes.size()));
    for (std::size_t i = 0; list != nullptr && i < nodes.size(); ++i) {
      PyObject* item = identity_str(nodes[i]);
      if (item == nullptr) {
        Py_CLEAR(list);
        break;
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    }
    ok = set_item(dict, "stochastic_node_ids", list);
  }
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

PyObject* seal_training_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"seal_training_snapshot", kSealParams, 0};
  PyObject* v[kArgCount];
  if (!parse_arguments(sig, args, nargs, kwnames, v)) return nullptr;

  // 1. The list bounds, before a single element is converted.
  if (auto bounded = store::check_sealing_list_bounds(listed(v[kDatasetRoots]), listed(v[kRows]),
                                                      listed(v[kLabelPayloads]));
      !bounded) {
    return raise_failure(bounded.error());
  }

  // 2. Dataset roots, profile, rows and label associations. The owners keep
  // every payload's bytes object alive until sealing has copied it.
  PayloadOwners owners;
  store::SealingRequest request;
  if (!convert_dataset_roots(v[kDatasetRoots], "dataset_roots", &request.dataset_roots)) return nullptr;
  if (!convert_training_profile(v[kProfile], "profile", &request.profile)) return nullptr;
  if (!convert_rows(v[kRows], "rows", &request.rows, &owners)) return nullptr;
  if (!convert_label_associations(v[kLabelPayloads], "label_payloads", &request.label_payloads, &owners)) {
    return nullptr;
  }

  // 3. Metadata sums, index count and the version choice, from which
  // optional arguments were given, before any of them is converted.
  store::SealingArguments given;
  given.decision_log_id = !is_absent(v[kDecisionLogId]);
  given.spec_id = !is_absent(v[kSpecId]);
  given.spec = !is_absent(v[kSpec]);
  given.semantic_descriptors = !is_absent(v[kSemanticDescriptors]);
  given.sampler = !is_absent(v[kSampler]);
  given.stochastic_nodes = !is_absent(v[kStochasticNodes]);
  given.stochastic_node_count = listed(v[kStochasticNodes]);
  given.execution_decisions = !is_absent(v[kExecutionDecisions]);
  given.decision_records = !is_absent(v[kDecisionRecords]);
  if (auto shaped = store::check_sealing_request_shape(request.rows, request.label_payloads, given); !shaped) {
    return raise_failure(shaped.error());
  }

  // 4. The remaining arguments, in declaration order.
  if (given.decision_log_id) {
    if (!convert_content_key(v[kDecisionLogId], &request.decision_log_id.emplace())) return nullptr;
  }
  if (given.spec_id) {
    if (!convert_content_key(v[kSpecId], &request.spec_id.emplace())) return nullptr;
  }
  if (given.spec) {
    if (!convert_training_spec(v[kSpec], "spec", &request.spec.emplace())) return nullptr;
  }
  if (given.semantic_descriptors) {
    if (!convert_semantic_descriptors(v[kSemanticDescriptors], "semantic_descriptors",
                                      &request.semantic_descriptors.emplace(), &owners)) {
      return nullptr;
    }
  }
  if (given.sampler) {
    if (!convert_sampler(v[kSampler], "sampler", &request.sampler.emplace())) return nullptr;
  }
  if (given.stochastic_nodes) {
    if (!convert_stochastic_nodes(v[kStochasticNodes], "stochastic_nodes", &request.stochastic_nodes.emplace())) {
      return nullptr;
    }
  }
  if (given.execution_decisions) {
    if (!convert_execution_decisions(v[kExecutionDecisions], "execution_decisions",
                                     &request.execution_decisions.emplace())) {
      return nullptr;
    }
  }
  if (given.decision_records) {
    if (!convert_decision_records(v[kDecisionRecords], "decision_records", "decision record count",
                                  &request.decision_records.emplace())) {
      return nullptr;
    }
  }

  // 5. Seal. The checks of step 3 run again on the converted request.
  BytesSink artifact;
  auto sealed = store::seal_training_snapshot(request, artifact);
  if (!sealed) return raise_failure(sealed.error());
  PyObject* bytes = artifact.release();
  if (bytes == nullptr) return raise_fault("sealing returned no artifact");
  PyObject* result = result_dict(*sealed, bytes);
  Py_DECREF(bytes);
  return result;
}

}  // namespace

PyMethodDef fn_seal_training_snapshot = {
    "seal_training_snapshot", as_cfunction(guarded<seal_training_snapshot>), METH_FASTCALL | METH_KEYWORDS,
    "seal_training_snapshot(*, dataset_roots, profile, rows, label_payloads, decision_log_id=None, spec_id=None, "
    "spec=None, semantic_descriptors=None, sampler=None, stochastic_nodes=None, execution_decisions=None, "
    "decision_records=None)\n--\n\n"
    "Seal exact primary rows and typed label associations into a validated BCS2 Training\n"
    "Window Store artifact.\n\n"
    "Snapshot-v4 additionally embeds canonical semantic descriptors, an executable sampler\n"
    "and the complete decision log; snapshot-v3 and older sealing stay readable. The module\n"
    "owns payload identities, canonical catalog identity and physical frame closure: callers\n"
    "never supply payload identities. Returns a dict with \"snapshot_id\", \"spec_id\",\n"
    "\"decision_log_id\", \"decision_log_replay_state\" and \"artifact\" (bytes), plus the spec's\n"
    "semantic identities when a spec is embedded and \"training_program_id\" and\n"
    "\"stochastic_node_ids\" for snapshot-v4. Sealing the same inputs twice gives identical bytes."};

}  // namespace kova::py
