// The one way to reach the payload bytes of a verified artifact's frames,
// wherever they live: in memory (the caller's bytes, or a read-only mapping
// of a file), read in place; or behind a read-only descriptor, copied out
// with positioned reads. The frames come from a view verified over the same
// bytes (decode_bcs2 or validate_bcs2_file), so every payload lies inside
// the source; bytes read from a descriptor are as current as the file, and
// a caller that needs them verified hashes them again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bcs/view.h"
#include "core/result.h"
#include "platform/file.h"

namespace kova::bcs {

class FrameSource {
 public:
  // The artifact's whole image, borrowed: it must outlive the source.
  static FrameSource memory(std::span<const std::uint8_t> image) { return FrameSource(image); }
  // A readable descriptor of the artifact file, borrowed: it must stay open
  // while the source is used. `name` names the file in failure texts.
  static FrameSource descriptor(int fd, std::string name = {}) {
    return FrameSource(platform::FileReader(fd, std::move(name)));
  }

  // Whether payloads are reached in place (no copy).
  bool in_memory() const { return std::holds_alternative<std::span<const std::uint8_t>>(where_); }

  // The frame's whole payload: in place for a memory source, otherwise read
  // into `scratch` (resized to the payload length) and returned from there.
  Result<std::span<const std::uint8_t>> payload(const Bcs2Frame& frame, std::vector<std::uint8_t>& scratch) const;
  // Copies out.size() payload bytes of the frame from `offset` (relative to
  // the payload's start) into `out`. A range outside the payload is an
  // internal fault; a failed read is an input/output failure.
  Result<void> read(const Bcs2Frame& frame, std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  explicit FrameSource(std::span<const std::uint8_t> image) : where_(image) {}
  explicit FrameSource(platform::FileReader file) : where_(std::move(file)) {}
  std::variant<std::span<const std::uint8_t>, platform::FileReader> where_;
};

}  // namespace kova::bcs
