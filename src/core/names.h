// Lookup of an enumeration by its wire name in a table indexed by the
// enumeration's value.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kova {

template <class Enum, std::size_t N>
std::optional<Enum> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace kova
