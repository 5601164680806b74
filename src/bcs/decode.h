// decode_bcs2: the verifying decoder of a BCS2 image held in memory. It
// checks every header field, the generation chain of a generational image,
// the layout, the catalog digest, every frame's digests and identity (one
// pass over the payload bytes), and finally the catalog, and returns a view
// that borrows the image and copies no payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bcs/error.h"
#include "bcs/generation.h"
#include "bcs/wire.h"
#include "core/element.h"
#include "core/ids.h"

namespace kova::bcs {

struct Bcs2Frame {
  ContentId identity;
  ContentId storage_digest;
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_length = 0;
  FrameKind frame_kind = FrameKind::RawBlob;
  std::optional<ElementType> element;  // SemanticPayload frames only
  std::uint64_t capabilities = 0;
  bool operator==(const Bcs2Frame&) const = default;
};

// A verified image. Every frame's payload lies inside `image`, its plain
// digest equals the stored content digest, and its identity and storage
// digest hold for its kind. The view is valid while the image is.
struct Bcs2Artifact {
  std::uint32_t profile = 0;
  std::uint8_t root_kind = 0;
  StorageContract storage_contract = StorageContract::SealedImmutable;
  std::uint32_t semantic_generation = 1;
  std::uint64_t capabilities = 0;
  std::uint32_t catalog_bound = 0;
  std::uint32_t index_bound = 0;
  std::uint32_t frame_bound = 0;
  std::uint32_t generation_limit = 0;
  ContentId root_identity;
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
