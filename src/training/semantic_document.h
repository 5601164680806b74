// Semantic documents and descriptors. A semantic document is the canonical
// JSON object {"definition": <any value>, "schema": <role schema>} of one of
// the eleven roles; its identity is the domain hash of its exact bytes under
// the role's domain, which is also its schema string.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "training/error.h"
#include "training/json.h"
#include "training/spec.h"

namespace kova::training {

// The eleven roles, in the order programs list their descriptors.
enum class TrainingSemanticRole : std::uint8_t {
  Augmentation = 0,
  Cohort = 1,
  Feature = 2,
  FittedState = 3,
  Grouping = 4,
  Label = 5,
  Policy = 6,
  Preprocessing = 7,
  Split = 8,
  View = 9,
  Window = 10,
};

inline constexpr std::size_t kSemanticRoleCount = 11;

// The roles in order, for iteration.
inline constexpr std::array<TrainingSemanticRole, kSemanticRoleCount> kSemanticRoles = {
    TrainingSemanticRole::Augmentation, TrainingSemanticRole::Cohort,        TrainingSemanticRole::Feature,
    TrainingSemanticRole::FittedState,  TrainingSemanticRole::Grouping,      TrainingSemanticRole::Label,
    TrainingSemanticRole::Policy,       TrainingSemanticRole::Preprocessing, TrainingSemanticRole::Split,
    TrainingSemanticRole::View,         TrainingSemanticRole::Window};

// "augmentation", ..., "fitted-state", ..., "window".
std::string_view semantic_role_name(TrainingSemanticRole role);
// The TrainingSpec key naming the role's identity ("fitted_state" for
// fitted-state).
std::string_view semantic_role_spec_key(TrainingSemanticRole role);
// The role's hash domain, which is also the required `schema` of its
// documents.
std::string_view semantic_role_domain(TrainingSemanticRole role);
std::optional<TrainingSemanticRole> semantic_role_from_name(std::string_view name);
// The identity a spec gives the role.
const ContentId& spec_semantic_id(const TrainingSpec& spec, TrainingSemanticRole role);

// The semantic identity of document bytes: the bytes must be at most 16 MiB,
// parse as one JSON value, have the document shape of the role, and be
// exactly their own canonical encoding. Failures: "serialization error: ..."
// for unreadable JSON, otherwise "training program does not match its
// semantic authority".
TrainingResult<ContentId> semantic_content_id(TrainingSemanticRole role, std::string_view document);

// A role with its parsed semantic document.
struct TrainingSemanticDescriptor {
  TrainingSemanticRole role = TrainingSemanticRole::Augmentation;
  Json value;

  bool operator==(const TrainingSemanticDescriptor&) const = default;
};

// Reads a descriptor from document bytes that must pass every check of
// semantic_content_id (so its identity is the identity of those bytes).
TrainingResult<TrainingSemanticDescriptor> descriptor_from_document(TrainingSemanticRole role,
                                                                    std::string_view document);

// Document shape of the descriptor's value: an object with exactly the two
// members `definition` and `schema`, the latter the role's schema string.
TrainingResult<void> check_descriptor(const TrainingSemanticDescriptor& descriptor);

// The canonical bytes of the descriptor's value (at most 16 MiB) and their
// identity under the role's domain. The shape is not checked here.
TrainingResult<std::string> descriptor_canonical_json(const TrainingSemanticDescriptor& descriptor);
TrainingResult<ContentId> descriptor_content_id(const TrainingSemanticDescriptor& descriptor);

// JSON form {"role": <role name>, "value": <document>}.
void write_descriptor(CanonicalWriter& writer, const TrainingSemanticDescriptor& descriptor);
// Reads that form; the role must be one of the eleven names ("unknown
// training semantic role <name>"). Failures are serialization errors.
TrainingResult<TrainingSemanticDescriptor> read_descriptor(const JsonValue& value);

}  // namespace kova::training
