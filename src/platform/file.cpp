/*
 * Implements descriptor access for borrowed descriptors (FileReader) and owned ones (File). Reads
 * and writes first check their range with fits_offset. They then loop through transfer_fully with
 * pread or pwrite and turn its errno or short count into a PosixError. Anonymous temporaries try
 * an unnamed O_TMPFILE file first and fall back to a named file that is removed at once. Failure
 * contexts carry the file's name, so messages say which file failed.
 */
#include "platform/file.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <vector>

namespace kova::platform {

namespace {

// pread/pwrite take an off_t; larger offsets cannot name a position.
bool fits_offset(std::uint64_t offset, std::size_t size) {
  // off_t is signed, so its maximum caps every position; testing size <= kMax - offset avoids
  // computing offset + size, which could overflow. Example: offset kMax passes with size 0 and
  // fails with size 1.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  return offset <= kMax && size <= kMax - offset;
}

}  // namespace

// --- FileReader -------------------------------------------------------------

std::string FileReader::context(const char* operation) const {
  // An unnamed reader gives an empty context, so PosixError::text shows the system text alone.
  if (name_.empty()) return {};
  return std::string(operation) + " " + name_;
}

PosixResult<std::uint64_t> FileReader::length() const {
  // This moves the descriptor's offset to the end; the positioned reads here never depend on that
  // offset.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return posix_error(context("seek"), errno);
  return static_cast<std::uint64_t>(end);
}

PosixResult<std::size_t> FileReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // A range beyond what off_t can express fails as EINVAL before any byte is read.
  if (!fits_offset(offset, out.size())) return posix_error(context("read"), EINVAL);
  const auto moved = transfer_fully(out.size(), [&](std::size_t done) {
    return ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
  if (!moved) return posix_error(context("read"), moved.error());
  return *moved;
}

PosixResult<void> FileReader::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  KOVA_ASSIGN_OR_RETURN(const std::size_t got, read_at(offset, out));
  // transfer_fully stops short only when a pread returns 0, i.e. at end of file; error number 0
  // makes the text "unexpected end of file".
  if (got != out.size()) return posix_error(context("read"), 0);
  return {};
}

// --- File -------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
  // The self-move guard keeps a move from closing the very descriptor it is about to keep.
  if (this != &other) {
    // The descriptor held until now is closed first, so assignment does not leak it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  // close() is not retried after EINTR: on Linux the descriptor is released
  // either way, and a retry could close one another thread just opened.
  if (fd_ >= 0) ::close(fd_);
}

PosixResult<File> File::open_read_only(const std::string& path) {
  int fd;
  // Retried on EINTR so that a signal arriving during the open is not reported as a failure.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | kOpenBaseFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return posix_error("open " + path, errno);
  return File(fd, path);
}

std::string File::temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

PosixResult<File> File::create_anonymous_temporary() { return create_anonymous_temporary(temporary_directory()); }

PosixResult<File> File::create_anonymous_temporary(const std::string& directory) {
  // O_EXCL keeps the unnamed file from ever being linked into a directory.
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | kOpenBaseFlags, S_IRUSR | S_IWUSR);
  if (fd >= 0) return File(fd, "anonymous temporary file in " + directory);
  // File systems without unnamed files refuse with EOPNOTSUPP (EISDIR or
  // EINVAL on older kernels); any other failure is the directory's own.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return posix_error("create anonymous temporary file in " + directory, errno);
  }
  // Only the "unsupported" errnos reach the named fallback.
  return create_unlinked_temporary(directory);
}

PosixResult<File> File::create_unlinked_temporary(const std::string& directory) {
  // mkostemp replaces the trailing XXXXXX with a unique suffix in place, so it needs a writable
  // NUL-terminated buffer, hence the vector copy.
  std::string path = directory + "/.kova-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), kOpenBaseFlags);
  if (fd < 0) return posix_error("create anonymous temporary file in " + directory, errno);
  // After unlink only the descriptor refers to the file. On failure, errno is saved before close
  // can overwrite it, and the descriptor is not leaked.
  if (::unlink(name.data()) != 0) {
    const int error = errno;
    ::close(fd);
    return posix_error("create anonymous temporary file in " + directory, error);
  }
  return File(fd, "anonymous temporary file in " + directory);
}

PosixResult<void> File::lock_shared_nonblocking() const {
  int rc;
  do {
    // LOCK_NB makes a conflicting lock fail at once with EWOULDBLOCK instead of waiting; only
    // EINTR is retried.
    rc = ::flock(fd_, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return posix_error("lock " + name_, errno);
  return {};
}

PosixResult<FileStatus> File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return posix_error("inspect " + name_, errno);
  // The size is reported for any file type; only regular says whether it is an ordinary file.
  return FileStatus{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

PosixResult<void> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  // A range beyond off_t is refused as EFBIG before any byte is written.
  if (!fits_offset(offset, bytes.size())) return posix_error("write " + name_, EFBIG);
  const auto moved = transfer_fully(bytes.size(), [&](std::size_t done) {
    return ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
  if (!moved) return posix_error("write " + name_, moved.error());
  // pwrite moves nothing only when the device takes nothing more.
  if (*moved != bytes.size()) return posix_error("write " + name_, ENOSPC);
  return {};
}

}  // namespace kova::platform
