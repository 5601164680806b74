// Catalog entities (subjects, patients, sessions, ...), the source keys that
// tie them to external systems, and the typed source relationships between
// catalog and recording objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/result.h"

namespace kova {

inline constexpr std::string_view kSourceKeyMessage = "source key namespace or value is invalid";

// An identifier that an external source system uses for an object. The
// namespace is non-empty; neither text holds a control character (U+0000 to
// U+001F, U+007F to U+009F); the value may be empty.
struct SourceKey {
  std::string namespace_;
  std::string value;

  static bool is_valid(std::string_view ns, std::string_view value);
  // Refuses a pair that breaks the syntax with "source key namespace or value is invalid".
  static Result<SourceKey> make(std::string ns, std::string value);
  bool operator==(const SourceKey&) const = default;
};

// Ordering of source keys when written: namespace, then value, both by bytes.
bool source_key_less(const SourceKey& a, const SourceKey& b);

// One shape for all eight catalog collections; the collection gives the
// sort of entity.
struct CatalogEntity {
  ObjectId id;
  ConceptId kind;
  std::vector<SourceKey> source_keys;  // a set; sorted when written
  bool operator==(const CatalogEntity&) const = default;
};

// Relationship kinds in their declared order; the order is part of the
// canonical form (relationships sort by it).
enum class SourceRelationshipKind : std::uint8_t {
  PatientSubject = 0,
  SessionSubject = 1,
  SessionPatient = 2,
  AcquisitionSession = 3,
  AcquisitionDevice = 4,
  DeviceSensor = 5,
  SensorChannel = 6,
  AcquisitionRecording = 7,
  ChannelBasisMember = 8,
};
inline constexpr int kSourceRelationshipKindCount = 9;

inline constexpr std::string_view kUnknownRelationshipKind = "unknown source relationship kind";
inline constexpr std::string_view kPositionRange = "position exceeds u32";

std::string_view relationship_kind_name(SourceRelationshipKind kind);
std::optional<SourceRelationshipKind> relationship_kind_from_name(std::string_view name);
// Member names of the first and second identifier, e.g. "patient_id", "subject_id".
std::pair<std::string_view, std::string_view> relationship_field_names(SourceRelationshipKind kind);

// A typed link between two objects. `first` and `second` are the two
// identifier fields in the order of the kind's field names; `position` (the
// channel's index in the basis) belongs to "channel-basis-member" only and is
// zero for every other kind.
struct SourceRelationship {
  SourceRelationshipKind kind = SourceRelationshipKind::PatientSubject;
  ObjectId first;
  ObjectId second;
  std::uint32_t position = 0;
  bool operator==(const SourceRelationship&) const = default;
};

}  // namespace kova
