/*
 * Opens a training artifact by path under a shared lock, hashes a reader's whole file, or copies a
 * source into a private file while hashing it. open_locked_source refuses the file unless fstat
 * shows a nonempty regular file. The two refusals that need no system error text use io_failure;
 * every other failure goes through io_error with the system's error.
 */
#include "store/artifact_file.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "store/failure.h"

namespace kova::store {

namespace {

// Wraps a plain message as an Io failure, for refusals that have no system error to attach.
std::unexpected<Error> io_failure(std::string message) { return std::unexpected(Error{std::move(message), FailureKind::Io}); }

}  // namespace

Result<platform::FileStatus> inspect_source(const platform::File& file, const std::string& path) {
  auto status = file.status();
  if (!status) return std::unexpected(io_error("inspect " + path, status.error()));
  return *status;
}

Result<OpenedSource> open_locked_source(const std::string& path) {
  auto file = platform::File::open_read_only(path);
  if (!file) return std::unexpected(io_error("open " + path, file.error()));
  if (auto locked = file->lock_shared_nonblocking(); !locked)
    return std::unexpected(io_error("acquire nonblocking shared lock for training artifact " + path, locked.error()));
  // Inspecting after the lock is taken means the reported size is the one seen while the shared
  // lock is held.
  KOVA_ASSIGN_OR_RETURN(const platform::FileStatus status, inspect_source(*file, path));
  if (!status.regular) return io_failure("training artifact must be a regular file");
  if (status.size == 0) return io_failure("training artifact is empty");
  return OpenedSource{std::move(*file), status.size};
}

Result<Sha256Digest> hash_whole_file(const platform::FileReader& reader, std::span<std::uint8_t> buffer) {
  Sha256 sha;
  std::uint64_t offset = 0;
  for (;;) {
    auto got = reader.read_at(offset, buffer);
    if (!got) return std::unexpected(io_error("read training artifact", got.error()));
    // A read of zero bytes ends the loop, so an empty file yields the SHA-256 of no bytes.
    if (*got == 0) break;
    sha.update(buffer.data(), *got);
    offset += *got;
  }
  return sha.finalize();
}

Result<Sha256Digest> copy_into_private(const platform::FileReader& source, std::uint64_t size,
                                       const platform::File& copy) {
  // This guard keeps size + 1 from wrapping to zero, which would make the loop copy nothing.
  if (size == std::numeric_limits<std::uint64_t>::max()) return io_failure("training artifact size exceeds u64");
  // Copy at most size + 1 bytes, so a file that grew is noticed.
  const std::uint64_t limit = size + 1;
  std::vector<std::uint8_t> buffer(kArtifactPieceBytes);
  Sha256 sha;
  std::uint64_t copied = 0;
  while (copied < limit) {
    // Example: size 102400 gives limit 102401, so the first read asks for 65536 bytes and the
    // second for at most 36865.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kArtifactPieceBytes, limit - copied));
    auto got = source.read_at(copied, std::span(buffer).first(want));
    if (!got) return std::unexpected(io_error("read training artifact", got.error()));
    if (*got == 0) break;
    const auto piece = std::span<const std::uint8_t>(buffer).first(*got);
    if (auto written = copy.write_all_at(copied, piece); !written)
      return std::unexpected(io_error("copy training artifact into private file", written.error()));
    sha.update(piece);
    copied += *got;
  }
  // When this check fails, copy still holds every byte already written.
  if (copied != size) return io_failure("training artifact changed size during validation");
  return sha.finalize();
}

}  // namespace kova::store
