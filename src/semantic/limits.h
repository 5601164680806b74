// The structural bounds a semantic dataset must stay within. The system
// always validates with the defaults; every bound is inclusive (a count equal
// to the bound passes, one more fails).
#pragma once

#include <cstdint>

#include "core/limits.h"

namespace kova {

// Default bounds that atom checks also apply on their own.
inline constexpr std::uint64_t kDefaultMaxTensorRank = 32;
inline constexpr std::uint64_t kDefaultMaxLogicalBytes = std::uint64_t{1} << 60;

struct StructuralLimits {
  std::uint64_t max_recordings = kMaxListEntries;
  std::uint64_t max_streams = 4'000'000;
  std::uint64_t max_atoms = 64'000'000;
  // subjects + patients + sessions + acquisitions + devices + sensors +
  // channels + concept dictionaries + events.
  std::uint64_t max_catalog_records = 16'000'000;
  std::uint64_t max_source_relationships = 64'000'000;
  // policies + proofs + derivations + fidelity entries + source capsules.
  std::uint64_t max_governance_records = 16'000'000;
  // Channels of one channel basis, rows of its construction, terms of one row.
  std::uint64_t max_basis_channels = kMaxListEntries;
  // Shape dimensions of an atom payload and of an encoded block's decoded shape.
  std::uint64_t max_tensor_rank = kDefaultMaxTensorRank;
  // Parent chain length of clocks, coordinate frames and policies.
  std::uint64_t max_ancestry_depth = 64;
  // Estimated metadata size of a dataset (see validate.h).
  std::uint64_t max_metadata_bytes = std::uint64_t{1} << 28;
  // Logical payload bytes of one atom.
  std::uint64_t max_logical_bytes = kDefaultMaxLogicalBytes;

  bool operator==(const StructuralLimits&) const = default;
};

}  // namespace kova
