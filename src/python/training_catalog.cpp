// training_snapshot_catalog_bytes(**seal_training_snapshot's arguments): the
// exact catalog size that sealing those arguments writes, without sealing.
#include "python/registry.h"
#include "python/training_convert.h"
#include "store/seal.h"

namespace kova::py {
namespace {

// Parses and converts exactly as seal_training_snapshot does, sharing kSealingParams and
// convert_sealing_request, so the errors and their order match; only the final native step
// differs.
PyObject* training_snapshot_catalog_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"training_snapshot_catalog_bytes", kSealingParams, 0};
  PyObject* v[kSealArgCount];
  if (!parse_arguments(sig, args, nargs, kwnames, v)) return nullptr;
  // owners keeps each payload's bytes object alive while the size computation reads, and where
  // needed hashes, the borrowed buffers.
  PayloadOwners owners;
  store::SealingRequest request;
  if (!convert_sealing_request(v, &request, &owners)) return nullptr;
  // The computed size is returned even above the catalog bound, while the conversion's earlier
  // bound checks still raise.
  const auto size = store::training_snapshot_catalog_bytes(request);
  if (!size) return raise_failure(size.error());
  return PyLong_FromUnsignedLongLong(*size);
}

}  // namespace

// Registered like the sealing function, with the same keyword-only argument list in its text
// signature.
PyMethodDef fn_training_snapshot_catalog_bytes = {
    "training_snapshot_catalog_bytes", as_cfunction(guarded<training_snapshot_catalog_bytes>),
    METH_FASTCALL | METH_KEYWORDS,
    "training_snapshot_catalog_bytes(*, dataset_roots, profile, rows, label_payloads, decision_log_id=None, "
    "spec_id=None, spec=None, semantic_descriptors=None, sampler=None, stochastic_nodes=None, "
    "execution_decisions=None, decision_records=None)\n--\n\n"
    "The exact byte length of the catalog that seal_training_snapshot writes for the\n"
    "same arguments, without sealing (payloads are hashed only where an identity\n"
    "decides a check).\n\n"
    "The arguments are converted and checked exactly as seal_training_snapshot\n"
    "converts and checks them, in the same order and with the same errors, except\n"
    "that a catalog above limits()[\"catalog_bytes\"] is returned (sealing would\n"
    "refuse it). The earlier, cheaper refusals with the catalog bound's message\n"
    "(the first estimate and the metadata sums) stay ValueError: they only fire\n"
    "for requests whose catalog is above the bound as well."};

}  // namespace kova::py
