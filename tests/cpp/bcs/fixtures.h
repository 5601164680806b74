// Shared fixtures of the BCS2 suites: a small valid artifact with one frame
// of each kind, and helpers to find and change its fields.
#pragma once

#include <string>

#include "bcs/decode.h"
#include "bcs/error.h"
#include "image_builder.h"

namespace kova::bcs::testing {

inline const Bcs2Limits kStandard = Bcs2Limits::standard();

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 7));
  return b;
}

// A root-only artifact of root kind 1, to be embedded.
inline ImageSpec inner_spec() {
  ImageSpec s;
  s.root_kind = 1;
  s.root = ContentId::filled(0x11);
  s.document = bytes_of("inner");
  return s;
}

// A bundle with an embedded artifact, a raw blob and an f32 payload.
inline ImageSpec base_spec() {
  ImageSpec s;
  s.frames.push_back(TestFrame::embedded(build_image(inner_spec()), inner_spec().root));
  s.frames.push_back(TestFrame::raw(pattern(300, 7)));
  s.frames.push_back(TestFrame::semantic(ElementType::F32, pattern(64, 3)));
  return s;
}

inline const Bytes& base_image() {
  static const Bytes image = build_image(base_spec());
  return image;
}

inline std::size_t entry_of_kind(const Bytes& image, FrameKind kind) {
  const auto count = get_le(image, get_le(image, header::kIndexOffset, 8) + index::kEntryCount, 4);
  for (std::size_t i = 0; i < count; ++i) {
    if (image[entry_offset(image, i) + entry::kFrameKind] == static_cast<std::uint8_t>(kind)) return i;
  }
  return count;
}

inline std::string decode_text(const Bytes& image, std::uint64_t supported = 0, const Bcs2Limits& limits = kStandard) {
  const auto r = decode_bcs2(image, supported, limits);
  return r ? std::string("ok") : r.error().text();
}

}  // namespace kova::bcs::testing
