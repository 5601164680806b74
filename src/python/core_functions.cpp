// version(), implementation_revision(), payload_content_id(),
// domain_hash(), limits() and name_tables().
#include <string>

#include "core/element.h"
#include "core/hash.h"
#include "core/hash_domain.h"
#include "kova_revision.h"
#include "python/registry.h"
#include "store/published.h"

namespace kova::py {
namespace {

// Any argument at all is refused: the empty parameter table makes parse_arguments raise TypeError
// for a positional or keyword value, and out can be nullptr because nothing is ever stored.
PyObject* version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"version", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  return to_str(KOVA_VERSION);
}

PyObject* implementation_revision(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"implementation_revision", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  // sizeof of a string literal counts its terminating zero, so 41 means exactly 40 characters; a
  // revision of any other length stops the build instead of reaching Python.
  static_assert(sizeof(KOVA_REVISION) == 41, "the embedded revision has 40 hexadecimal digits");
  return to_str(KOVA_REVISION);
}

// Both parameters are required and, with positional set to 2, positional-or-keyword, so
// payload_content_id(e, p) and payload_content_id(element=e, payload=p) are equivalent.
constexpr Param kPayloadParams[] = {{"element", true}, {"payload", true}};

PyObject* payload_content_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"payload_content_id", kPayloadParams, 2};
  // Left uninitialised on purpose: after a successful parse_arguments every slot holds a value,
  // since neither parameter is optional.
  PyObject* values[2];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view element_text;
  std::span<const std::uint8_t> payload;
  // Conversions run in parameter order, so when both arguments have the wrong type the TypeError
  // names element.
  if (!convert_str(values[0], "element", &element_text)) return nullptr;
  if (!convert_bytes(values[1], "payload", &payload)) return nullptr;
  const auto element = parse_fixed_width_element(element_text);
  // A refused element text reaches Python through the failure mapping, with the exception chosen
  // by the error's failure kind.
  if (!element) return raise_failure(element.error());
  return to_str(kova::payload_content_id(*element, payload).hex());
}

constexpr Param kDomainHashParams[] = {{"domain", true}, {"data", true}};

PyObject* domain_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"domain_hash", kDomainHashParams, 2};
  PyObject* values[2];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view domain;
  std::span<const std::uint8_t> data;
  if (!convert_str(values[0], "domain", &domain)) return nullptr;
  if (!convert_bytes(values[1], "data", &data)) return nullptr;
  // Domain rules are enforced only by checked_domain_hash; this function does no checking of its
  // own beyond the str and bytes conversions.
  const auto id = checked_domain_hash(domain, data);
  if (!id) return raise_failure(id.error());
  return to_str(id->hex());
}

PyObject* limits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"limits", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  // A new dict on every call, so a caller that mutates the result cannot affect what later calls
  // return.
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const store::PublishedLimit& limit : store::published_limits()) {
    PyObject* value = PyLong_FromUnsignedLongLong(limit.value);
    // limit.name is a string_view, which need not be zero-terminated, so it is copied into a
    // std::string for the C API. PyDict_SetItemString does not steal value, so the Py_XDECREF
    // below releases it on success and failure alike.
    const bool stored = value != nullptr && PyDict_SetItemString(dict, std::string(limit.name).c_str(), value) == 0;
    Py_XDECREF(value);
    // On failure the partly filled dict is dropped and the exception already set is returned to
    // the caller.
    if (!stored) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// A tuple of str from a name table.
PyObject* names_tuple(std::span<const std::string_view> names) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // PyTuple_SetItem steals the name, also when it fails.
    PyObject* name = to_str(names[i]);
    // A nullptr from to_str leaves its exception set. Releasing the tuple also releases every name
    // already placed in it, and the empty slots are skipped.
    if (name == nullptr || PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), name) != 0) {
      Py_DECREF(tuple);
      return nullptr;
    }
  }
  return tuple;
}

PyObject* name_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"name_tables", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const store::PublishedNameTable& table : store::published_name_tables()) {
    // A failed names_tuple leaves value nullptr and stored false, so its exception propagates
    // through the same cleanup path as a failed insertion.
    PyObject* value = names_tuple(table.names);
    const bool stored = value != nullptr && PyDict_SetItemString(dict, std::string(table.name).c_str(), value) == 0;
    Py_XDECREF(value);
    if (!stored) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

}  // namespace

// Every function here is registered through guarded, so a C++ exception becomes MemoryError or
// InternalFault. The "--" line ends the text signature that inspect reads.
PyMethodDef fn_domain_hash = {
    "domain_hash", as_cfunction(guarded<domain_hash>), METH_FASTCALL | METH_KEYWORDS,
    "domain_hash(domain, data)\n--\n\n"
    "BLAKE3 of the domain's ASCII bytes, one zero byte, then data, as 64 lower-case\n"
    "hexadecimal digits: the construction of every identity of the module, under\n"
    "a domain of the caller's (1 to 256 printable ASCII characters). data is bytes."};

// The dict's keys come from store::published_limits(), not from this docstring, so the list in the
// text matches them only as long as both are edited together.
PyMethodDef fn_limits = {
    "limits", as_cfunction(guarded<limits>), METH_FASTCALL | METH_KEYWORDS,
    "limits()\n--\n\n"
    "The module's bounds as a new dict of int, read from the constants its checks\n"
    "use: catalog_bytes, index_entries, frame_bytes, generations,\n"
    "snapshot_dataset_roots, snapshot_rows, snapshot_label_payloads,\n"
    "snapshot_stochastic_nodes, snapshot_shape_entries, list_entries,\n"
    "canonical_json_bytes, canonical_json_depth, batch_rows,\n"
    "batch_materialized_bytes, continual_events, continual_rows,\n"
    "hash_domain_bytes, row_ids."};

PyMethodDef fn_name_tables = {
    "name_tables", as_cfunction(guarded<name_tables>), METH_FASTCALL | METH_KEYWORDS,
    "name_tables()\n--\n\n"
    "The module's name tables as a new dict of tuples of str, each in its native\n"
    "order: profiles, semantic_roles (training spec order), semantic_role_spec_keys,\n"
    "sampler_kinds, stratum_keys, element_types, byte_orders, label_presences,\n"
    "execution_knobs."};

PyMethodDef fn_version = {"version", as_cfunction(guarded<version>), METH_FASTCALL | METH_KEYWORDS,
                          "version()\n--\n\nReturn the package version."};

PyMethodDef fn_implementation_revision = {
    "implementation_revision", as_cfunction(guarded<implementation_revision>), METH_FASTCALL | METH_KEYWORDS,
    "implementation_revision()\n--\n\n"
    "Return the exact Git revision from which this Python extension was built.\n\n"
    "Production builds require a clean Git worktree; explicit development builds\n"
    "return forty zeroes, which cannot impersonate a reviewed revision."};

PyMethodDef fn_payload_content_id = {
    "payload_content_id", as_cfunction(guarded<payload_content_id>), METH_FASTCALL | METH_KEYWORDS,
    "payload_content_id(element, payload)\n--\n\n"
    "Derive logical payload identity under KOVA's normative element domain."};

}  // namespace kova::py
