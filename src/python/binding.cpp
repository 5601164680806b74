/*
 * Helpers for CPython extension functions that take vectorcall-style arguments. parse_arguments
 * places positional and keyword arguments into slots described by a Signature. The convert_*
 * functions check and convert one argument each. The raise_* functions set a Python exception and
 * return nullptr, so a caller can return their result directly. raise_failure picks the exception
 * class from a FailureKind, and create_once builds shared objects such as the InternalFault type
 * lazily under a mutex. Each failure path sets a Python exception before returning false or
 * nullptr.
 */
#include "python/binding.h"

#include <cstring>
#include <mutex>

namespace kova::py {

namespace {

std::string fn(const Signature& sig) { return std::string(sig.function) + "()"; }

// Linear search over the parameter names; -1 means no parameter has that name.
Py_ssize_t find_param(const Signature& sig, PyObject* name) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, sig.params[i].name) == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

}  // namespace

// out must have room for sig.params.size() pointers and receives borrowed references, nullptr for
// parameters not given. The first sig.positional parameters are the positional ones, so positional
// argument i fills slot i.
bool parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
  const std::size_t count = sig.params.size();
  // Cleared first so the duplicate and missing checks below can read nullptr as "not given".
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;

  // Example: with positional 2 and three arguments passed, the message is "f() takes at most 2
  // positional arguments (3 given)".
  if (static_cast<std::size_t>(nargs) > sig.positional) {
    std::string message;
    if (count == 0) {
      message = fn(sig) + " takes no arguments (" + std::to_string(nargs) + " given)";
    } else if (sig.positional == 0) {
      message = fn(sig) + " takes no positional arguments";
    } else {
      message = fn(sig) + " takes at most " + std::to_string(sig.positional) + " positional argument" +
                (sig.positional == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)";
    }
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  // kwnames is nullptr when the call passes no keywords.
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GetItem(kwnames, k);
    if (name == nullptr) return false;
    const Py_ssize_t index = find_param(sig, name);
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", fn(sig).c_str(), name);
      return false;
    }
    // A slot that is already set was filled by a positional argument; index + 1 gives its
    // one-based position in the message.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s given by name ('%s') and position (%zd)", fn(sig).c_str(),
                   sig.params[index].name, index + 1);
      return false;
    }
    // Keyword values follow the positional ones in args, in kwnames order.
    out[index] = args[nargs + k];
  }

  // This runs only after all keywords are placed, so a required parameter given by name is not
  // reported missing. Parameters before sig.positional are reported with their one-based position;
  // the rest are reported as keyword-only.
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i] == nullptr && sig.params[i].required) {
      if (i < sig.positional) {
        PyErr_Format(PyExc_TypeError, "%s missing required argument '%s' (pos %zu)", fn(sig).c_str(),
                     sig.params[i].name, i + 1);
      } else {
        PyErr_Format(PyExc_TypeError, "%s missing required keyword-only argument '%s'", fn(sig).c_str(),
                     sig.params[i].name);
      }
      return false;
    }
  }
  return true;
}

// If reading __name__ or converting it to UTF-8 fails, the error is cleared and "object" is used,
// so building a message never leaves a stray exception set.
std::string type_name(PyObject* obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  if (name == nullptr) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  std::string result = text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : "object";
  if (text == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return result;
}

// Always returns false, so a converter can return its result directly.
static bool type_mismatch(PyObject* obj, const char* param, const char* expected) {
  const std::string message =
      std::string("argument '") + param + "': must be " + expected + ", not " + type_name(obj);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool convert_str(PyObject* obj, const char* param, std::string_view* out) {
  if (!PyUnicode_Check(obj)) return type_mismatch(obj, param, "str");
  Py_ssize_t size = 0;
  // The view points into the str's cached UTF-8 buffer and stays valid only while obj is alive.
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) {
    // Lone surrogates cannot be encoded as UTF-8.
    PyErr_Clear();
    const std::string message = std::string("argument '") + param + "': must be valid UTF-8 text";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  *out = std::string_view(text, static_cast<std::size_t>(size));
  return true;
}

bool convert_bytes(PyObject* obj, const char* param, std::span<const std::uint8_t>* out) {
  if (!PyBytes_Check(obj)) return type_mismatch(obj, param, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) != 0) return false;
  *out = std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
  return true;
}

bool convert_u64_sequence(PyObject* obj, const char* param, std::vector<std::uint64_t>* out) {
  // str counts as a sequence, so it is rejected explicitly rather than read as one item per
  // character.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return type_mismatch(obj, param, "a sequence of integers");
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return false;
  // out is cleared only after the type check; if a later item fails, it keeps the items converted
  // so far.
  out->clear();
  out->reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    if (!PyLong_Check(item)) {
      const bool ok = type_mismatch(item, param, "a sequence of integers");
      Py_DECREF(item);
      return ok;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(item);
    Py_DECREF(item);
    // PyLong_AsUnsignedLongLong returns -1 cast to unsigned for negative or too-large values;
    // PyErr_Occurred separates that from a real 2**64-1. The overflow error is then replaced by a
    // TypeError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      const std::string message =
          std::string("argument '") + param + "': items must be non-negative integers below 2**64";
      PyErr_SetString(PyExc_TypeError, message.c_str());
      return false;
    }
    out->push_back(static_cast<std::uint64_t>(value));
  }
  return true;
}

static PyObject* raise_with(PyObject* type, std::string_view message) {
  // If building the message string fails, that failure's exception stays set and nullptr is still
  // returned.
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise_value_error(std::string_view message) { return raise_with(PyExc_ValueError, message); }
PyObject* raise_os_error(std::string_view message) { return raise_with(PyExc_OSError, message); }
PyObject* raise_type_error(std::string_view message) { return raise_with(PyExc_TypeError, message); }
// The key text itself becomes the KeyError's argument.
PyObject* raise_key_error(std::string_view key) { return raise_with(PyExc_KeyError, key); }

// create_once fills this slot once; nothing here clears it.
static PyObject* fault_slot = nullptr;

static PyObject* create_fault_type() {
  // A BaseException subclass, so except Exception handlers do not catch it.
  return PyErr_NewExceptionWithDoc(
      "kova.InternalFault",
      "An internal invariant of kova broke. Derives from BaseException so that ordinary\n"
      "`except Exception` handlers do not swallow it.",
      PyExc_BaseException, nullptr);
}

PyObject* fault_exception_type() { return create_once(&fault_slot, create_fault_type); }

PyObject* raise_fault(std::string_view message) {
  PyObject* type = fault_exception_type();
  if (type == nullptr) return nullptr;
  return raise_with(type, message);
}

PyObject* raise_failure(FailureKind kind, std::string_view text) {
  switch (kind) {
    case FailureKind::Invalid: return raise_value_error(text);
    case FailureKind::Io: return raise_os_error(text);
    case FailureKind::NotFound: return raise_key_error(text);
    case FailureKind::Fault: return raise_fault(text);
  }
  // A kind outside the listed cases is raised as InternalFault.
  return raise_fault(text);
}

PyObject* to_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* to_bytes(std::span<const std::uint8_t> bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

// Returns with the interpreter lock held. The first check skips the mutex once the slot is set;
// the second, under the mutex, stops two threads from both calling create.
PyObject* create_once(PyObject** slot, PyObject* (*create)()) {
  static std::mutex mutex;
  if (*slot != nullptr) return *slot;
  // Wait for a concurrent creator without holding the interpreter lock.
  PyThreadState* state = PyEval_SaveThread();
  mutex.lock();
  // The interpreter lock is taken back before create() runs, since create uses the Python API.
  PyEval_RestoreThread(state);
  // If create fails it returns nullptr with an exception set; the slot stays empty, so a later
  // call tries again.
  if (*slot == nullptr) *slot = create();
  PyObject* result = *slot;
  mutex.unlock();
  return result;
}

}  // namespace kova::py
