// Read-only NumPy arrays over retained bytes objects: the one way the module
// hands payload bytes to NumPy. The array is made by numpy.frombuffer over
// the bytes object, reshaped, and marked read-only, so the bytes object is
// the array's buffer owner and the array outlives whatever produced it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/element.h"
#include "python/binding.h"

namespace kova::py {

// The NumPy dtype of a dense element in a byte order, or nullptr for the
// element types without a direct dtype (i24, utf8).
const char* numpy_dtype(ElementType element, ByteOrder order);

// Makes arrays with one NumPy import and one set of cached names, for one
// array or a batch of them. Not copyable; releases what it holds.
class ReadOnlyArrays {
 public:
  ReadOnlyArrays() = default;
  ReadOnlyArrays(const ReadOnlyArrays&) = delete;
  ReadOnlyArrays& operator=(const ReadOnlyArrays&) = delete;
  ~ReadOnlyArrays();

  // Imports numpy and finds numpy.frombuffer. False with an exception set.
  bool open();

  // numpy.frombuffer(buffer, dtype=dtype, count=count, offset=offset)
  //   .reshape(shape), read-only.
  // `buffer` must be a bytes object whose buffer is its own contents
  // (exports_own_bytes): NumPy gets its read-only buffer, so the array is
  // read-only from the start and flags.writeable needs no second call.
  // Likewise a one-axis shape of `count` is frombuffer's own shape, so no
  // reshape is called for it. Either way the array's base is `buffer`.
  PyObject* window(PyObject* buffer, const char* dtype, std::uint64_t count, std::uint64_t offset,
                   std::span<const std::uint64_t> shape);
  // The same over the whole buffer: numpy.frombuffer(buffer, dtype=dtype),
  // reshaped, then flags.writeable = False whatever the buffer exported.
  PyObject* whole(PyObject* buffer, const char* dtype, std::span<const std::uint64_t> shape);

 private:
  PyObject* reshape(PyObject* flat, std::span<const std::uint64_t> shape);
  // The dtype object of a dtype text, made once per ReadOnlyArrays (the
  // texts are numpy_dtype's literals, so the pointer identifies them).
  PyObject* dtype_object(const char* dtype);

  PyObject* frombuffer_ = nullptr;
  PyObject* dtype_type_ = nullptr;
  const char* dtype_text_ = nullptr;
  PyObject* dtype_ = nullptr;
  // The last shape and its tuple: rows of a batch mostly share one shape.
  std::vector<std::uint64_t> shape_;
  PyObject* dims_ = nullptr;
  PyObject* kwargs_ = nullptr;  // reused across calls; frombuffer keeps no reference
};

// Whether `obj` (a bytes object or subclass) exports its own contents as its
// buffer. A subclass may define __buffer__ (Python 3.12 and later) and export
// other memory; NumPy would then view bytes that were never verified.
bool exports_own_bytes(PyObject* obj);

}  // namespace kova::py
