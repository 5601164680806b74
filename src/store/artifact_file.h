// The artifact file a path opener reads: opened under a shared lock,
// inspected, hashed whole, or copied into the opener's private file. Each
// step is its own function, so that its refusals, which take a failing
// system call to reach, can be tested with a descriptor made to fail.
//
// Every failure of the operating system is Io, its text the step's prefix
// (with the path where the step names one), ": " and the system's text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/hash.h"
#include "core/result.h"
#include "platform/file.h"

namespace kova::store {

// Bytes read or copied per call while an artifact file is hashed or copied.
inline constexpr std::size_t kArtifactPieceBytes = 64 * 1024;

// A source opened read-only (close-on-exec) under a non-blocking shared
// lock, which lasts as long as `file`; a regular file of `size` > 0 bytes.
struct OpenedSource {
  platform::File file;
  std::uint64_t size = 0;
};
// Opening never waits: a lock held exclusively elsewhere is a failure at
// once, and a FIFO opens without a writer and is then refused as no regular
// file.
Result<OpenedSource> open_locked_source(const std::string& path);

// What fstat says of an open source; `path` names it in a failure.
Result<platform::FileStatus> inspect_source(const platform::File& file, const std::string& path);

// SHA-256 of everything `reader` reads from offset 0 to the end of its
// file, read in pieces of buffer.size() bytes.
Result<Sha256Digest> hash_whole_file(const platform::FileReader& reader, std::span<std::uint8_t> buffer);

// Copies a source inspected at `size` bytes into `copy` from offset 0,
// hashing every byte copied, and returns that hash. It reads up to one byte
// more than `size`, so a source that grew is refused as one that shrank is:
// the bytes copied are exactly the bytes that will be verified.
Result<Sha256Digest> copy_into_private(const platform::FileReader& source, std::uint64_t size,
                                       const platform::File& copy);

}  // namespace kova::store
