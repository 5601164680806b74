#include "python/numpy_array.h"

#include <algorithm>
#include <array>

namespace kova::py {
namespace {

// Names used on every call, interned once per process.
enum Name : std::uint8_t { kNumpy, kFrombuffer, kDtype, kCount, kOffset, kReshape, kFlags, kWriteable, kBuffer, kNameCount };

constexpr std::array<const char*, kNameCount> kNameText = {"numpy", "frombuffer", "dtype", "count",     "offset",
                                                           "reshape", "flags",    "writeable", "__buffer__"};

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

}  // namespace

const char* numpy_dtype(ElementType element, ByteOrder order) {
  const bool little = order == ByteOrder::Little;
  switch (element) {
    case ElementType::I8: return "i1";
    case ElementType::U8:
    case ElementType::Bytes: return "u1";
    case ElementType::Bool: return "?";
    case ElementType::I16: return little ? "<i2" : ">i2";
    case ElementType::I32: return little ? "<i4" : ">i4";
    case ElementType::I64: return little ? "<i8" : ">i8";
    case ElementType::U16: return little ? "<u2" : ">u2";
    case ElementType::U32: return little ? "<u4" : ">u4";
    case ElementType::U64: return little ? "<u8" : ">u8";
    case ElementType::F16: return little ? "<f2" : ">f2";
    case ElementType::F32: return little ? "<f4" : ">f4";
    case ElementType::F64: return little ? "<f8" : ">f8";
    case ElementType::I24:
    case ElementType::Utf8: return nullptr;
  }
  return nullptr;
}

ReadOnlyArrays::~ReadOnlyArrays() {
  Py_XDECREF(dims_);
  Py_XDECREF(dtype_);
  Py_XDECREF(dtype_type_);
  Py_XDECREF(kwargs_);
  Py_XDECREF(frombuffer_);
}

bool ReadOnlyArrays::open() {
  if (frombuffer_ != nullptr) return true;
  if (!ensure_names()) return false;
  // An imported numpy is found in sys.modules; otherwise it is imported.
  PyObject* numpy = PyImport_GetModule(g_names[kNumpy]);
  if (numpy == nullptr) {
    if (PyErr_Occurred()) return false;
    numpy = PyImport_Import(g_names[kNumpy]);
    if (numpy == nullptr) return false;
  }
  frombuffer_ = PyObject_GetAttr(numpy, g_names[kFrombuffer]);
  dtype_type_ = frombuffer_ != nullptr ? PyObject_GetAttr(numpy, g_names[kDtype]) : nullptr;
  Py_DECREF(numpy);
  if (dtype_type_ == nullptr) {
    Py_CLEAR(frombuffer_);
    return false;
  }
  kwargs_ = PyDict_New();
  return kwargs_ != nullptr;
}

PyObject* ReadOnlyArrays::dtype_object(const char* dtype) {
  if (dtype_text_ != dtype) {
    PyObject* object = PyObject_CallFunction(dtype_type_, "s", dtype);
    if (object == nullptr) return nullptr;
    Py_XDECREF(dtype_);
    dtype_ = object;
    dtype_text_ = dtype;
  }
  return Py_NewRef(dtype_);
}

PyObject* ReadOnlyArrays::reshape(PyObject* flat, std::span<const std::uint64_t> shape) {
  if (flat == nullptr) return nullptr;
  if (dims_ == nullptr || !std::equal(shape.begin(), shape.end(), shape_.begin(), shape_.end())) {
    PyObject* dims = shape_tuple(shape);
    if (dims == nullptr) {
      Py_DECREF(flat);
      return nullptr;
    }
    Py_XDECREF(dims_);
    dims_ = dims;
    shape_.assign(shape.begin(), shape.end());
  }
  PyObject* array = PyObject_CallMethodObjArgs(flat, g_names[kReshape], dims_, nullptr);
  Py_DECREF(flat);
  return array;
}

PyObject* ReadOnlyArrays::window(PyObject* buffer, const char* dtype, std::uint64_t count, std::uint64_t offset,
                                 std::span<const std::uint64_t> shape) {
  PyObject* args = PyTuple_Pack(1, buffer);
  if (args == nullptr) return nullptr;
  if (!set_kw(kwargs_, g_names[kDtype], dtype_object(dtype)) ||
      !set_kw(kwargs_, g_names[kCount], PyLong_FromUnsignedLongLong(count)) ||
      !set_kw(kwargs_, g_names[kOffset], PyLong_FromUnsignedLongLong(offset))) {
    Py_DECREF(args);
    return nullptr;
  }
  PyObject* flat = PyObject_Call(frombuffer_, args, kwargs_);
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
  PyObject* flat = PyObject_Call(frombuffer_, args, kwargs);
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
