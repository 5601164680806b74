// The TrainingWindowStore class: a verified, immutable view of a sealed
// training bundle, opened from bytes, from a private copy of a file, or from
// the locked file itself. The native store decides everything; this file
// owns the Python objects (the caller's bytes for open_bytes), converts
// arguments and results, and hands rows to NumPy.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hex.h"
#include "python/numpy_array.h"
#include "python/registry.h"
#include "python/result_values.h"
#include "python/store_object.h"
#include "store/store.h"
#include "store/widened.h"
#include "training/plan.h"
#include "training/semantic_document.h"
#include "training/snapshot.h"

namespace kova::py {
namespace {

using store::PayloadLocation;
using store::TrainingWindowStore;

// The instance layout behind every TrainingWindowStore object. store is a heap object freed only
// in store_dealloc. artifact is nullptr for the path openers and holds a reference only for
// open_bytes.
struct StoreObject {
  PyObject_HEAD
  TrainingWindowStore* store;  // owned; never changes after construction
  PyObject* artifact;          // open_bytes: the caller's bytes object, which the store reads in place
};

StoreObject* as_store_object(PyObject* self) { return reinterpret_cast<StoreObject*>(self); }
// Every method reaches the native store through native, which does not check for null: wrap sets
// the pointer before the object is returned, and it stays set until store_dealloc.
const TrainingWindowStore& native(PyObject* self) { return *as_store_object(self)->store; }

// Holds the type object that training_window_store_type builds through create_once; wrap looks it
// up on each call.
PyObject* type_slot = nullptr;

// Wraps an opened store; takes a new reference to `artifact` when given.
// The store is moved to the heap before the object exists, so a failure
// releases it (and with it any descriptor, lock or mapping) at once.
PyObject* wrap(TrainingWindowStore&& opened, PyObject* artifact) {
  // Held by a unique_ptr until the Python object exists, so each early return below destroys the
  // store together with any descriptor, lock or mapping it owns.
  auto owned = std::make_unique<TrainingWindowStore>(std::move(opened));
  PyObject* type = training_window_store_type();
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // Instances come only from the static openers: the type disallows instantiation from Python, so
  // allocation goes straight through the tp_alloc slot and bypasses tp_new.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  StoreObject* object = as_store_object(self);
  // Ownership moves to the object only after allocation has succeeded; from then on store_dealloc
  // is responsible for it.
  object->store = owned.release();
  // Only open_bytes passes an artifact. The object keeps its own reference so the bytes the store
  // reads in place live exactly as long as the store.
  object->artifact = artifact != nullptr ? Py_NewRef(artifact) : nullptr;
  return self;
}

void store_dealloc(PyObject* self) {
  // The type is fetched before tp_free releases the memory. The final Py_DECREF drops the
  // reference that each instance of a heap type holds on its type.
  PyTypeObject* tp = Py_TYPE(self);
  StoreObject* object = as_store_object(self);
  // The store reads the artifact in place: it goes first.
  delete object->store;
  object->store = nullptr;
  Py_CLEAR(object->artifact);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// --- small conversions --------------------------------------------------------

// A new list of `convert(value)` for each value; nullptr with the exception
// set if any conversion fails.
template <class T, class Convert>
PyObject* list_of(std::span<const T> values, Convert convert) {
  // The list starts with empty slots. Releasing it partway through is allowed because list
  // deallocation skips slots that are still nullptr. PyList_SetItem steals each item, so no item
  // is released separately.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = convert(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* identity_list(std::span<const ContentId> ids) {
  // Used for dataset roots and stochastic node ids. Each identity gets its own new str; row_table
  // uses IdentityTexts when the same ids repeat.
  return list_of(ids, [](const ContentId& id) { return identity_str(id); });
}

PyObject* int_list(std::span<const std::uint64_t> values) {
  return list_of(values, [](std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); });
}

// A file-system path: str (encoded with the file-system encoding) or
// path-like, as os functions take it. An embedded NUL would name another
// file, so it is refused.
bool convert_path(PyObject* obj, const char* param, std::string* out) {
  // PyOS_FSPath returns str or bytes, or raises. Only its TypeError for an unsupported type is
  // replaced by the message naming the parameter; an exception raised inside a custom __fspath__
  // passes through unchanged.
  PyObject* fspath = PyOS_FSPath(obj);
  if (fspath == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return raise_type_error(std::string("argument '") + param + "': must be str or path-like, not " +
                            type_name(obj)) != nullptr;
  }
  // A str is encoded with the file-system encoding, and a bytes result is used as it is under a
  // new reference, so `encoded` is always owned here.
  PyObject* encoded = PyUnicode_Check(fspath) ? PyUnicode_EncodeFSDefault(fspath) : Py_NewRef(fspath);
  Py_DECREF(fspath);
  if (encoded == nullptr) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded, &data, &size) != 0) {
    Py_DECREF(encoded);
    return false;
  }
  // A path such as b"a\0b" would reach the C file functions as "a", which is why any NUL is
  // refused rather than passed on.
  const bool has_nul = std::memchr(data, 0, static_cast<std::size_t>(size)) != nullptr;
  // The text is copied out before `encoded` is released, because `data` points into that object.
  if (!has_nul) out->assign(data, static_cast<std::size_t>(size));
  Py_DECREF(encoded);
  if (has_nul) return raise_type_error(std::string("argument '") + param + "': embedded null byte") != nullptr;
  return true;
}

// --- rows as NumPy arrays -----------------------------------------------------

// A read-only view of a payload inside the caller's bytes object
// ("bytes-zero-copy"), which NumPy holds as the array's buffer owner.
PyObject* in_place_array(PyObject* self, ReadOnlyArrays& arrays, const char* dtype, std::uint64_t count,
                         const PayloadLocation& location) {
  // The bytes object that open_bytes kept. This path is taken only when the store does not
  // materialize rows or WidenedRows reports the payload as in place.
  PyObject* owner = as_store_object(self)->artifact;
  auto bytes = native(self).payload_in_place(location);
  // payload_in_place gives the store's own span over the artifact; its start address is what
  // locates the payload inside the caller's object.
  if (!bytes) return raise_failure(bytes.error());
  // The offset inside the caller's object, from the store's own view of it.
  const auto* base = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(owner));
  if (base == nullptr) return nullptr;
  // The offset is the distance between two pointers into the same buffer. For example, a payload
  // starting 4096 bytes into the artifact gives offset 4096, and the array's base is the caller's
  // bytes object itself.
  return arrays.window(owner, dtype, count, static_cast<std::uint64_t>(bytes->data() - base), location.shape);
}

// A read-only array over a fresh bytes object of `length` bytes that `fill`
// writes (a verified copy, or verified and widened bytes); a failure of
// `fill` releases the object and no array exists.
template <class Fill>
PyObject* materialized_array(ReadOnlyArrays& arrays, const char* dtype, std::uint64_t count, std::uint64_t length,
                             std::span<const std::uint64_t> shape, Fill fill) {
  // PyBytes_FromStringAndSize takes a Py_ssize_t, so a larger length is reported as MemoryError
  // before any conversion could wrap it.
  if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  // A nullptr source makes an uninitialised bytes object. It is written only through `fill` while
  // this function holds its one reference.
  PyObject* row = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
  if (row == nullptr) return nullptr;
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(row));
  // `fill` sees exactly `length` bytes. Its error becomes the Python exception, and the
  // half-written object is released before anything else can see it.
  if (auto filled = fill(std::span(data, static_cast<std::size_t>(length))); !filled) {
    Py_DECREF(row);
    return raise_failure(filled.error());
  }
  // window gives the array the bytes object as its base, so dropping this function's reference
  // afterwards leaves the array as the bytes object's owner.
  PyObject* array = arrays.window(row, dtype, count, 0, shape);
  Py_DECREF(row);
  return array;
}

// The NumPy dtype of an element and its count in `length` bytes, or
// nullptr with the exception set.
const char* dtype_and_count(ElementType element, ByteOrder order, std::uint64_t length, std::uint64_t* count) {
  // numpy_dtype returns nullptr for element types without a direct dtype, such as i24 and utf8, so
  // those rows are refused here with ValueError.
  const char* dtype = numpy_dtype(element, order);
  if (dtype == nullptr) {
    raise_value_error("element type has no direct NumPy dtype");
    return nullptr;
  }
  const auto width = element_width(element);
  // A type that has a dtype but no dense width would make the division below meaningless, so it is
  // reported as an internal fault instead of a user error.
  if (!width || *width == 0) {
    raise_fault("element type without a dense width has a NumPy dtype");
    return nullptr;
  }
  *count = length / *width;
  return dtype;
}

// One read-only array of a located payload. The buffer owner is the
// caller's bytes object ("bytes-zero-copy") or a fresh bytes object holding
// exactly the payload, read and verified by the store (the path backings);
// no memory of the store itself ever reaches NumPy.
PyObject* payload_array(PyObject* self, ReadOnlyArrays& arrays, const PayloadLocation& location) {
  const TrainingWindowStore& store = native(self);
  std::uint64_t count = 0;
  const char* dtype = dtype_and_count(location.element, location.byte_order, location.length, &count);
  // The dtype is checked before numpy is imported, so an unsupported element fails without loading
  // numpy.
  if (dtype == nullptr || !arrays.open()) return nullptr;
  // For the zero-copy backing the array views the caller's bytes. Every other backing reads into a
  // fresh object, and read_payload verifies the bytes as the header describes.
  if (!store.materializes_rows()) return in_place_array(self, arrays, dtype, count, location);
  // The lambda captures `location` and `store` by reference; both outlive this call to
  // materialized_array.
  return materialized_array(arrays, dtype, count, location.length, location.shape,
                            [&](std::span<std::uint8_t> out) { return store.read_payload(location, out); });
}

// One read-only array of a payload in its widened form: a view of the
// caller's bytes for a stored-form row of a "bytes-zero-copy" store, else a
// fresh bytes object holding what the native widened read delivers.
PyObject* widened_array(PyObject* self, ReadOnlyArrays& arrays, store::WidenedRows& rows,
                        const store::WidenedPayload& payload) {
  std::uint64_t count = 0;
  const char* dtype = dtype_and_count(payload.element, payload.byte_order, payload.length, &count);
  if (dtype == nullptr || !arrays.open()) return nullptr;
  // A stored-form row of a "bytes-zero-copy" store needs no widening, so it is viewed in place
  // through its stored location, exactly as row_numpy would view it.
  if (rows.in_place(payload)) return in_place_array(self, arrays, dtype, count, payload.stored);
  // Otherwise rows.read writes the widened form into a fresh bytes object of payload.length bytes.
  // The shape comes from payload.stored, and count is derived from the widened element.
  return materialized_array(arrays, dtype, count, payload.length, payload.stored.shape,
                            [&](std::span<std::uint8_t> out) { return rows.read(payload, out); });
}

// --- constructors -------------------------------------------------------------

constexpr Param kOpenBytesParams[] = {{"artifact", true}};

PyObject* open_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The signature is static so it is built once and shared by every call.
  static constexpr Signature sig{"open_bytes", kOpenBytesParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::span<const std::uint8_t> artifact;
  // convert_bytes yields a span over the object's contents. The store verifies that span and later
  // reads it in place.
  if (!convert_bytes(values[0], "artifact", &artifact)) return nullptr;
  // Rows are NumPy views through the object's buffer: it must be the very
  // bytes the store verifies.
  if (!exports_own_bytes(values[0])) {
    // A false result can mean the check itself raised; that exception is kept rather than replaced
    // by the TypeError below.
    if (PyErr_Occurred()) return nullptr;
    return raise_type_error("argument 'artifact': must be bytes, not " + type_name(values[0]) +
                            " exporting another buffer");
  }
  // The store keeps reading `artifact` after this call, so wrap must take a reference to values[0]
  // to keep those bytes alive.
  auto opened = TrainingWindowStore::open_bytes(artifact);
  if (!opened) return raise_failure(opened.error());
  return wrap(std::move(*opened), values[0]);
}

constexpr Param kOpenPathParams[] = {{"path", true}};

PyObject* open_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"open_path", kOpenPathParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string path;
  if (!convert_path(values[0], "path", &path)) return nullptr;
  // The path openers pass no artifact: their stores own their source themselves, whether a private
  // mapped copy or a locked descriptor.
  auto opened = TrainingWindowStore::open_path(path);
  if (!opened) return raise_failure(opened.error());
  return wrap(std::move(*opened), nullptr);
}

constexpr Param kOpenVerifiedParams[] = {{"path", true}, {"expected_artifact_sha256", true}};

PyObject* open_verified_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"open_verified_path", kOpenVerifiedParams, 2};
  PyObject* values[2];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string path;
  if (!convert_path(values[0], "path", &path)) return nullptr;
  std::string_view expected;
  // The expected digest text goes to the native opener unchanged, and that opener decides whether
  // it is well-formed.
  if (!convert_str(values[1], "expected_artifact_sha256", &expected)) return nullptr;
  auto opened = TrainingWindowStore::open_verified_path(path, expected);
  if (!opened) return raise_failure(opened.error());
  return wrap(std::move(*opened), nullptr);
}

constexpr Param kOpenLazyParams[] = {{"path", true}, {"expected_snapshot_id", true}};

PyObject* open_lazy_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"open_lazy_path", kOpenLazyParams, 2};
  PyObject* values[2];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string path;
  if (!convert_path(values[0], "path", &path)) return nullptr;
  std::string_view expected;
  if (!convert_str(values[1], "expected_snapshot_id", &expected)) return nullptr;
  // The expected identity is handed over as text; parsing it and comparing it with the file's
  // snapshot identity are left to the native store.
  auto opened = TrainingWindowStore::open_lazy_path(path, expected);
  if (!opened) return raise_failure(opened.error());
  return wrap(std::move(*opened), nullptr);
}

// --- row methods --------------------------------------------------------------

constexpr Param kLogicalIdParams[] = {{"logical_id", true}};
constexpr Param kLabelParams[] = {{"logical_id", true}, {"concept", true}};

PyObject* row_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"row_info", kLogicalIdParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view logical_id;
  if (!convert_str(values[0], "logical_id", &logical_id)) return nullptr;
  const TrainingWindowStore& store = native(self);
  // A lookup failure is raised through raise_failure, which maps the native error to its Python
  // exception.
  auto found = store.find_row(logical_id);
  if (!found) return raise_failure(found.error());
  const training::TrainingRow& row = **found;
  // All the values are built before make_dict runs. If any of them fails, make_dict releases the
  // rest and returns nullptr with that exception set.
  return make_dict({
      {"logical_id", identity_str(row.logical_id)},
      {"group", identity_str(row.group)},
      {"label", identity_str(row.label)},
      {"split", identity_str(row.split)},
      {"element", to_str(element_name(row.element))},
      {"byte_order", to_str(byte_order_name(row.byte_order))},
      {"shape", int_list(row.shape)},
      {"logical_bytes", PyLong_FromUnsignedLongLong(row.logical_bytes)},
      {"payload", identity_str(row.payload)},
      {"backing", to_str(store::backing_name(store.backing()))},
      {"materialized", PyBool_FromLong(store.materializes_rows())},
  });
}

// --- the row table ------------------------------------------------------------

// The text of each distinct identity of a column, made once: groups, labels
// and splits repeat across rows, so equal identities share one str.
class IdentityTexts {
 public:
  // A per-call cache in row_table. The map owns one reference per distinct identity, and the
  // destructor releases them after the columns hold their own.
  IdentityTexts() = default;
  IdentityTexts(const IdentityTexts&) = delete;
  IdentityTexts& operator=(const IdentityTexts&) = delete;
  ~IdentityTexts() {
    for (auto& entry : texts_) Py_DECREF(entry.second);
  }
  // A new reference, or nullptr with the exception set.
  PyObject* text(const ContentId& id) {
    const auto found = texts_.find(id);
    // A repeated identity costs a hash lookup and an incref instead of a new hexadecimal str.
    if (found != texts_.end()) return Py_NewRef(found->second);
    PyObject* made = identity_str(id);
    if (made == nullptr) return nullptr;
    // The map keeps the reference that was just made, and the caller gets a second one. A failed
    // make stores nothing, so the next call tries again.
    texts_.emplace(id, made);
    return Py_NewRef(made);
  }

 private:
  // Identities are digests: their first bytes are already well spread.
  struct Hash {
    std::size_t operator()(const ContentId& id) const {
      std::size_t h = 0;
      // The hash is the first sizeof(size_t) bytes of the identity, copied with memcpy so no
      // alignment is assumed.
      std::memcpy(&h, id.bytes.data(), sizeof h);
      return h;
    }
  };
  std::unordered_map<ContentId, PyObject*, Hash> texts_;
};

// The text of each name of a small enumeration (elements, byte orders),
// made once.
template <class Enum, std::size_t N>
class NameTexts {
 public:
  // `name` maps an enum value to its text. Values at index N or above get a fresh str on every
  // call and are never cached.
  explicit NameTexts(std::string_view (*name)(Enum)) : name_(name) {}
  NameTexts(const NameTexts&) = delete;
  NameTexts& operator=(const NameTexts&) = delete;
  ~NameTexts() {
    for (PyObject* text : texts_) Py_XDECREF(text);
  }
  PyObject* text(Enum value) {
    const auto index = static_cast<std::size_t>(value);
    if (index >= N) return to_str(name_(value));
    // A failed to_str leaves the slot nullptr, so it returns nullptr with the exception set and
    // the next call tries again.
    if (texts_[index] == nullptr) texts_[index] = to_str(name_(value));
    return texts_[index] == nullptr ? nullptr : Py_NewRef(texts_[index]);
  }

 private:
  std::string_view (*name_)(Enum);
  // Zero-initialised so the destructor's Py_XDECREF skips names that were never asked for.
  std::array<PyObject*, N> texts_{};
};

// A shape as a tuple of ints; the previous row's tuple is handed out again
// while the shape repeats (tuples are immutable, so sharing is safe).
class ShapeTuples {
 public:
  ShapeTuples() = default;
  ShapeTuples(const ShapeTuples&) = delete;
  ShapeTuples& operator=(const ShapeTuples&) = delete;
  ~ShapeTuples() { Py_XDECREF(last_); }
  PyObject* tuple(std::span<const std::uint64_t> shape) {
    // Only the most recent shape is remembered. For example, shapes [2,3], [2,3], [4] give one
    // tuple for the first two rows and a new one for the third, which replaces the cached tuple.
    if (last_ != nullptr && std::ranges::equal(shape, last_shape_)) return Py_NewRef(last_);
    PyObject* made = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
    if (made == nullptr) return nullptr;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      PyObject* dim = PyLong_FromUnsignedLongLong(shape[i]);
      if (dim == nullptr) {
        Py_DECREF(made);
        return nullptr;
      }
      // PyTuple_SetItem steals `dim`. If a later dim fails, releasing `made` releases the ones
      // already set.
      PyTuple_SetItem(made, static_cast<Py_ssize_t>(i), dim);
    }
    // The old cached tuple loses only the cache's reference; rows that already received it keep
    // their own.
    Py_XDECREF(last_);
    last_ = made;
    last_shape_.assign(shape.begin(), shape.end());
    return Py_NewRef(made);
  }

 private:
  PyObject* last_ = nullptr;
  std::vector<std::uint64_t> last_shape_;
};

// The payload lengths of the rows as a read-only uint64 array over a bytes
// object of its own.
PyObject* logical_bytes_array(std::span<const training::TrainingRow> rows) {
  const std::size_t n = rows.size();
  // n * 8 bytes, uninitialised until the loop fills them. No rows give an empty bytes object and a
  // length-0 array.
  PyObject* buffer = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * sizeof(std::uint64_t)));
  if (buffer == nullptr) return nullptr;
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(buffer));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t length = rows[i].logical_bytes;
    // Each length is written least significant byte first, whatever the host's byte order, to
    // match the little-endian uint64 dtype. For example, 258 becomes 02 01 00 00 00 00 00 00.
    for (std::size_t k = 0; k < sizeof length; ++k) data[i * sizeof length + k] = static_cast<std::uint8_t>(length >> (8 * k));
  }
  // This helper has its own ReadOnlyArrays, separate from any used by the caller.
  ReadOnlyArrays arrays;
  PyObject* array = nullptr;
  if (arrays.open()) {
    const std::uint64_t shape[1] = {n};
    // count and the single dimension are both n, so the shape holds exactly count elements and
    // window builds the array in one step.
    array = arrays.window(buffer, numpy_dtype(ElementType::U64, ByteOrder::Little), n, 0, shape);
  }
  // The array's base keeps the buffer alive. If open failed, array stays nullptr with the
  // exception set, and the buffer is still released.
  Py_DECREF(buffer);
  return array;
}

// Every row's sealed metadata in snapshot order, column by column, in one
// call: what row_info gives for each row, without a Python loop over the
// rows.
PyObject* row_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"row_table", {}, 0};
  // row_table takes no arguments, so no values array is passed.
  if (!parse_arguments(sig, args, nargs, kwnames, nullptr)) return nullptr;
  const std::vector<training::TrainingRow>& rows = native(self).rows();
  const std::span<const training::TrainingRow> all(rows);
  // The caches last only for this call. Each list item holds its own reference, so destroying the
  // caches after make_dict leaves the columns intact.
  IdentityTexts groups, labels, splits;
  NameTexts<ElementType, 32> elements(element_name);
  NameTexts<ByteOrder, 8> orders(byte_order_name);
  ShapeTuples shapes;
  using Row = training::TrainingRow;
  // Each column is a full pass over the rows, built in the order listed. Entry i of every column
  // describes rows[i], the same row row_ids gives at index i.
  return make_dict({
      {"logical_id", list_of(all, [](const Row& row) { return identity_str(row.logical_id); })},
      {"group", list_of(all, [&](const Row& row) { return groups.text(row.group); })},
      {"label", list_of(all, [&](const Row& row) { return labels.text(row.label); })},
      {"split", list_of(all, [&](const Row& row) { return splits.text(row.split); })},
      {"element", list_of(all, [&](const Row& row) { return elements.text(row.element); })},
      {"byte_order", list_of(all, [&](const Row& row) { return orders.text(row.byte_order); })},
      {"shape", list_of(all, [&](const Row& row) { return shapes.tuple(row.shape); })},
      {"logical_bytes", logical_bytes_array(all)},
  });
}

PyObject* row_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"row_numpy", kLogicalIdParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view logical_id;
  if (!convert_str(values[0], "logical_id", &logical_id)) return nullptr;
  const TrainingWindowStore& store = native(self);
  auto found = store.find_row(logical_id);
  if (!found) return raise_failure(found.error());
  ReadOnlyArrays arrays;
  // The lookup result gives the row's payload location, and payload_array decides whether the
  // array views the artifact or a verified copy.
  return payload_array(self, arrays, store.row_location(**found));
}

PyObject* row_label_payload_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"row_label_payload_info", kLabelParams, 2};
  PyObject* values[2];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view logical_id;
  std::string_view concept_name;
  if (!convert_str(values[0], "logical_id", &logical_id) || !convert_str(values[1], "concept", &concept_name)) {
    return nullptr;
  }
  const TrainingWindowStore& store = native(self);
  auto found = store.find_label(logical_id, concept_name);
  if (!found) return raise_failure(found.error());
  const training::TrainingLabelPayloadAssociation& label = **found;
  // An association without a payload (any presence but "present") has no
  // descriptor: its descriptor keys are None.
  const training::TrainingAssociatedPayload* payload = label.payload ? &*label.payload : nullptr;
  // Calls `make` only when a payload exists; otherwise it returns a new reference to None, so
  // make_dict can release every value the same way.
  auto or_none = [&](auto make) -> PyObject* { return payload != nullptr ? make(*payload) : Py_NewRef(Py_None); };
  using Payload = training::TrainingAssociatedPayload;
  return make_dict({
      {"logical_id", identity_str(label.logical_id)},
      {"concept", to_str(label.concept_name)},
      {"presence", to_str(training::label_presence_name(label.presence))},
      {"element", or_none([](const Payload& p) { return to_str(element_name(p.element)); })},
      {"byte_order", or_none([](const Payload& p) { return to_str(byte_order_name(p.byte_order)); })},
      {"shape", or_none([](const Payload& p) { return int_list(p.shape); })},
      {"logical_bytes", or_none([](const Payload& p) { return PyLong_FromUnsignedLongLong(p.logical_bytes); })},
      {"payload", or_none([](const Payload& p) { return identity_str(p.payload); })},
      {"backing", to_str(store::backing_name(store.backing()))},
      {"materialized", PyBool_FromLong(store.materializes_rows())},
  });
}

PyObject* row_label_payload_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"row_label_payload_numpy", kLabelParams, 2};
  PyObject* values[2];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view logical_id;
  std::string_view concept_name;
  if (!convert_str(values[0], "logical_id", &logical_id) || !convert_str(values[1], "concept", &concept_name)) {
    return nullptr;
  }
  // A single native call resolves the row, the concept and the payload's location. An association
  // without a payload fails there, before numpy is touched.
  auto location = native(self).find_label_location(logical_id, concept_name);
  if (!location) return raise_failure(location.error());
  ReadOnlyArrays arrays;
  return payload_array(self, arrays, *location);
}

// New references released together, whatever happens in between.
struct OwnedRefs {
  // Releases every stored reference when the object goes out of scope, so each early return in
  // batch_ids and the batch methods drops the fetched elements.
  std::vector<PyObject*> refs;
  ~OwnedRefs() {
    for (PyObject* ref : refs) Py_DECREF(ref);
  }
};

constexpr Param kBatchParams[] = {{"logical_ids", true}};

// The logical ids of a batch: a sequence (not a str) whose length is read
// once and bounded before any element is looked at; only that many
// elements are taken, whatever the sequence does later, and every one must
// be a str. `items` keeps the elements (and so the texts) alive. False with
// the exception set.
bool batch_ids(PyObject* ids, OwnedRefs& items, std::vector<std::string_view>& texts) {
  // A str is itself a sequence, so "abc" would otherwise be taken as three one-character ids; it
  // is refused outright.
  if (PyUnicode_Check(ids) || !PySequence_Check(ids)) {
    return raise_type_error("argument 'logical_ids': must be a sequence of str, not " + type_name(ids)) != nullptr;
  }
  const Py_ssize_t size = PySequence_Size(ids);
  if (size < 0) return false;
  // The count is bounded before any element is fetched. A huge declared length fails here without
  // fetching any elements or reserving space for them.
  if (auto bounded = TrainingWindowStore::check_batch_count(static_cast<std::size_t>(size)); !bounded) {
    return raise_failure(bounded.error()) != nullptr;
  }
  items.refs.reserve(static_cast<std::size_t>(size));
  texts.reserve(static_cast<std::size_t>(size));
  // The first pass fetches and type-checks every element and keeps each one in `items` before any
  // text is taken, so later conversions point into objects that stay alive.
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(ids, i);
    if (item == nullptr) return false;
    items.refs.push_back(item);
    // The item is already in `items`, so the non-str element is released along with the rest when
    // this returns false.
    if (!PyUnicode_Check(item)) return raise_value_error("batch logical IDs must be strings") != nullptr;
  }
  // The second pass runs only over the elements actually fetched. Each string_view points into a
  // str that `items` keeps alive until the caller is done.
  for (PyObject* item : items.refs) {
    std::string_view text;
    if (!convert_str(item, "logical_ids", &text)) return false;
    texts.push_back(text);
  }
  return true;
}

// A list of one array per element of `located`, made by `make` in order; a
// failure yields no list.
template <class Located, class Make>
PyObject* array_list(const std::vector<Located>& located, Make make) {
  // Slots that are still empty when a later array fails are skipped when the list is released, and
  // each array made so far goes with the list.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(located.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < located.size(); ++i) {
    PyObject* array = make(located[i]);
    if (array == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem steals `array`, so the list becomes its only owner here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), array);
  }
  return list;
}

PyObject* batch_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"batch_numpy", kBatchParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  OwnedRefs items;
  std::vector<std::string_view> texts;
  if (!batch_ids(values[0], items, texts)) return nullptr;
  // Every id is resolved before any array is built, so an unknown id fails the whole call with
  // nothing materialized.
  auto locations = native(self).resolve_batch(texts);
  if (!locations) return raise_failure(locations.error());
  // One ReadOnlyArrays serves the whole batch, so numpy lookups and a repeated shape tuple are
  // shared across rows.
  ReadOnlyArrays arrays;
  // Arrays are made in location order, so element i of the returned list belongs to
  // logical_ids[i].
  return array_list(*locations, [&](const PayloadLocation& location) { return payload_array(self, arrays, location); });
}

PyObject* row_numpy_widened(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"row_numpy_widened", kLogicalIdParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  std::string_view logical_id;
  if (!convert_str(values[0], "logical_id", &logical_id)) return nullptr;
  // The WidenedRows wrapper lives only for this call. It works from the store's native view, and
  // locate and widened_array both go through it.
  store::WidenedRows rows(native(self));
  auto payload = rows.locate(logical_id);
  if (!payload) return raise_failure(payload.error());
  ReadOnlyArrays arrays;
  // widened_array picks between an in-place view of the caller's bytes and a fresh bytes object
  // filled by rows.read.
  return widened_array(self, arrays, rows, *payload);
}

PyObject* batch_numpy_widened(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"batch_numpy_widened", kBatchParams, 1};
  PyObject* values[1];
  if (!parse_arguments(sig, args, nargs, kwnames, values)) return nullptr;
  OwnedRefs items;
  std::vector<std::string_view> texts;
  if (!batch_ids(values[0], items, texts)) return nullptr;
  store::WidenedRows rows(native(self));
  // locate_batch resolves every id and applies the batch bounds before any payload byte is read.
  auto payloads = rows.locate_batch(texts);
  if (!payloads) return raise_failure(payloads.error());
  // A row without a NumPy dtype (utf8) is refused before any row is read.
  for (const store::WidenedPayload& payload : *payloads) {
    if (numpy_dtype(payload.element, payload.byte_order) == nullptr)
      return raise_value_error("element type has no direct NumPy dtype");
  }
  ReadOnlyArrays arrays;
  // Arrays come back in the same order as the ids. The first failing row releases the list and
  // every array already made.
  return array_list(*payloads,
                    [&](const store::WidenedPayload& payload) { return widened_array(self, arrays, rows, payload); });
}

// --- properties ---------------------------------------------------------------

PyObject* get_snapshot_id(PyObject* self, void*) { return identity_str(native(self).snapshot_id()); }
PyObject* get_spec_id(PyObject* self, void*) { return identity_str(native(self).spec_id()); }

// `member` is a pointer to the SpecSemanticIds field to return. Without an embedded spec the
// getters return None instead of raising.
PyObject* spec_role_id(PyObject* self, ContentId store::SpecSemanticIds::*member) {
  const auto ids = native(self).spec_semantic_ids();
  return ids ? identity_str((*ids).*member) : Py_NewRef(Py_None);
}
PyObject* get_preprocessing_graph_id(PyObject* self, void*) {
  return spec_role_id(self, &store::SpecSemanticIds::preprocessing_graph_id);
}
PyObject* get_fitted_state_id(PyObject* self, void*) {
  return spec_role_id(self, &store::SpecSemanticIds::fitted_state_id);
}
PyObject* get_view_id(PyObject* self, void*) { return spec_role_id(self, &store::SpecSemanticIds::view_id); }

// The spec in the form seal_training_snapshot takes it.
PyObject* get_training_spec(PyObject* self, void*) {
  // An empty optional means the snapshot embeds no TrainingSpec, and the property is None.
  const auto& spec = native(self).training_spec();
  if (!spec) return Py_NewRef(Py_None);
  // The knobs list is built first because make_dict needs it as a finished value. A failure here
  // returns before make_dict runs.
  PyObject* knobs = PyList_New(static_cast<Py_ssize_t>(spec->allowed_adaptive_knobs.size()));
  if (knobs == nullptr) return nullptr;
  for (std::size_t i = 0; i < spec->allowed_adaptive_knobs.size(); ++i) {
    PyObject* knob = to_str(spec->allowed_adaptive_knobs[i]);
    if (knob == nullptr) {
      Py_DECREF(knobs);
      return nullptr;
    }
    PyList_SetItem(knobs, static_cast<Py_ssize_t>(i), knob);
  }
  // make_dict steals `knobs` along with the other values, and releases it if the dict cannot be
  // built.
  return make_dict({
      {"allowed_adaptive_knobs", knobs},
      {"augmentation", identity_str(spec->augmentation)},
      {"authorized_purpose", to_str(spec->authorized_purpose)},
      {"cohort", identity_str(spec->cohort)},
      {"feature", identity_str(spec->feature)},
      {"fitted_state", identity_str(spec->fitted_state)},
      {"grouping", identity_str(spec->grouping)},
      {"label", identity_str(spec->label)},
      {"policy", identity_str(spec->policy)},
      {"preprocessing", identity_str(spec->preprocessing)},
      {"sampler", identity_str(spec->sampler)},
      {"seed", PyLong_FromUnsignedLongLong(spec->seed)},
      {"split", identity_str(spec->split)},
      {"view", identity_str(spec->view)},
      {"window", identity_str(spec->window)},
  });
}

PyObject* get_dataset_roots(PyObject* self, void*) { return identity_list(native(self).dataset_roots()); }
PyObject* get_decision_log_id(PyObject* self, void*) { return identity_str(native(self).decision_log_id()); }
PyObject* get_physical_artifact_sha256(PyObject* self, void*) {
  // Unknown for the lazy backing, which never hashes the whole file, so the property is None
  // there.
  if (!native(self).physical_artifact_sha256_known()) Py_RETURN_NONE;
  return identity_str(std::span<const std::uint8_t>(native(self).physical_artifact_sha256()));
}
PyObject* get_decision_log_replay_state(PyObject* self, void*) { return to_str(native(self).decision_log_replay_state()); }
PyObject* get_training_program_id(PyObject* self, void*) { return optional_identity(native(self).training_program_id()); }

PyObject* get_stochastic_node_ids(PyObject* self, void*) {
  // A null pointer means the snapshot has no program, and the property is None instead of an empty
  // list.
  const std::vector<ContentId>* nodes = native(self).stochastic_node_ids();
  return nodes != nullptr ? identity_list(*nodes) : Py_NewRef(Py_None);
}

// The program's semantic documents as {role name: canonical JSON bytes}, the
// form seal_training_snapshot and training_semantic_content_id take them.
PyObject* get_semantic_descriptors(PyObject* self, void*) {
  const auto* descriptors = native(self).semantic_descriptors();
  if (descriptors == nullptr) return Py_NewRef(Py_None);
  PyObject* result = PyDict_New();
  if (result == nullptr) return nullptr;
  for (const training::TrainingSemanticDescriptor& descriptor : *descriptors) {
    // Each descriptor is turned back into canonical JSON bytes. If that fails, the partly built
    // dict is released and the native error is raised.
    auto bytes = training::descriptor_canonical_json(descriptor);
    if (!bytes) {
      Py_DECREF(result);
      return raise_failure(bytes.error());
    }
    PyObject* value = to_bytes(std::string_view(*bytes));
    // The role name is copied into a std::string to get the NUL-terminated key that
    // PyDict_SetItemString needs. Descriptors of the same role would share one key, and the later
    // one would be kept.
    if (value == nullptr || PyDict_SetItemString(result, std::string(training::semantic_role_name(descriptor.role)).c_str(),
                                                 value) != 0) {
      Py_XDECREF(value);
      Py_DECREF(result);
      return nullptr;
    }
    Py_DECREF(value);
  }
  return result;
}

// The sampler in the form seal_training_snapshot and
// training_sampler_content_id take it.
PyObject* get_training_sampler(PyObject* self, void*) {
  const training::TrainingSampler* sampler = native(self).training_sampler();
  if (sampler == nullptr) return Py_NewRef(Py_None);
  // Only stratified sampling carries more than its kind. Any other strategy becomes a one-entry
  // dict.
  const auto* stratified = std::get_if<training::StratifiedSampling>(&sampler->strategy);
  if (stratified == nullptr) return make_dict({{"kind", to_str(training::sampler_kind_name(sampler->strategy))}});
  PyObject* strata = PyList_New(static_cast<Py_ssize_t>(stratified->strata.size()));
  if (strata == nullptr) return nullptr;
  for (std::size_t i = 0; i < stratified->strata.size(); ++i) {
    const training::SamplerStratum& stratum = stratified->strata[i];
    // Each stratum becomes its own dict. If one fails, the strata list is released along with the
    // dicts already in it.
    PyObject* item = make_dict(
        {{"value", identity_str(stratum.value)}, {"draws", PyLong_FromUnsignedLongLong(stratum.draws)}});
    if (item == nullptr) {
      Py_DECREF(strata);
      return nullptr;
    }
    PyList_SetItem(strata, static_cast<Py_ssize_t>(i), item);
  }
  // make_dict steals `strata`, so the list is not released separately here.
  return make_dict({{"kind", to_str(training::sampler_kind_name(sampler->strategy))},
                    {"key", to_str(training::stratum_key_name(stratified->key))},
                    {"strata", strata}});
}

PyObject* get_profile(PyObject* self, void*) { return to_str(training::profile_name(native(self).profile())); }
PyObject* get_row_count(PyObject* self, void*) { return PyLong_FromSize_t(native(self).row_count()); }
PyObject* get_backing(PyObject* self, void*) { return to_str(store::backing_name(native(self).backing())); }
PyObject* get_materializes_rows(PyObject* self, void*) { return PyBool_FromLong(native(self).materializes_rows()); }

PyObject* get_row_ids(PyObject* self, void*) {
  const auto& rows = native(self).rows();
  // Built directly rather than through identity_list, with the same rule: any failed str releases
  // the partly filled list.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyObject* item = identity_str(rows[i].logical_id);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// --- type ---------------------------------------------------------------------

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Each entry runs through guarded, and every method uses the fast-call convention with keyword
// names. The four openers are static: they are the only way to create an instance, since the type
// cannot be called from Python.
PyMethodDef kMethods[] = {
    {"open_bytes", as_cfunction(guarded<open_bytes>), kFast | METH_STATIC,
     "open_bytes(artifact)\n--\n\n"
     "Verify a sealed training bundle held in a bytes object and open it in place.\n\n"
     "The bytes are never copied; the store keeps a reference to them, and rows are\n"
     "zero-copy read-only NumPy views whose buffer owner is that bytes object."},
    {"open_path", as_cfunction(guarded<open_path>), kFast | METH_STATIC,
     "open_path(path)\n--\n\n"
     "Copy a sealed training bundle file, under a shared lock, into an anonymous private\n"
     "temporary file (hashing every byte), map the copy read-only and verify it.\n\n"
     "The source's lock is released once it is copied. Rows are verified copies."},
    {"open_verified_path", as_cfunction(guarded<open_verified_path>), kFast | METH_STATIC,
     "open_verified_path(path, expected_artifact_sha256)\n--\n\n"
     "Open a sealed training bundle file whose SHA-256 must be expected_artifact_sha256,\n"
     "verify it through its descriptor, and keep the descriptor with a shared lock for\n"
     "the store's life. Only metadata is held; rows are read and verified on demand."},
    {"open_lazy_path", as_cfunction(guarded<open_lazy_path>), kFast | METH_STATIC,
     "open_lazy_path(path, expected_snapshot_id)\n--\n\n"
     "Open a sealed training bundle file whose snapshot identity must be expected_snapshot_id,\n"
     "verifying its header, catalog and index but no payload byte, and keep the descriptor\n"
     "with a shared lock for the store's life. Every row and label payload is verified\n"
     "against its sealed identity when it is read, so a rank hashes only what it delivers.\n"
     "The file's SHA-256 is never computed: physical_artifact_sha256 is None and execution\n"
     "is refused."},
    {"row_info", as_cfunction(guarded<row_info>), kFast,
     "row_info($self, logical_id)\n--\n\n"
     "Describe one row: its sealed metadata, payload identity, backing and whether\n"
     "row_numpy copies it. KeyError for a logical id the store does not hold."},
    {"row_table", as_cfunction(guarded<row_table>), kFast,
     "row_table($self)\n--\n\n"
     "Every row's sealed metadata in snapshot order, as columns, in one call: a dict\n"
     "with \"logical_id\", \"group\", \"label\", \"split\", \"element\" and \"byte_order\"\n"
     "(lists of str), \"shape\" (a list of tuples of int) and \"logical_bytes\" (a\n"
     "read-only NumPy uint64 array). Entry i of each column is what row_info(row_ids[i])\n"
     "says of that row."},
    {"row_numpy", as_cfunction(guarded<row_numpy>), kFast,
     "row_numpy($self, logical_id)\n--\n\n"
     "One row as a read-only NumPy array whose buffer owner is a bytes object: the\n"
     "artifact itself for open_bytes (no copy), else a verified copy of exactly the row."},
    {"row_label_payload_info", as_cfunction(guarded<row_label_payload_info>), kFast,
     "row_label_payload_info($self, logical_id, concept)\n--\n\n"
     "Describe the row's label association of one concept. KeyError with the logical\n"
     "id for an unknown row, with the concept for a row without it."},
    {"row_label_payload_numpy", as_cfunction(guarded<row_label_payload_numpy>), kFast,
     "row_label_payload_numpy($self, logical_id, concept)\n--\n\n"
     "The payload of a present label association as a read-only NumPy array, built\n"
     "as row_numpy builds rows."},
    {"batch_numpy", as_cfunction(guarded<batch_numpy>), kFast,
     "batch_numpy($self, logical_ids)\n--\n\n"
     "Resolve several immutable NumPy row views through one native call.\n\n"
     "Every id is resolved before any array is built; a failure yields no list."},
    {"row_numpy_widened", as_cfunction(guarded<row_numpy_widened>), kFast,
     "row_numpy_widened($self, logical_id)\n--\n\n"
     "One row as a read-only NumPy array of a NumPy dtype: an i24 row (little- or big-endian)\n"
     "as int32 holding its sign-extended samples, every other row exactly as row_numpy\n"
     "gives it. On the path backings the row is read and verified against its payload\n"
     "identity before it is widened; the array's buffer owner is a fresh bytes object\n"
     "(for an i24 row) or what row_numpy would use."},
    {"batch_numpy_widened", as_cfunction(guarded<batch_numpy_widened>), kFast,
     "batch_numpy_widened($self, logical_ids)\n--\n\n"
     "Several rows as row_numpy_widened gives them, through one native call, with the\n"
     "bounds of batch_numpy. The byte bound (256 MiB) counts the bytes the call\n"
     "materializes: the widened length (four bytes per i24 sample) of every row copied\n"
     "or widened; a row viewed in place (open_bytes, not i24) counts nothing.\n\n"
     "Every id is resolved and bounded before any row is read; a failure yields no list."},
    {"compile_epoch", as_cfunction(guarded<store_compile_epoch>), kFast, kCompileEpochDoc},
    {"execute_training_plan", as_cfunction(guarded<store_execute_training_plan>), kFast, kExecuteTrainingPlanDoc},
    {"execute_training_epoch", as_cfunction(guarded<store_execute_training_epoch>), kFast,
     kExecuteTrainingEpochDoc},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so every property is read-only from Python.
PyGetSetDef kGetSet[] = {
    {"snapshot_id", get_snapshot_id, nullptr, "Snapshot identity (the BCS2 root identity).", nullptr},
    {"spec_id", get_spec_id, nullptr, "Training spec identity.", nullptr},
    {"preprocessing_graph_id", get_preprocessing_graph_id, nullptr,
     "Preprocessing identity of the embedded spec, or None without one.", nullptr},
    {"fitted_state_id", get_fitted_state_id, nullptr, "Fitted-state identity of the embedded spec, or None.", nullptr},
    {"view_id", get_view_id, nullptr, "View identity of the embedded spec, or None.", nullptr},
    {"training_spec", get_training_spec, nullptr,
     "The complete embedded TrainingSpec (snapshot-v3 and later) as a dict; None for legacy\n"
     "snapshots, whose callers must reject that state rather than accept separately asserted metadata.",
     nullptr},
    {"dataset_roots", get_dataset_roots, nullptr, "The sealed dataset roots.", nullptr},
    {"decision_log_id", get_decision_log_id, nullptr, "Decision log identity.", nullptr},
    {"physical_artifact_sha256", get_physical_artifact_sha256, nullptr,
     "SHA-256 of the exact bytes verified; physical evidence only. None for\n\"path-lazy-verified\", which never hashes the whole file.", nullptr},
    {"decision_log_replay_state", get_decision_log_replay_state, nullptr,
     "\"replay-ready\" when the snapshot embeds its training program and decision log, else\n\"identity-bound\".",
     nullptr},
    {"training_program_id", get_training_program_id, nullptr, "Identity of the embedded training program, or None.",
     nullptr},
    {"stochastic_node_ids", get_stochastic_node_ids, nullptr, "Stochastic node identities of the program, or None.",
     nullptr},
    {"training_sampler", get_training_sampler, nullptr, "The embedded sampler as a dict, or None.", nullptr},
    {"semantic_descriptors", get_semantic_descriptors, nullptr,
     "The embedded program's eleven semantic documents as {role: canonical JSON bytes}, or None\n"
     "without a program. Each is the document the training spec names by identity.",
     nullptr},
    {"profile", get_profile, nullptr, "Training profile name.", nullptr},
    {"row_count", get_row_count, nullptr, "Number of rows.", nullptr},
    {"backing", get_backing, nullptr,
     "\"bytes-zero-copy\", \"path-private-validation\", \"path-verified-read\" or\n\"path-lazy-verified\".", nullptr},
    {"materializes_rows", get_materializes_rows, nullptr, "False for \"bytes-zero-copy\", True for the path backings.",
     nullptr},
    {"row_ids", get_row_ids, nullptr, "Logical row identifiers in snapshot order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDoc[] =
    "A validated, immutable view of a sealed KOVA BCS2 training bundle.\n\n"
    "The store owns the source it was opened from for its whole life: the bytes object\n"
    "(open_bytes), a private anonymous copy of the file mapped read-only (open_path), or\n"
    "the file's read-only descriptor under a shared lock (open_verified_path, open_lazy_path).\n"
    "Every NumPy\n"
    "row uses a bytes object as its buffer owner and never the store's own memory: the\n"
    "bytes object the store was opened from (a zero-copy view, the frame payload is never\n"
    "copied), or for the path backings a fresh bytes object holding exactly that row, read\n"
    "and verified against its payload identity. A row therefore stays valid after the\n"
    "store is released.";

// The type has no tp_new or tp_init slot. Instances are made only by wrap, and store_dealloc
// releases both the native store and the artifact.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The basic size makes room for StoreObject's two pointers after the object header.
// DISALLOW_INSTANTIATION keeps the type from being called, and IMMUTABLETYPE keeps its attributes
// from being reassigned.
PyType_Spec kSpec = {
    "kova.TrainingWindowStore",
    sizeof(StoreObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

PyObject* create_type() { return PyType_FromSpec(&kSpec); }

}  // namespace

// Exported so code outside this file can reach the native store behind an instance, with the same
// unchecked dereference as native.
const TrainingWindowStore& store_native(PyObject* self) { return native(self); }

// Hands create_once the slot and the builder. Both wrap and the module's registration reach the
// type through this function.
PyObject* training_window_store_type() { return create_once(&type_slot, create_type); }

}  // namespace kova::py
