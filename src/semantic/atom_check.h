// Structural well-formedness of one atom: presence agrees with the payload,
// the kind's own content is sound, the payload descriptor is consistent with
// its layout, and the payload shape agrees with the atom kind. Validation
// reports a false result as a payload mismatch at the atom.
#pragma once

#include <cstdint>

#include "semantic/atom.h"
#include "semantic/limits.h"

namespace kova {

bool atom_is_well_formed(const Atom& atom, std::uint64_t max_rank = kDefaultMaxTensorRank,
                         std::uint64_t max_logical_bytes = kDefaultMaxLogicalBytes);

}  // namespace kova
