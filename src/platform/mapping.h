// A read-only memory mapping of a whole file, unmapped by its destructor.
// The bytes stay valid while the mapping lives, provided the file is not
// shortened meanwhile (reading past a shortened end raises SIGBUS); callers
// map files that nobody else writes, such as an anonymous temporary copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file.h"
#include "platform/posix_error.h"

namespace kova::platform {

class ReadOnlyMapping {
 public:
  // Maps all of `file` as its status reports it now. An empty file gives an
  // empty mapping (the system maps no zero-length ranges). Failure context:
  // "map <name>".
  static PosixResult<ReadOnlyMapping> map(const File& file);

  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping();

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  ReadOnlyMapping(void* data, std::size_t size) : data_(data), size_(size) {}
  void release();
  void* data_;
  std::size_t size_;
};

}  // namespace kova::platform
