/*
 * Maps a File read-only and private so its bytes can be read as a span. The mapping is unmapped on
 * destruction or move-assignment. map takes its length from File::status at call time. A null
 * data_ with size_ 0 is the empty state, shared by empty files and moved-from objects.
 */
#include "platform/mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>

namespace kova::platform {

PosixResult<ReadOnlyMapping> ReadOnlyMapping::map(const File& file) {
  auto status = file.status();
  if (!status) return posix_error("map " + file.name(), status.error().error_number());
  // mmap rejects a zero length, so an empty file never reaches it.
  if (status->size == 0) return ReadOnlyMapping(nullptr, 0);
  // Where size_t is narrower than 64 bits, a larger file cannot be mapped.
  if (status->size > std::numeric_limits<std::size_t>::max()) return posix_error("map " + file.name(), EFBIG);
  const auto size = static_cast<std::size_t>(status->size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (data == MAP_FAILED) return posix_error("map " + file.name(), errno);
  return ReadOnlyMapping(data, size);
}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() { release(); }

void ReadOnlyMapping::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kova::platform
