// Checks a fuzzer applies to every accepted artifact: what the decoder
// promises about its view must hold, whatever the input was.
#pragma once

#include <cstdlib>
#include <cstring>

#include "bcs/decode.h"
#include "bcs/header.h"

namespace kova::bcs::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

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
}

}  // namespace kova::bcs::fuzz
