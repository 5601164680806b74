// Name tables shared across subsystems, and lookup of an enumeration by its
// wire name in a table indexed by the enumeration's value.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kova {

// Presence states of a value at its source, shared by semantic atoms and
// training label payloads, in declaration order.
inline constexpr std::array<std::string_view, 6> kPresenceNames{
    "present", "absent-at-source", "unknown-at-source", "withheld", "redacted", "not-applicable"};

template <class Enum, std::size_t N>
std::optional<Enum> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// The same over a table of entries whose wire name is the member `name_of`.
template <class Enum, class Entry, std::size_t N>
std::optional<Enum> find_name(const std::array<Entry, N>& entries, std::string_view Entry::*name_of,
                              std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (entries[i].*name_of == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace kova
