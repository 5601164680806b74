#include "python/numpy_array.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace kova::py {
namespace {

// Names used on every call, interned once per process.
enum Name : std::uint8_t {
  kNumpy,
  kFrombuffer,
  kNdarray,
  kDtype,
  kCount,
  kOffset,
  kReshape,
  kFlags,
  kWriteable,
  kBuffer,
  kNameCount
};

constexpr std::array<const char*, kNameCount> kNameText = {"numpy",   "frombuffer", "ndarray",   "dtype",     "count",
                                                           "offset",  "reshape",    "flags",     "writeable", "__buffer__"};

PyObject* g_names_slot = nullptr;
PyObject* g_names[kNameCount] = {};

PyObject* create_names() {
  PyObject* tuple = PyTuple_New(kNameCount);
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < kNameCount; ++i) {
    PyObject* name = PyUnicode_InternFromString(kNameText[i]);
    if (name == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    g_names[i] = name;  // kept alive by the tuple, which lives for the process
    PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), name);
  }
  return tuple;
}

bool ensure_names() { return create_once(&g_names_slot, create_names) != nullptr; }

PyObject* shape_tuple(std::span<const std::uint64_t> shape) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyObject* dim = PyLong_FromUnsignedLongLong(shape[i]);
    if (dim == nullptr || PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), dim) != 0) {
      Py_DECREF(tuple);
      return nullptr;
    }
  }
  return tuple;
}

// Sets `value` (a new reference, stolen) under `key`.
bool set_kw(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) return false;
  const int status = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return status == 0;
}

// The dtype texts of the dense elements. numpy_dtype hands out these very
// pointers, so a text's position identifies its cached dtype object.
constexpr std::array<const char*, 21> kDtypeText = {"i1",  "u1",  "?",   "<i2", ">i2", "<i4", ">i4",
                                                    "<i8", ">i8", "<u2", ">u2", "<u4", ">u4", "<u8",
                                                    ">u8", "<f2", ">f2", "<f4", ">f4", "<f8", ">f8"};
constexpr std::size_t kDtypeCount = kDtypeText.size();

// The position of an element's dtype text, or -1 without a direct dtype.
int dtype_index(ElementType element, ByteOrder order) {
  const int big = order == ByteOrder::Little ? 0 : 1;
  switch (element) {
    case ElementType::I8: return 0;
    case ElementType::U8:
    case ElementType::Bytes: return 1;
    case ElementType::Bool: return 2;
    case ElementType::I16: return 3 + big;
    case ElementType::I32: return 5 + big;
    case ElementType::I64: return 7 + big;
    case ElementType::U16: return 9 + big;
    case ElementType::U32: return 11 + big;
    case ElementType::U64: return 13 + big;
    case ElementType::F16: return 15 + big;
    case ElementType::F32: return 17 + big;
    case ElementType::F64: return 19 + big;
    case ElementType::I24:
    case ElementType::Utf8: return -1;
  }
  return -1;
}

// What every array needs of NumPy, found once per process: numpy.frombuffer,
// numpy.ndarray, numpy.dtype and the dtype object of every dtype text.
enum NumpyPart : std::size_t { kPartFrombuffer, kPartNdarray, kPartDtype, kPartFirstDtype, kPartCount = kPartFirstDtype + kDtypeCount };

PyObject* g_numpy_slot = nullptr;

// Called by create_once, which holds its lock: the names are made first,
// outside it (see ReadOnlyArrays::open).
PyObject* create_numpy_parts() {
  // An imported numpy is found in sys.modules; otherwise it is imported.
  PyObject* numpy = PyImport_GetModule(g_names[kNumpy]);
  if (numpy == nullptr) {
    if (PyErr_Occurred()) return nullptr;
    numpy = PyImport_Import(g_names[kNumpy]);
    if (numpy == nullptr) return nullptr;
  }
  PyObject* parts = PyTuple_New(kPartCount);
  bool ok = parts != nullptr;
  const Name attributes[] = {kFrombuffer, kNdarray, kDtype};
  for (std::size_t i = 0; ok && i < std::size(attributes); ++i) {
    PyObject* attribute = PyObject_GetAttr(numpy, g_names[attributes[i]]);
    ok = attribute != nullptr && PyTuple_SetItem(parts, static_cast<Py_ssize_t>(i), attribute) == 0;
  }
  for (std::size_t i = 0; ok && i < kDtypeCount; ++i) {
    PyObject* dtype = PyObject_CallFunction(PyTuple_GetItem(parts, kPartDtype), "s", kDtypeText[i]);
    ok = dtype != nullptr && PyTuple_SetItem(parts, static_cast<Py_ssize_t>(kPartFirstDtype + i), dtype) == 0;
  }
  Py_DECREF(numpy);
  if (!ok) {
    Py_XDECREF(parts);
    return nullptr;
  }
  return parts;
}

// A borrowed part; the tuple lives for the process.
PyObject* numpy_part(PyObject* parts, std::size_t part) { return PyTuple_GetItem(parts, static_cast<Py_ssize_t>(part)); }

}  // namespace

const char* numpy_dtype(ElementType element, ByteOrder order) {
  const int index = dtype_index(element, order);
  return index < 0 ? nullptr : kDtypeText[static_cast<std::size_t>(index)];
}

ReadOnlyArrays::~ReadOnlyArrays() {
  Py_XDECREF(dims_);
  Py_XDECREF(kwargs_);
}

bool ReadOnlyArrays::open() {
  if (parts_ != nullptr) return true;
  if (!ensure_names()) return false;
  parts_ = create_once(&g_numpy_slot, create_numpy_parts);
  return parts_ != nullptr;
}

PyObject* ReadOnlyArrays::dtype_object(const char* dtype) {
  for (std::size_t i = 0; i < kDtypeCount; ++i) {
    if (kDtypeText[i] == dtype) return Py_NewRef(numpy_part(parts_, kPartFirstDtype + i));
  }
  // A text numpy_dtype did not hand out: NumPy reads it.
  return PyObject_CallFunction(numpy_part(parts_, kPartDtype), "s", dtype);
}

PyObject* ReadOnlyArrays::dims(std::span<const std::uint64_t> shape) {
  if (dims_ == nullptr || !std::equal(shape.begin(), shape.end(), shape_.begin(), shape_.end())) {
    PyObject* dims = shape_tuple(shape);
    if (dims == nullptr) return nullptr;
    Py_XDECREF(dims_);
    dims_ = dims;
    shape_.assign(shape.begin(), shape.end());
  }
  return dims_;
}

PyObject* ReadOnlyArrays::reshape(PyObject* flat, std::span<const std::uint64_t> shape) {
  if (flat == nullptr) return nullptr;
  PyObject* tuple = dims(shape);
  PyObject* array = tuple != nullptr ? PyObject_CallMethodObjArgs(flat, g_names[kReshape], tuple, nullptr) : nullptr;
  Py_DECREF(flat);
  return array;
}

PyObject* ReadOnlyArrays::window(PyObject* buffer, const char* dtype, std::uint64_t count, std::uint64_t offset,
                                 std::span<const std::uint64_t> shape) {
  std::uint64_t elements = 1;
  bool exact = true;
  for (const std::uint64_t dim : shape) exact = exact && !__builtin_mul_overflow(elements, dim, &elements);
  if (!exact || elements != count) return window_by_frombuffer(buffer, dtype, count, offset, shape);

  // numpy.ndarray(shape, dtype, buffer, offset): the same array as
  // frombuffer's window reshaped, made in one step with `buffer` as its
  // base. The buffer is read-only, so the array is.
  PyObject* tuple = dims(shape);
  if (tuple == nullptr) return nullptr;
  PyObject* descr = dtype_object(dtype);
  if (descr == nullptr) return nullptr;
  PyObject* start = PyLong_FromUnsignedLongLong(offset);
  if (start == nullptr) {
    Py_DECREF(descr);
    return nullptr;
  }
  PyObject* args = PyTuple_Pack(4, tuple, descr, buffer, start);
  Py_DECREF(descr);
  Py_DECREF(start);
  if (args == nullptr) return nullptr;
  PyObject* array = PyObject_Call(numpy_part(parts_, kPartNdarray), args, nullptr);
  Py_DECREF(args);
  return array;
}

PyObject* ReadOnlyArrays::window_by_frombuffer(PyObject* buffer, const char* dtype, std::uint64_t count,
                                               std::uint64_t offset, std::span<const std::uint64_t> shape) {
  if (kwargs_ == nullptr) {
    kwargs_ = PyDict_New();
    if (kwargs_ == nullptr) return nullptr;
  }
  PyObject* args = PyTuple_Pack(1, buffer);
  if (args == nullptr) return nullptr;
  if (!set_kw(kwargs_, g_names[kDtype], dtype_object(dtype)) ||
      !set_kw(kwargs_, g_names[kCount], PyLong_FromUnsignedLongLong(count)) ||
      !set_kw(kwargs_, g_names[kOffset], PyLong_FromUnsignedLongLong(offset))) {
    Py_DECREF(args);
    return nullptr;
  }
  PyObject* flat = PyObject_Call(numpy_part(parts_, kPartFrombuffer), args, kwargs_);
  Py_DECREF(args);
  if (flat == nullptr || (shape.size() == 1 && shape[0] == count)) return flat;
  return reshape(flat, shape);
}

PyObject* ReadOnlyArrays::whole(PyObject* buffer, const char* dtype, std::span<const std::uint64_t> shape) {
  PyObject* args = PyTuple_Pack(1, buffer);
  if (args == nullptr) return nullptr;
  PyObject* kwargs = PyDict_New();
  if (kwargs == nullptr || !set_kw(kwargs, g_names[kDtype], PyUnicode_FromString(dtype))) {
    Py_XDECREF(kwargs);
    Py_DECREF(args);
    return nullptr;
  }
  PyObject* flat = PyObject_Call(numpy_part(parts_, kPartFrombuffer), args, kwargs);
  Py_DECREF(kwargs);
  Py_DECREF(args);
  PyObject* array = reshape(flat, shape);
  if (array == nullptr) return nullptr;
  PyObject* flags = PyObject_GetAttr(array, g_names[kFlags]);
  if (flags == nullptr || PyObject_SetAttr(flags, g_names[kWriteable], Py_False) != 0) {
    Py_XDECREF(flags);
    Py_DECREF(array);
    return nullptr;
  }
  Py_DECREF(flags);
  return array;
}

bool exports_own_bytes(PyObject* obj) {
  if (PyBytes_CheckExact(obj)) return true;
  if (!ensure_names()) return false;
  // Only a class that defines __buffer__ itself can export other memory; a
  // subclass that inherits the attribute gets bytes' own.
  auto* bytes_type = reinterpret_cast<PyObject*>(&PyBytes_Type);
  PyObject* own = PyObject_GetAttr(bytes_type, g_names[kBuffer]);
  if (own == nullptr) PyErr_Clear();
  PyObject* theirs = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), g_names[kBuffer]);
  if (theirs == nullptr) PyErr_Clear();
  const bool same = own == theirs;
  Py_XDECREF(own);
  Py_XDECREF(theirs);
  return same;
}

}  // namespace kova::py
