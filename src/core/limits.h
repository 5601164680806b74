// Bounds shared by more than one subsystem. Each names one rule; the
// subsystems refer to it instead of repeating the number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova {

// Byte bound of a canonical document held whole in memory (16 MiB): training
// canonical documents and the identities derived from them (samplers,
// programs, epochs, semantic documents), and the BCS2 catalog that carries a
// root document.
inline constexpr std::size_t kMaxDocumentBytes = 16777216;

// Entry bound of one list (one million): BCS2 index entries, the stochastic
// nodes of a program, the total draws of a sampler, and the recordings and
// channel-basis channels of a dataset.
inline constexpr std::uint64_t kMaxListEntries = 1'000'000;

}  // namespace kova
