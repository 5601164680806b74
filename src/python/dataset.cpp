// The Dataset class: an immutable, validated semantic dataset with its
// canonical JSON, content identity, counts and a zero-copy NumPy view of one
// tensor payload. Instances come only from the static constructors.
#include <exception>
#include <new>
#include <span>
#include <string>

#include "conformance/semantic_matrix.h"
#include "python/numpy_array.h"
#include "python/registry.h"
#include "semantic/canonical_writer.h"
#include "semantic/canonical_parse.h"
#include "semantic/tensor_dataset.h"
#include "semantic/validate.h"
#include "semantic/view.h"

namespace kova::py {
namespace {

struct DatasetObject {
  PyObject_HEAD
  const Dataset* dataset;  // owned; never changes after construction
  PyObject* payload_owner;   // a bytes object holding the view atom's payload
  ObjectId view_atom;
};

DatasetObject* as_dataset(PyObject* self) { return reinterpret_cast<DatasetObject*>(self); }

PyObject* type_slot = nullptr;

// Wraps a validated dataset; takes a new reference to `payload_owner`.
PyObject* wrap(Dataset&& dataset, PyObject* payload_owner, const ObjectId& view_atom) {
  PyObject* type = dataset_type();
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  DatasetObject* object = as_dataset(self);
  object->dataset = nullptr;
  object->payload_owner = nullptr;
  object->view_atom = view_atom;
  try {
    object->dataset = new Dataset(std::move(dataset));
  } catch (const std::bad_alloc&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  Py_INCREF(payload_owner);
  object->payload_owner = payload_owner;
  return self;
}

PyObject* empty_bytes() { return PyBytes_FromStringAndSize(nullptr, 0); }

// Validates with the standard limits; the failures' texts joined by "; ".
bool validate_or_raise(const Dataset& dataset) {
  const ValidationReport report = validate_dataset(dataset, StructuralLimits{});
  if (report.empty()) return true;
  raise_failure(report);
  return false;
}

void dataset_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  DatasetObject* object = as_dataset(self);
  delete object->dataset;
  object->dataset = nullptr;
  Py_CLEAR(object->payload_owner);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// --- constructors -----------------------------------------------------------

// Converts a tensor shape. A shape longer than the rank bound cannot
// validate, so only one entry more than the bound is converted and the rest
// are counted in `omitted`: validate_tensor_dataset then reports exactly what
// the full shape would, without first building an axis for every entry of an
// arbitrarily long sequence. The caller's length is read once and only that
// answer is trusted: the entries are gathered into a tuple of that length
// (at most the bound plus one) before they are converted, so a sequence
// whose __len__ answers differently the next time changes nothing.
bool convert_shape(PyObject* obj, std::vector<std::uint64_t>* out, std::uint64_t* omitted) {
  constexpr Py_ssize_t kConverted = static_cast<Py_ssize_t>(kDefaultMaxTensorRank) + 1;
  *omitted = 0;
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return convert_u64_sequence(obj, "shape", out);
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return false;
  const Py_ssize_t gathered = size < kConverted ? size : kConverted;
  // The head is gathered item by item, as a full conversion reads it, so a
  // sequence that supports indexing but not slicing converts alike.
  PyObject* head = PyTuple_New(gathered);
  if (head == nullptr) return false;
  for (Py_ssize_t i = 0; i < gathered; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr || PyTuple_SetItem(head, i, item) != 0) {
      Py_DECREF(head);
      return false;
    }
  }
  const bool ok = convert_u64_sequence(head, "shape", out);
  Py_DECREF(head);
  *omitted = static_cast<std::uint64_t>(size - gathered);
  return ok;
}

constexpr Param kFromTensorParams[] = {
    {"dataset_id", true}, {"recording_id", true}, {"stream_id", true}, {"atom_id", true},
    {"content_id", true}, {"modality", true},     {"element", true},   {"byte_order", true},
    {"layout", true},     {"shape", true},        {"payload", true},
};

PyObject* from_tensor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"from_tensor", kFromTensorParams, 11};
  PyObject* values[11];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view texts[9];
  for (int i = 0; i < 9; ++i) {
    if (!convert_str(values[i], kFromTensorParams[i].name, &texts[i])) return nullptr;
  }
  std::vector<std::uint64_t> shape;
  std::uint64_t omitted_axes = 0;
  if (!convert_shape(values[9], &shape, &omitted_axes)) return nullptr;
  std::span<const std::uint8_t> payload;
  if (!convert_bytes(values[10], "payload", &payload)) return nullptr;

  const TensorDatasetText text{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5],
                               texts[6], texts[7], texts[8], shape,    payload.size()};
  const auto spec = parse_tensor_dataset_spec(text);
  if (!spec) return raise_failure(spec.error());
  Dataset dataset = tensor_dataset(*spec);
  const ValidationReport report = validate_tensor_dataset(dataset, omitted_axes, StructuralLimits{});
  if (!report.empty()) return raise_failure(report);
  return wrap(std::move(dataset), values[10], tensor_view_atom(*spec));
}

constexpr Param kCanonicalFixtureParams[] = {{"payload", false}};

PyObject* canonical_fixture(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"canonical_fixture", kCanonicalFixtureParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  const bool default_payload = is_absent(values[0]);
  if (!default_payload) {
    std::span<const std::uint8_t> payload;
    if (!convert_bytes(values[0], "payload", &payload)) return nullptr;
  }
  // Everything that may throw runs before the owner reference is taken, so
  // an exception cannot leak it.
  Dataset dataset = canonical_fixture_dataset();
  if (!validate_or_raise(dataset)) return nullptr;
  PyObject* owner = default_payload ? PyBytes_FromStringAndSize("\0\0\0\0\0\0\0\0", 8) : Py_NewRef(values[0]);
  if (owner == nullptr) return nullptr;
  PyObject* result = wrap(std::move(dataset), owner, ObjectId::filled(kCanonicalFixtureAtomByte));
  Py_DECREF(owner);
  return result;
}

PyObject* semantic_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"semantic_matrix_fixture", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  auto dataset = build_semantic_matrix_fixture();
  // The fixture is constant: a refusal means the build is broken.
  if (!dataset) return raise_failure(FailureKind::Fault, dataset.error().text());
  PyObject* owner = empty_bytes();
  if (owner == nullptr) return nullptr;
  PyObject* result = wrap(std::move(*dataset), owner, ObjectId::filled(kSemanticMatrixViewAtomByte));
  Py_DECREF(owner);
  return result;
}

constexpr Param kFromCanonicalParams[] = {{"document", true}};

PyObject* from_canonical_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"from_canonical_json", kFromCanonicalParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::span<const std::uint8_t> document;
  if (!convert_bytes(values[0], "document", &document)) return nullptr;
  auto dataset = parse_canonical_json(document);
  if (!dataset) return raise_failure(dataset.error());
  const ObjectId view_atom = first_tensor_atom(*dataset);
  PyObject* owner = empty_bytes();
  if (owner == nullptr) return nullptr;
  PyObject* result = wrap(std::move(*dataset), owner, view_atom);
  Py_DECREF(owner);
  return result;
}

// --- methods ----------------------------------------------------------------

PyObject* canonical_json_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"canonical_json", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  // Rendered straight into the bytes object: one sizing pass, one writing
  // pass, no intermediate copy of the document.
  const Dataset& dataset = *as_dataset(self)->dataset;
  const std::size_t size = canonical_json_size(dataset);
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (bytes == nullptr) return nullptr;
  if (!write_canonical_json(dataset, std::span(PyBytes_AsString(bytes), size))) {
    Py_DECREF(bytes);
    return raise_fault("canonical rendering changed size between passes");
  }
  return bytes;
}

PyObject* content_id_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"content_id", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  return to_str(semantic_content_id(*as_dataset(self)->dataset).hex());
}

PyObject* payload_pointer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"payload_pointer", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  char* data = PyBytes_AsString(as_dataset(self)->payload_owner);
  if (data == nullptr) return nullptr;
  return PyLong_FromVoidPtr(data);
}

PyObject* numpy_view(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"numpy_view", {}, 0};
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  DatasetObject* object = as_dataset(self);
  const auto view = tensor_view(*object->dataset, object->view_atom);
  if (!view) return raise_failure(view.error());
  const char* dtype = numpy_dtype(view->element, view->byte_order);
  if (dtype == nullptr) return raise_fault("element type with a direct array element has no NumPy dtype");

  // The array's buffer owner is the retained bytes object, so the array
  // outlives this Dataset and is read-only. The whole owner is viewed: an
  // owner whose size disagrees with the shape (a fixture given other bytes,
  // the empty owner of a parsed dataset) is reported by NumPy.
  ReadOnlyArrays arrays;
  if (!arrays.open()) return nullptr;
  return arrays.whole(object->payload_owner, dtype, view->shape);
}

// --- properties -------------------------------------------------------------

PyObject* size_value(std::size_t value) { return PyLong_FromSize_t(value); }

PyObject* get_recording_count(PyObject* self, void*) { return size_value(as_dataset(self)->dataset->recordings.size()); }
PyObject* get_stream_count(PyObject* self, void*) { return size_value(as_dataset(self)->dataset->streams.size()); }
PyObject* get_atom_count(PyObject* self, void*) { return size_value(as_dataset(self)->dataset->atoms.size()); }

PyObject* get_family_counts(PyObject* self, void*) {
  const Dataset& d = *as_dataset(self)->dataset;
  const std::size_t counts[6] = {d.catalog_entity_count(), d.clock_relations.size(), d.frame_transforms.size(),
                                 d.events.size(),          d.derived_artifacts.size(), d.concept_dictionaries.size()};
  PyObject* tuple = PyTuple_New(6);
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < 6; ++i) {
    PyObject* value = size_value(counts[i]);
    if (value == nullptr || PyTuple_SetItem(tuple, i, value) != 0) {
      Py_DECREF(tuple);
      return nullptr;
    }
  }
  return tuple;
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"from_tensor", as_cfunction(guarded<from_tensor>), kFast | METH_STATIC,
     "from_tensor(dataset_id, recording_id, stream_id, atom_id, content_id, modality, element, byte_order, layout, "
     "shape, payload)\n--\n\n"
     "Wrap one tensor payload as a complete validated dataset with one recording, one stream and one tensor atom.\n\n"
     "The payload identity is taken from content_id as given (derive it with payload_content_id); the payload\n"
     "bytes are retained for numpy_view()."},
    {"canonical_fixture", as_cfunction(guarded<canonical_fixture>), kFast | METH_STATIC,
     "canonical_fixture(payload=None)\n--\n\n"
     "The fixed single-tensor fixture dataset; payload (default: eight zero bytes) backs numpy_view()."},
    {"semantic_matrix_fixture", as_cfunction(guarded<semantic_matrix>), kFast | METH_STATIC,
     "semantic_matrix_fixture()\n--\n\n"
     "The complete cross-language semantic-v1 conformance fixture."},
    {"from_canonical_json", as_cfunction(guarded<from_canonical_json>), kFast | METH_STATIC,
     "from_canonical_json(document)\n--\n\n"
     "Parses the complete canonical semantic-v1 document through the typed construction and validation boundary."},
    {"canonical_json", as_cfunction(guarded<canonical_json_method>), kFast,
     "canonical_json($self)\n--\n\nThe canonical semantic-v1 document as bytes."},
    {"content_id", as_cfunction(guarded<content_id_method>), kFast,
     "content_id($self)\n--\n\nThe dataset content identity as 64 lower-case hexadecimal characters."},
    {"payload_pointer", as_cfunction(guarded<payload_pointer>), kFast,
     "payload_pointer($self)\n--\n\n"
     "Address of the first byte of the retained payload; valid while the Dataset lives."},
    {"numpy_view", as_cfunction(guarded<numpy_view>), kFast,
     "numpy_view($self)\n--\n\n"
     "A read-only NumPy array over the retained payload of the view tensor, without copying."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"recording_count", get_recording_count, nullptr, "Number of recordings.", nullptr},
    {"stream_count", get_stream_count, nullptr, "Number of streams.", nullptr},
    {"atom_count", get_atom_count, nullptr, "Number of atoms.", nullptr},
    {"semantic_family_counts", get_family_counts, nullptr,
     "Counts of catalog entities (subjects to channels), clock relations, frame transforms, events, derived\n"
     "artifacts and concept dictionaries.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "kova.Dataset",
    sizeof(DatasetObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

PyObject* create_type() { return PyType_FromSpec(&kSpec); }

}  // namespace

PyObject* dataset_type() { return create_once(&type_slot, create_type); }

}  // namespace kova::py
