// Structural well-formedness of one atom: presence agrees with the payload,
// the kind's own content is sound, the payload descriptor is consistent with
// its layout, and the payload shape agrees with the atom kind. Validation
// reports a false result as a payload mismatch at the atom.
#pragma once

#include <cstdint>

#include "semantic/atom.h"

namespace kova {

inline constexpr std::uint64_t kDefaultMaxTensorRank = 32;
inline constexpr std::uint64_t kDefaultMaxLogicalBytes = 1ull << 60;

bool atom_is_well_formed(const Atom& atom, std::uint64_t max_rank = kDefaultMaxTensorRank,
                         std::uint64_t max_logical_bytes = kDefaultMaxLogicalBytes);

}  // namespace kova
