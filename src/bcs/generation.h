// Generation chains of SealedGenerational artifacts: 160-byte records at the
// end of each generation, each naming its catalog and index, linked newest
// to oldest by position and by digest. This system reads such chains (the
// decoder verifies them) but never writes them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bcs/error.h"
#include "core/ids.h"

namespace kova::bcs {

struct Bcs2Generation {
  ContentId prior_digest;
  ContentId root_identity;
  ContentId record_digest;
  std::uint64_t generation = 0;
  std::uint64_t prior_offset = 0;
  std::uint64_t catalog_offset = 0;
  std::uint64_t catalog_length = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t index_length = 0;
  bool operator==(const Bcs2Generation&) const = default;
};

// Reads and verifies the chain whose newest record sits at newest_offset.
// Returns it newest first; offsets fall strictly and generation numbers
// count down by one to 0. At most generation_limit records are read.
Bcs2Result<std::vector<Bcs2Generation>> read_generation_chain(std::span<const std::uint8_t> image,
                                                              std::uint64_t newest_offset,
                                                              std::uint32_t generation_limit);

}  // namespace kova::bcs
