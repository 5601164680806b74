// Checks a fuzzer applies to every accepted artifact: what the decoder
// promises about its view must hold, whatever the input was.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bcs/decode.h"
#include "bcs/header.h"
#include "bcs/writer.h"
#include "core/hash.h"
#include "require.h"

namespace kova::bcs::fuzz {

using kova::fuzz::require;

inline void check_view(const Bcs2Artifact& a, std::span<const std::uint8_t> image) {
  require(a.image.data() == image.data() && a.image.size() == image.size());
  require(a.root_document.data() >= image.data() &&
          a.root_document.data() + a.root_document.size() <= image.data() + image.size());
  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    const Bcs2Frame& f = a.frames[i];
    std::uint64_t end = 0;
    require(checked_add(f.payload_offset, f.payload_length, end) && end <= image.size());
    require(f.payload_offset >= previous_end);
    previous_end = end;
    if (i > 0) require(a.frames[i - 1].identity < f.identity);
    require((f.capabilities & ~a.capabilities) == 0);
    require(f.payload_length <= a.frame_bound);
  }
  require(a.external_references.size() <= a.index_bound);
  // A semantic payload frame's identity recomputes from its bytes.
  for (const Bcs2Frame& f : a.frames) {
    if (f.frame_kind != FrameKind::SemanticPayload) continue;
    require(f.element.has_value());
    require(payload_content_id(*f.element, a.payload(f)) == f.identity);
  }
}

// An accepted image that the canonical writers can express (sealed
// immutable, one generation, no external references, only semantic payload
// frames) is exactly what they write for its content, apart from the 8
// reserved header bytes, which are never read.
inline void check_rewrites(const Bcs2Artifact& a, std::span<const std::uint8_t> image) {
  if (a.storage_contract != StorageContract::SealedImmutable || !a.generations.empty() ||
      !a.external_references.empty())
    return;
  for (const Bcs2Frame& f : a.frames)
    if (f.frame_kind != FrameKind::SemanticPayload) return;
  const Bcs2Limits limits{a.catalog_bound, a.index_bound, a.frame_bound, a.generation_limit};
  Bcs2Result<std::vector<std::uint8_t>> rewritten = bcs2_fail(Bcs2ErrorKind::SemanticEncoding);
  if (a.frames.empty()) {
    rewritten = encode_bcs2_root(a.root_kind, a.profile, a.root_identity, a.root_document, limits);
  } else if (a.root_kind == kRootKindBundle && a.profile != kProfileGeneral && a.profile != kProfileSemantic) {
    // The bundle writer refuses the general and semantic profiles, whose
    // bundles the reader still admits.
    std::vector<Bcs2PayloadDescriptor> payloads;
    payloads.reserve(a.frames.size());
    for (const Bcs2Frame& f : a.frames) payloads.push_back({a.payload(f), *f.element, f.capabilities, std::nullopt});
    rewritten = seal_bcs2_bundle(a.root_identity, a.root_document, a.profile, payloads, limits);
  } else {
    return;
  }
  require(rewritten.has_value() && rewritten->size() == image.size());
  for (std::size_t i = 0; i < image.size(); ++i)
    if (i < header::kReserved || i >= header::kReserved + 8) require((*rewritten)[i] == image[i]);
}

}  // namespace kova::bcs::fuzz
