/*
 * Converts semantic kinds, channel references and fidelity kinds to and from their wire names, and
 * checks the construction matrix of a channel basis. Each name table is indexed by the enum's
 * numeric value, so its rows must stay in declared enum order; the reverse lookups search the same
 * tables. check_channel_construction stops at the first problem and returns it as a
 * ConstructionError, whose text() gives the debug form.
 */
#include "semantic/records.h"

#include <algorithm>
#include <array>

#include "core/names.h"

namespace kova {

namespace {

struct KindNames {
  std::string_view wire;
  std::string_view title;
};

// Row i must describe SemanticKind value i, for both the wire name and the title-case name.
constexpr std::array<KindNames, kSemanticKindCount> kSemanticKinds{{
    {"dataset", "Dataset"},
    {"recording", "Recording"},
    {"stream", "Stream"},
    {"atom", "Atom"},
    {"clock", "Clock"},
    {"coordinate-frame", "CoordinateFrame"},
    {"channel-basis", "ChannelBasis"},
    {"policy", "Policy"},
    {"proof", "Proof"},
    {"derivation", "Derivation"},
    {"subject", "Subject"},
    {"patient", "Patient"},
    {"session", "Session"},
    {"acquisition", "Acquisition"},
    {"device", "Device"},
    {"sensor", "Sensor"},
    {"channel", "Channel"},
    {"clock-relation", "ClockRelation"},
    {"frame-transform", "FrameTransform"},
    {"event", "Event"},
    {"concept-dictionary", "ConceptDictionary"},
    {"derived-artifact", "DerivedArtifact"},
}};

constexpr std::array<std::string_view, 4> kReferences{"absolute", "common", "differential", "unknown"};
constexpr std::array<std::string_view, 3> kFidelityKinds{"exact", "bounded", "transformed"};

}  // namespace

std::string_view semantic_kind_name(SemanticKind kind) { return kSemanticKinds[static_cast<std::size_t>(kind)].wire; }
std::string_view semantic_kind_title(SemanticKind kind) {
  return kSemanticKinds[static_cast<std::size_t>(kind)].title;
}
std::optional<SemanticKind> semantic_kind_from_name(std::string_view name) {
  return find_name<SemanticKind>(kSemanticKinds, &KindNames::wire, name);
}

std::string_view channel_reference_name(ChannelReference reference) {
  return kReferences[static_cast<std::size_t>(reference)];
}
std::optional<ChannelReference> channel_reference_from_name(std::string_view name) {
  return find_name<ChannelReference>(kReferences, name);
}

std::string_view fidelity_kind_name(FidelityKind kind) { return kFidelityKinds[static_cast<std::size_t>(kind)]; }
std::optional<FidelityKind> fidelity_kind_from_name(std::string_view name) {
  return find_name<FidelityKind>(kFidelityKinds, name);
}

std::string ConstructionError::text() const {
  switch (kind) {
    case Kind::EmptyConstruction: return "EmptyConstruction";
    case Kind::EmptyVector: return "EmptyVector";
    case Kind::ZeroCoefficient: return "ZeroCoefficient";
    case Kind::DuplicateSource: return "DuplicateSource";
    case Kind::RowCountMismatch:
      // expected is the channel count and actual the row count: a basis of 4 channels with 1 row
      // reads "RowCountMismatch { expected: 4, actual: 1 }".
      return "RowCountMismatch { expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + " }";
    case Kind::UnknownReference: return "UnknownReference";
  }
  // A kind value outside the enum falls through to this text.
  return "UnknownReference";
}

std::optional<ConstructionError> check_channel_construction(const ChannelBasis& basis) {
  if (!basis.construction) return std::nullopt;
  const auto& rows = *basis.construction;
  using Kind = ConstructionError::Kind;
  // The basis-level checks come first, so a basis with an unknown reference reports
  // UnknownReference even when it has no rows.
  if (basis.reference == ChannelReference::Unknown) return ConstructionError{Kind::UnknownReference};
  if (rows.empty()) return ConstructionError{Kind::EmptyConstruction};
  if (rows.size() != basis.channels.size()) {
    return ConstructionError{Kind::RowCountMismatch, basis.channels.size(), rows.size()};
  }
  // One buffer serves all rows and is cleared for each, which keeps allocation down.
  std::vector<ObjectId> sources;
  for (const auto& row : rows) {
    if (row.empty()) return ConstructionError{Kind::EmptyVector};
    sources.clear();
    sources.reserve(row.size());
    for (const auto& term : row) {
      // Zero coefficients are found while the sources are collected, before the duplicate test, so
      // a row with both faults reports ZeroCoefficient.
      if (term.coefficient.sign() == 0) return ConstructionError{Kind::ZeroCoefficient};
      sources.push_back(term.source);
    }
    // Sorting puts equal sources next to each other: sources A, B, A sort to A, A, B, and
    // adjacent_find then reports DuplicateSource.
    std::sort(sources.begin(), sources.end());
    if (std::adjacent_find(sources.begin(), sources.end()) != sources.end()) {
      return ConstructionError{Kind::DuplicateSource};
    }
  }
  return std::nullopt;
}

}  // namespace kova
