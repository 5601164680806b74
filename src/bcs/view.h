// What the two verified views of an artifact share: the facts its header
// declares and its frame entries. Bcs2Artifact (an image in memory) and
// Bcs2FileArtifact (a file read through a descriptor) both report them.
#pragma once

#include <cstdint>
#include <optional>

#include "bcs/wire.h"
#include "core/element.h"
#include "core/ids.h"

namespace kova::bcs {

// The header facts of a verified artifact (for a generational one, those of
// its newest generation), with the generation limit the reader applied.
struct Bcs2HeaderFacts {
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
  bool operator==(const Bcs2HeaderFacts&) const = default;
};

// One verified index entry: where its payload lies and what it is.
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

}  // namespace kova::bcs
