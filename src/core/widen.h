// Widening of the one packed element type without a machine integer: i24,
// three bytes per element, sign-extended to 32-bit integers stored in the
// machine's byte order. Row delivery uses it to hand 24-bit recordings (BDF
// digital samples) to NumPy as int32 arrays.
#pragma once

#include <cstdint>
#include <span>

#include "core/element.h"
#include "core/result.h"

namespace kova {

// Bytes of one widened i24 element: an int32.
inline constexpr std::uint64_t kWidenedI24Width = 4;

// Sign-extends every element of `packed` (three bytes each, least
// significant byte first for ByteOrder::Little, most significant first for
// ByteOrder::Big) into `out` as an int32 in the machine's byte order, so
// 0x7fffff becomes 8388607, 0x800000 becomes -8388608 and 0xffffff becomes
// -1. `out` must hold exactly four bytes per packed element; it may have any
// alignment and must not overlap `packed`. A length that is not a whole
// number of elements, an `out` of another size or a byte order without
// bytes (not-applicable) is a Fault: callers size the buffers from extents
// they have already checked.
Result<void> widen_i24(std::span<const std::uint8_t> packed, ByteOrder order, std::span<std::uint8_t> out);

}  // namespace kova
