// The records of a semantic dataset apart from atoms and the catalog:
// references, recordings and streams, clocks and frames, channel bases,
// events, governance and provenance records. Records refer to each other
// only through ObjectIds and SemanticRefs, so datasets copy, compare and hash
// structurally. Values may be built first and validated afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/exact.h"
#include "core/ids.h"
#include "semantic/catalog.h"

namespace kova {

// Kinds of object a SemanticRef may name, in their declared order (used
// when sorting references).
enum class SemanticKind : std::uint8_t {
  Dataset = 0,
  Recording = 1,
  Stream = 2,
  Atom = 3,
  Clock = 4,
  CoordinateFrame = 5,
  ChannelBasis = 6,
  Policy = 7,
  Proof = 8,
  Derivation = 9,
  Subject = 10,
  Patient = 11,
  Session = 12,
  Acquisition = 13,
  Device = 14,
  Sensor = 15,
  Channel = 16,
  ClockRelation = 17,
  FrameTransform = 18,
  Event = 19,
  ConceptDictionary = 20,
  DerivedArtifact = 21,
};
inline constexpr int kSemanticKindCount = 22;

inline constexpr std::string_view kUnknownReferenceKind = "unknown reference kind";
inline constexpr std::string_view kUnknownSemanticReferenceKind = "unknown semantic reference kind";

// Wire name ("coordinate-frame") and title-case name ("CoordinateFrame").
std::string_view semantic_kind_name(SemanticKind kind);
std::string_view semantic_kind_title(SemanticKind kind);
std::optional<SemanticKind> semantic_kind_from_name(std::string_view name);

struct SemanticRef {
  SemanticKind kind = SemanticKind::Dataset;
  ObjectId id;
  // Kind in declared order, then identifier bytes.
  auto operator<=>(const SemanticRef&) const = default;
};

struct Recording {
  ObjectId id;
  std::vector<SourceKey> source_keys;  // a set; sorted when written
  std::vector<ObjectId> streams;       // a set; sorted when written
  bool operator==(const Recording&) const = default;
};

struct Stream {
  ObjectId id;
  ObjectId recording_id;
  ConceptId modality;            // for example "kova:modality/eeg"
  std::vector<ObjectId> atoms;   // stream order; kept as given
  std::optional<ObjectId> clock_id;
  std::optional<ObjectId> channel_basis_id;
  std::optional<ObjectId> policy_id;
  bool operator==(const Stream&) const = default;
};

struct Clock {
  ObjectId id;
  ConceptId kind;  // for example "kova:clock/device"
  std::optional<ObjectId> parent_id;
  ExactNumber offset;  // relating the clock to its parent
  ExactNumber rate;
  ExactNumber uncertainty;
  bool operator==(const Clock&) const = default;
};

struct ClockRelation {
  ObjectId id;
  ObjectId from_clock_id;
  ObjectId to_clock_id;
  Rational offset;
  Rational rate;
  Rational uncertainty;
  std::string method;
  Rational validity_start;
  std::optional<Rational> validity_end;  // absent: open-ended
  ContentId provenance;                  // the evidence
  bool operator==(const ClockRelation&) const = default;
};

inline constexpr std::size_t kTransformValues = 16;
inline constexpr std::string_view kTransformLength = "expected exactly 16 transform values";
// A 4x4 transform to a parent or target frame.
using FrameMatrix = std::array<ExactNumber, kTransformValues>;

struct CoordinateFrame {
  ObjectId id;
  ConceptId kind;
  std::optional<ObjectId> parent_id;
  std::optional<FrameMatrix> transform;  // the transform to the parent frame
  ExactNumber uncertainty;
  bool operator==(const CoordinateFrame&) const = default;
};

struct FrameTransform {
  ObjectId id;
  ObjectId from_frame_id;
  ObjectId to_frame_id;
  FrameMatrix transform;
  Rational uncertainty;
  std::string method;
  bool operator==(const FrameTransform&) const = default;
};

enum class ChannelReference : std::uint8_t { Absolute = 0, Common = 1, Differential = 2, Unknown = 3 };
std::string_view channel_reference_name(ChannelReference reference);
std::optional<ChannelReference> channel_reference_from_name(std::string_view name);

struct BasisChannel {
  ConceptId concept_id;  // written as "concept"
  std::optional<ObjectId> coordinate_frame_id;
  std::vector<SourceKey> source_keys;  // a set; sorted when written
  bool operator==(const BasisChannel&) const = default;
};

struct ConstructionTerm {
  ObjectId source;  // a source channel
  ExactNumber coefficient;
  bool operator==(const ConstructionTerm&) const = default;
};
using ConstructionRow = std::vector<ConstructionTerm>;

// Why a construction matrix is refused when it is built.
struct ConstructionError {
  enum class Kind : std::uint8_t {
    EmptyConstruction,  // a construction without rows
    EmptyVector,        // a row without terms
    ZeroCoefficient,
    DuplicateSource,    // one source twice in a row
    RowCountMismatch,   // rows differ from the number of channels
    UnknownReference,   // a basis with reference "unknown" cannot say how channels were built
  };
  Kind kind = Kind::EmptyConstruction;
  std::uint64_t expected = 0;  // RowCountMismatch only
  std::uint64_t actual = 0;
  // Debug form: "EmptyConstruction", ..., "RowCountMismatch { expected: 2, actual: 3 }".
  std::string text() const;
  bool operator==(const ConstructionError&) const = default;
};

struct ChannelBasis {
  ObjectId id;
  ChannelReference reference = ChannelReference::Unknown;
  std::vector<BasisChannel> channels;
  // One row per channel, each a list of terms; absent when the basis does
  // not say how its channels were constructed.
  std::optional<std::vector<ConstructionRow>> construction;
  bool operator==(const ChannelBasis&) const = default;
};

// Checks a construction matrix against its basis: UnknownReference,
// EmptyConstruction, RowCountMismatch, then per row EmptyVector,
// ZeroCoefficient and DuplicateSource. Nothing when there is no construction
// or it is sound.
std::optional<ConstructionError> check_channel_construction(const ChannelBasis& basis);

struct Event {
  ObjectId id;
  ConceptId kind;
  ObjectId clock_id;
  Rational start;  // in the clock's time base
  Rational end;
  Rational uncertainty;
  bool operator==(const Event&) const = default;
};

struct Policy {
  ObjectId id;
  std::optional<ObjectId> parent_id;
  std::vector<std::string> restrictions;
  bool operator==(const Policy&) const = default;
};

struct Proof {
  ObjectId id;
  ConceptId kind;
  SemanticRef subject;  // the object proven about
  ContentId payload;    // the proof material
  bool operator==(const Proof&) const = default;
};

struct Derivation {
  ObjectId id;
  ConceptId operation;
  std::vector<SemanticRef> inputs;
  std::vector<SemanticRef> outputs;
  bool operator==(const Derivation&) const = default;
};

struct DerivedArtifact {
  ObjectId id;
  ContentId content_id;
  ObjectId derivation_id;  // the derivation that produced it
  bool operator==(const DerivedArtifact&) const = default;
};

enum class FidelityKind : std::uint8_t { Exact = 0, Bounded = 1, Transformed = 2 };
inline constexpr std::string_view kUnknownFidelityKind = "unknown fidelity kind";
std::string_view fidelity_kind_name(FidelityKind kind);
std::optional<FidelityKind> fidelity_kind_from_name(std::string_view name);

struct FidelityStatement {
  SemanticRef subject;
  FidelityKind kind = FidelityKind::Exact;
  std::optional<std::string> metric;
  std::optional<ExactNumber> bound;
  bool operator==(const FidelityStatement&) const = default;
};

struct SourceCapsule {
  SourceKey source;
  ContentId content_id;  // the captured source bytes
  std::optional<std::string> media_type;
  bool operator==(const SourceCapsule&) const = default;
};

// How the dataset was observed to be processed. Published in the canonical
// document, never part of the dataset's identity.
struct ObservedExecution {
  std::string operation;
  std::string implementation;
  std::optional<std::string> hardware;
  bool operator==(const ObservedExecution&) const = default;
};

}  // namespace kova
