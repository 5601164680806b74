// ByteSource: positioned reads of a range of an immutable byte sequence,
// the one thing a lazily verified store needs of where its artifact lives.
// FileByteSource reads a local file through a descriptor it does not own;
// a range-read source (HTTP range requests, an object store) can implement
// the same two calls without any change to what the store verifies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/file.h"
#include "platform/posix_error.h"

namespace kova::platform {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The source's length in bytes.
  virtual PosixResult<std::uint64_t> size() const = 0;
  // Exactly out.size() bytes from `offset`; the end coming first is the
  // failure with error number 0 ("unexpected end of file").
  virtual PosixResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// A local file through a borrowed descriptor (pread; fstat for the size,
// so the descriptor's offset never moves). The descriptor must outlive it.
// Failure contexts: "read <name>", "inspect <name>" (the system text alone
// for a read without a name).
class FileByteSource final : public ByteSource {
 public:
  explicit FileByteSource(int fd, std::string name = {}) : reader_(fd, name), name_(std::move(name)) {}
  PosixResult<std::uint64_t> size() const override;
  PosixResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return reader_.read_exact_at(offset, out);
  }

 private:
  FileReader reader_;
  std::string name_;
};

}  // namespace kova::platform
