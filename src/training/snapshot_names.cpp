// The snapshot's name tables: element display names, label presences,
// label concepts and schema versions.
#include <array>
#include <cstddef>

#include "training/snapshot.h"

namespace kova::training {

namespace {

// Indexed by the ElementType value in element_display_name, so the names must stay in the enum's
// own order, one per element type.
constexpr std::array<std::string_view, kElementTypeCount> kElementDisplayNames = {
    "I8", "I16", "I24", "I32", "I64", "U8", "U16", "U32", "U64", "F16", "F32", "F64", "Bool", "Utf8", "Bytes"};

}  // namespace

std::string_view element_display_name(ElementType element) {
  return kElementDisplayNames[static_cast<std::size_t>(element)];
}

std::string_view label_presence_name(LabelPresence presence) {
  return kPresenceNames[static_cast<std::size_t>(presence)];
}

// Searches the table in order and turns the matching position into the LabelPresence of that
// value; a name matching no entry gives nullopt, and the match is exact bytes, so case counts.
std::optional<LabelPresence> parse_label_presence(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPresenceNames); ++i)
    if (kPresenceNames[i] == name) return static_cast<LabelPresence>(i);
  return std::nullopt;
}

// Accepts a concept only within the length bounds, made of lowercase letters, digits, '-', '_' and
// '.', with at least one dot, starting with a letter or digit and not ending in a dot: "a.b"
// passes, "ab" (no dot), "a." and "_a.b" fail.
bool is_valid_label_concept(std::string_view c) {
  if (c.size() < kMinConceptBytes || c.size() > kMaxConceptBytes) return false;
  bool dot = false;
  for (const char ch : c) {
    if (ch == '.') {
      dot = true;
    } else if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_')) {
      return false;
    }
  }
  const char first = c.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  return c.back() != '.' && dot;
}

// Versions count from 1: the schema at index 0 is version 1, and a schema not in the table gives
// nullopt.
std::optional<unsigned> snapshot_version(std::string_view schema) {
  for (unsigned i = 0; i < std::size(kSnapshotSchemas); ++i)
    if (kSnapshotSchemas[i] == schema) return i + 1;
  return std::nullopt;
}

// Inverse of snapshot_version; `version` must lie from 1 to the table's size.
std::string_view snapshot_schema(unsigned version) { return kSnapshotSchemas[version - 1]; }

}  // namespace kova::training
