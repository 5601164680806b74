// Files through POSIX descriptors: an owning File (read-only open, anonymous
// temporary file, shared non-blocking lock, status, positioned writes) and a
// FileReader that borrows any descriptor for positioned reads. Every failure
// is a PosixError naming the operation and the file. Reads and writes are
// positioned (pread, pwrite), so they never move a descriptor's offset and
// need no seek; they repeat after a signal interrupts them (EINTR) and go on
// after a short count.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/posix_error.h"

namespace kova::platform {

// Every descriptor this layer opens is closed on exec, so a child process
// started by the host program never inherits an artifact or its lock.
inline constexpr int kOpenBaseFlags = O_CLOEXEC;

// Runs `step(done)`, a pread or pwrite of the bytes from `done` on that
// returns like them, until `size` bytes have moved. A step interrupted by a
// signal (-1 with EINTR) runs again; a short count goes on from where it
// stopped; a step that moves nothing ends the loop early (end of file).
// Returns the bytes moved, or the errno of the step that failed.
template <class Step>
std::expected<std::size_t, int> transfer_fully(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

struct FileStatus {
  bool regular = false;    // a regular file (not a directory, pipe, device)
  std::uint64_t size = 0;  // bytes, as the file system reports them
};

// Positioned reads through a descriptor it does not own. `name` (a path,
// or empty) goes into the context of its failures: "read <name>"; with no
// name the failure is the system's text alone.
class FileReader {
 public:
  explicit FileReader(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}

  int fd() const { return fd_; }

  // The offset of the file's end (lseek to the end; the descriptor's offset
  // moves there). A pipe has none: ESPIPE.
  PosixResult<std::uint64_t> length() const;
  // Exactly out.size() bytes from `offset`; the end of the file coming first
  // is the failure with error number 0.
  PosixResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Up to out.size() bytes from `offset`: fewer only at the end of the file.
  PosixResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  std::string context(const char* operation) const;
  int fd_;
  std::string name_;
};

// An owned descriptor, closed by the destructor (which also releases a lock
// taken through it). Move-only.
class File {
 public:
  // Opens `path` for reading only. The open never waits: a FIFO without a
  // writer opens at once instead of blocking the caller (O_NONBLOCK, which
  // changes nothing for regular files). Failure context: "open <path>".
  static PosixResult<File> open_read_only(const std::string& path);
  // A new read-write file in the system temporary directory ($TMPDIR, else
  // /tmp) that never has a name: an unnamed O_TMPFILE file that cannot be
  // linked later, or, where the file system has no such files, a named one
  // removed at once. It disappears with its descriptor. Failure context:
  // "create anonymous temporary file in <directory>".
  static PosixResult<File> create_anonymous_temporary();
  // The same in `directory`.
  static PosixResult<File> create_anonymous_temporary(const std::string& directory);
  // The fallback on its own: a file created under a unique name in
  // `directory` and removed before this returns.
  static PosixResult<File> create_unlinked_temporary(const std::string& directory);
  // The directory create_anonymous_temporary() uses.
  static std::string temporary_directory();

  File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  FileReader reader() const { return FileReader(fd_, name_); }

  // A shared advisory lock (flock) that fails at once, with EWOULDBLOCK,
  // when an exclusive lock is held through another open file description.
  // The lock belongs to this open file and ends when it is closed. Failure
  // context: "lock <name>".
  PosixResult<void> lock_shared_nonblocking() const;
  // fstat. Failure context: "inspect <name>".
  PosixResult<FileStatus> status() const;
  // All of `bytes` at `offset`. Failure context: "write <name>".
  PosixResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

}  // namespace kova::platform
