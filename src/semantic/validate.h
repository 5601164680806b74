// Dataset validation: decides whether a fully built semantic dataset is
// internally consistent (within bounds, free of duplicate identifiers, every
// reference resolved, exact numbers in range, finite ancestry chains, proofs
// bound to subjects of the right kind, policies never weaker than their
// parents). All rules run in their fixed order and every failing element
// adds one failure; an empty report means the dataset is valid.
#pragma once

#include <cstdint>

#include "semantic/dataset.h"
#include "semantic/failure.h"
#include "semantic/limits.h"

namespace kova {

// Runs the seventeen rule groups in order:
//   1 structural counts        7 clocks              13 channel bases
//   2 duplicate identifiers    8 coordinate frames   14 policies
//   3 source relationships     9 clock relations     15 proofs
//   4 recordings              10 frame transforms    16 derivations
//   5 streams                 11 events              17 fidelity entries
//   6 atoms                   12 derived artifacts
// The dataset is only read; the validator keeps no state between calls.
ValidationReport validate_dataset(const Dataset& dataset, const StructuralLimits& limits = {});

// The estimated metadata size of a dataset that rule 1 bounds by
// `max_metadata_bytes`: fixed byte weights per element of the variable-length
// lists plus the byte lengths of the variable texts. Any overflow of 64 bits
// saturates the estimate at the largest 64-bit value.
std::uint64_t metadata_estimate(const Dataset& dataset);

}  // namespace kova
