// seal_training_snapshot(): converts the arguments into a sealing request
// (convert_sealing_request, in the order the native sealing checks them),
// seals, and returns the artifact with its identities. Payloads stay borrowed from the caller's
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
  static constexpr Signature sig{"seal_training_snapshot", kSealingParams, 0};
  PyObject* v[kSealArgCount];
  if (!parse_arguments(sig, args, nargs, kwnames, v)) return nullptr;

  // The arguments as a sealing request, converted in the order sealing
  // checks them (the one conversion training_snapshot_catalog_bytes shares).
  // The owners keep every payload's bytes object alive until sealing has
  // copied it.
  PayloadOwners owners;
  store::SealingRequest request;
  if (!convert_sealing_request(v, &request, &owners)) return nullptr;

  // Seal. The shape checks of the conversion run again on the converted request.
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
