// The binding layer's one convention: argument extraction against a
// parameter table, conversions with interpreter-style TypeErrors, and the
// mapping of native failures to Python exceptions. No semantics live here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kova::py {

// A vectorcall entry point (METH_FASTCALL | METH_KEYWORDS).
using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline PyCFunction as_cfunction(FastFunction f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Failure mapping. Each sets the exception and returns nullptr.
PyObject* raise_value_error(std::string_view message);
PyObject* raise_os_error(std::string_view message);
PyObject* raise_key_error(std::string_view key);
PyObject* raise_type_error(std::string_view message);
// An internal invariant broke: the module's fault exception, which derives
// from BaseException so that `except Exception` does not swallow it.
PyObject* raise_fault(std::string_view message);
PyObject* fault_exception_type();

// The one mapping of a typed native failure to its Python exception:
// Invalid -> ValueError, Io -> OSError, NotFound -> KeyError (the text is the
// key), Fault -> kova.InternalFault. Every native error type reaches Python
// through it, with its text() as the message.
PyObject* raise_failure(FailureKind kind, std::string_view text);
template <ErrorValue E>
PyObject* raise_failure(const E& error) {
  return raise_failure(failure_kind_of(error), error.text());
}

// Runs an entry point so that no C++ exception crosses into the interpreter:
// an allocation failure (list-sized buffers, large documents) becomes
// MemoryError, any other exception the module's fault exception. Every
// published function and method is registered through it.
template <FastFunction F>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return F(self, args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_fault(e.what());
  } catch (...) {
    return raise_fault("unexpected native exception");
  }
}

struct Param {
  const char* name;
  bool required;
};

// Parameters [0, positional) are positional-or-keyword; the rest are
// keyword-only (they follow the `*` of the text signature).
struct Signature {
  const char* function;
  std::span<const Param> params;
  std::size_t positional;
};

// Fills out[i] with a borrowed reference to the i-th parameter's value, or
// nullptr when an optional parameter is absent. Returns false with TypeError
// set on a missing, duplicated, unexpected or surplus argument.
bool parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out);

// Conversions. Each returns false with "argument 'name': ..." TypeError set.
bool convert_str(PyObject* obj, const char* param, std::string_view* out);
bool convert_bytes(PyObject* obj, const char* param, std::span<const std::uint8_t>* out);
// Any sequence of non-negative integers fitting in 64 bits, except str.
bool convert_u64_sequence(PyObject* obj, const char* param, std::vector<std::uint64_t>* out);
// Python `None` counts as absent.
inline bool is_absent(PyObject* obj) { return obj == nullptr || obj == Py_None; }

// The qualified type name of an object, for error texts ("int", "list").
std::string type_name(PyObject* obj);

// Results.
PyObject* to_str(std::string_view text);
PyObject* to_bytes(std::span<const std::uint8_t> bytes);
inline PyObject* to_bytes(std::string_view text) {
  return to_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Creates a shared value once per process. A thread that finds another
// thread creating it waits with the interpreter lock released.
PyObject* create_once(PyObject** slot, PyObject* (*create)());

}  // namespace kova::py
