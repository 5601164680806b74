// Fuzzes validate_bcs2_file through a memory file, and compares it with the
// in-memory decoder: on a SealedImmutable image without embedded frames the
// two must agree on acceptance and on the frames.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bcs/decode.h"
#include "bcs/file.h"
#include "invariants.h"

namespace {

int memory_file() {
  static const int fd = ::memfd_create("bcs2-fuzz", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova::bcs;
  const int fd = memory_file();
  fuzz::require(fd >= 0);
  fuzz::require(::ftruncate(fd, 0) == 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    fuzz::require(n > 0);
    done += static_cast<std::size_t>(n);
  }
  const auto file = validate_bcs2_file(fd, 0, Bcs2Limits::standard());
  if (!file) fuzz::require(file.error().is_format());  // a memory file never fails to read
  const auto memory = decode_bcs2(std::span(data, size), 0, Bcs2Limits::standard());
  if (file) {
    fuzz::require(static_cast<bool>(memory));
    fuzz::require(memory->frames == file->frames);
    fuzz::require(memory->root_identity == file->root_identity);
    fuzz::require(std::ranges::equal(memory->root_document, file->root_document));
    fuzz::require(file->file_length == size);
  } else if (memory && memory->storage_contract == StorageContract::SealedImmutable) {
    bool embedded = false;
    for (const auto& f : memory->frames) embedded |= f.frame_kind == FrameKind::EmbeddedBcs2;
    fuzz::require(embedded);
    fuzz::require(file.error().text() == "BCS2 error: FileFrameKindNotSupported(EmbeddedBcs2)");
  }
  return 0;
}
