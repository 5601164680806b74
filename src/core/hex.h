// Lower-case hexadecimal text of byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kova {

std::string to_hex(std::span<const std::uint8_t> bytes);

// Decodes `text` into `out` (which must be text.size() / 2 bytes) pair by
// pair, left to right; false at the first character outside 0-9 a-f.
bool decode_lower_hex(std::string_view text, std::span<std::uint8_t> out);

}  // namespace kova
