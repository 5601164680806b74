// Read-only NumPy arrays over retained bytes objects: the one way the module
// hands payload bytes to NumPy. The array views the bytes object's buffer
// with the payload's dtype and shape and is read-only, so the bytes object
// is the array's buffer owner and the array outlives whatever produced it.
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

// Makes arrays for one call (one array or a batch of them) with the NumPy
// functions and dtype objects found once per process. Not copyable;
// releases what it holds.
class ReadOnlyArrays {
 public:
  ReadOnlyArrays() = default;
  ReadOnlyArrays(const ReadOnlyArrays&) = delete;
  ReadOnlyArrays& operator=(const ReadOnlyArrays&) = delete;
  ~ReadOnlyArrays();

  // Imports numpy (once per process) and finds what the arrays need. False
  // with an exception set.
  bool open();

  // The array numpy.frombuffer(buffer, dtype=dtype, count=count,
  // offset=offset).reshape(shape) gives, read-only, with `buffer` as its
  // base. `buffer` must be a bytes object whose buffer is its own contents
  // (exports_own_bytes): NumPy gets its read-only buffer, so the array is
  // read-only from the start and flags.writeable needs no second call.
  // When the shape holds exactly `count` elements the array is made in one
  // step, numpy.ndarray(shape, dtype, buffer, offset); otherwise frombuffer
  // and reshape run as written and raise NumPy's own error.
  PyObject* window(PyObject* buffer, const char* dtype, std::uint64_t count, std::uint64_t offset,
                   std::span<const std::uint64_t> shape);
  // The same over the whole buffer: numpy.frombuffer(buffer, dtype=dtype),
  // reshaped, then flags.writeable = False whatever the buffer exported.
  PyObject* whole(PyObject* buffer, const char* dtype, std::span<const std::uint64_t> shape);

 private:
  PyObject* window_by_frombuffer(PyObject* buffer, const char* dtype, std::uint64_t count, std::uint64_t offset,
                                 std::span<const std::uint64_t> shape);
  PyObject* reshape(PyObject* flat, std::span<const std::uint64_t> shape);
  // The shape as a tuple (borrowed): the last one is kept, since rows of a
  // batch mostly share one shape.
  PyObject* dims(std::span<const std::uint64_t> shape);
  // The dtype object of a dtype text (a new reference): numpy_dtype's texts
  // have theirs made once per process.
  PyObject* dtype_object(const char* dtype);

  PyObject* parts_ = nullptr;  // borrowed; lives for the process
  std::vector<std::uint64_t> shape_;
  PyObject* dims_ = nullptr;
  PyObject* kwargs_ = nullptr;  // reused across calls; frombuffer keeps no reference
};

// Whether `obj` (a bytes object or subclass) exports its own contents as its
// buffer. A subclass may define __buffer__ (Python 3.12 and later) and export
// other memory; NumPy would then view bytes that were never verified.
bool exports_own_bytes(PyObject* obj);

}  // namespace kova::py
