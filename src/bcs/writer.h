// The canonical BCS2 writers. encode_bcs2_root writes a root document with
// no frames; seal_bcs2_bundle writes a bundle (root kind 6) with one
// SemanticPayload frame per distinct payload identity, in ascending identity
// order. Both decode their own output before returning it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bcs/error.h"
#include "bcs/wire.h"
#include "core/element.h"
#include "core/ids.h"

namespace kova::bcs {

// One payload to seal. The bytes are borrowed until the writer returns.
// `identity`, when given, is the payload identity the caller already derived
// from these bytes and element; the writer then does not hash them for it
// again. A wrong one never reaches an artifact: the writer's own decoding of
// its output recomputes every identity and refuses the image.
struct Bcs2PayloadDescriptor {
  std::span<const std::uint8_t> bytes;
  ElementType element = ElementType::U8;
  std::uint64_t capabilities = 0;
  std::optional<ContentId> identity;
};

// Where seal_bcs2_bundle puts the bundle it writes. `reserve` is called at
// most once, with the exact size of the bundle, before any byte of it is
// written; it returns exactly that many writable bytes (their contents may
// be anything), which the writer then fills completely. It reports running
// out of memory by throwing std::bad_alloc. When sealing fails after the
// reservation (the writer's own decoding refuses the image), the region
// holds no artifact and the caller discards it.
class Bcs2ImageSink {
 public:
  virtual std::span<std::uint8_t> reserve(std::size_t size) = 0;

 protected:
  ~Bcs2ImageSink() = default;
};

// The image in a vector of its own.
struct Bcs2VectorSink final : Bcs2ImageSink {
  std::span<std::uint8_t> reserve(std::size_t size) override {
    image.resize(size);
    return image;
  }
  std::vector<std::uint8_t> image;
};

Bcs2Result<std::vector<std::uint8_t>> encode_bcs2_root(std::uint8_t root_kind, std::uint32_t profile,
                                                       const ContentId& root_identity,
                                                       std::span<const std::uint8_t> root_document,
                                                       const Bcs2Limits& limits);

// The same root document, identity, profile, limits and set of payloads give
// the same bytes, whatever the order of the descriptors and however many
// exact duplicates they hold; two descriptors with one identity that differ
// in element, bytes or capabilities are DuplicateFrame.
Bcs2Result<std::vector<std::uint8_t>> seal_bcs2_bundle(const ContentId& root_identity,
                                                       std::span<const std::uint8_t> root_document,
                                                       std::uint32_t profile,
                                                       std::span<const Bcs2PayloadDescriptor> payloads,
                                                       const Bcs2Limits& limits);
// The same bundle written into the region `sink` reserves: the image is
// written once, where its owner wants it, and nowhere else.
Bcs2Result<void> seal_bcs2_bundle(const ContentId& root_identity, std::span<const std::uint8_t> root_document,
                                  std::uint32_t profile, std::span<const Bcs2PayloadDescriptor> payloads,
                                  const Bcs2Limits& limits, Bcs2ImageSink& sink);

}  // namespace kova::bcs
