/*
 * Hex-encodes bytes, two lowercase characters per byte.
 */
#include "core/hex.h"

namespace kova {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  write_lower_hex(bytes, out.data());
  return out;
}

}  // namespace kova
