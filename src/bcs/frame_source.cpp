/*
 * Reads frame payload bytes from whichever backing a FrameSource holds: a borrowed image span,
 * read in place or copied with memcpy, or a file reader, read with positioned exact reads. Every
 * request is first checked to lie inside the frame's payload and, for an image, also inside the
 * image, before any byte is touched.
 */
#include "bcs/frame_source.h"

#include <cstring>

#include "bcs/header.h"

namespace kova::bcs {

namespace {

// The absolute extent of bytes [offset, offset + size) of the frame's
// payload, or false when it leaves the payload.
bool payload_extent(const Bcs2Frame& frame, std::uint64_t offset, std::uint64_t size, std::uint64_t& start) {
  // Example: payload_offset 1000, payload_length 50; offset 40 with size 10 ends at 50 and gives
  // start 1040, while size 11 ends at 51 and fails.
  std::uint64_t end = 0;
  return checked_add(offset, size, end) && end <= frame.payload_length &&
         checked_add(frame.payload_offset, offset, start);
}

}  // namespace

Result<void> FrameSource::read(const Bcs2Frame& frame, std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::uint64_t start = 0;
  if (!payload_extent(frame, offset, out.size(), start)) return internal_fault("frame read outside its payload");
  if (const auto* image = std::get_if<std::span<const std::uint8_t>>(&where_)) {
    std::uint64_t end = 0;
    if (!checked_add(start, out.size(), end) || end > image->size()) {
      return internal_fault("frame lies outside its artifact image");
    }
    if (!out.empty()) std::memcpy(out.data(), image->data() + start, out.size());
    return {};
  }
  const auto& file = std::get<platform::FileReader>(where_);
  auto read = file.read_exact_at(start, out);
  // The reader's failure is rebuilt as an Error that keeps its text and failure kind.
  if (!read) return std::unexpected(Error{read.error().text(), read.error().failure_kind()});
  return {};
}

Result<std::span<const std::uint8_t>> FrameSource::payload(const Bcs2Frame& frame,
                                                           std::vector<std::uint8_t>& scratch) const {
  if (const auto* image = std::get_if<std::span<const std::uint8_t>>(&where_)) {
    std::uint64_t end = 0;
    if (!checked_add(frame.payload_offset, frame.payload_length, end) || end > image->size()) {
      return internal_fault("frame lies outside its artifact image");
    }
    return image->subspan(static_cast<std::size_t>(frame.payload_offset),
                          static_cast<std::size_t>(frame.payload_length));
  }
  // Descriptor path: the whole payload is read into scratch through read at offset 0, so the
  // returned span stays valid only while scratch is left unchanged.
  scratch.resize(static_cast<std::size_t>(frame.payload_length));
  KOVA_TRY(read(frame, 0, scratch));
  return std::span<const std::uint8_t>(scratch);
}

}  // namespace kova::bcs
