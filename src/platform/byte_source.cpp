/*
 * Gets a FileByteSource's length from fstat on the borrowed descriptor, which, unlike lseek,
 * leaves its offset unchanged.
 */
#include "platform/byte_source.h"

#include <sys/stat.h>

#include <cerrno>

namespace kova::platform {

PosixResult<std::uint64_t> FileByteSource::size() const {
  struct stat st{};
  if (::fstat(reader_.fd(), &st) != 0) return posix_error(name_.empty() ? std::string("inspect") : "inspect " + name_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kova::platform
