// decode_bcs2: the verifying decoder of a BCS2 image held in memory. It
// checks every header field, the generation chain of a generational image,
// the layout, the catalog digest, every frame's digests and identity (one
// pass over the payload bytes), and finally the catalog, and returns a view
// that borrows the image and copies no payload.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bcs/error.h"
#include "bcs/generation.h"
#include "bcs/view.h"
#include "bcs/wire.h"
#include "core/ids.h"

namespace kova::bcs {

// A verified image. Every frame's payload lies inside `image`, its plain
// digest equals the stored content digest, and its identity and storage
// digest hold for its kind. The view is valid while the image is; its
// payloads are reached in place, or through FrameSource::memory(image).
struct Bcs2Artifact : Bcs2HeaderFacts {
  std::span<const std::uint8_t> root_document;  // catalog key 1, inside image
  std::vector<ContentId> external_references;   // catalog key 3, ascending
  std::vector<Bcs2Frame> frames;                // index order (ascending identity)
  std::vector<Bcs2Generation> generations;      // newest first; empty unless generational
  std::span<const std::uint8_t> image;

  std::uint64_t image_length() const { return image.size(); }
  std::span<const std::uint8_t> payload(const Bcs2Frame& frame) const {
    return image.subspan(static_cast<std::size_t>(frame.payload_offset), static_cast<std::size_t>(frame.payload_length));
  }
};

// Returns the view or the first error met. supported_capabilities: the
// capability bits the caller understands.
Bcs2Result<Bcs2Artifact> decode_bcs2(std::span<const std::uint8_t> image, std::uint64_t supported_capabilities,
                                     const Bcs2Limits& limits);

}  // namespace kova::bcs
