// TrainingError: the one failure type of the training layer. Every kind has
// a fixed message; the arguments (decimal integers, 64-digit identities or
// text) are stored already rendered, in the order they appear in the message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.h"

namespace kova::training {

enum class TrainingErrorKind : std::uint8_t {
  AcceptanceResourceBound,
  ActivationBarrierRegressed,        // A, B
  Bcs2,                              // container failure text
  CatalogNotCanonical,
  DecisionLogNotCanonical,
  SubscriptionNotCanonical,
  SubscriptionClosed,
  ContentIdentityMismatch,
  CorrectionNotNextGeneration,
  DecisionReplayIdentityMismatch,
  DecisionLogSpecMismatch,
  DecisionNotDurable,
  DuplicateDatasetRoot,              // root
  DuplicateLogicalRow,               // row
  DuplicateLabelAssociation,         // concept, row
  ConflictingDuplicatePayload,       // payload
  EmptyContinualPromotion,
  UndeclaredExternalReference,       // reference
  ExtraPayloadFrame,                 // payload
  InvalidAdaptiveKnob,               // knob
  InvalidAuthorizedPurpose,
  InvalidByteOrder,                  // text
  InvalidContentKey,
  DecisionSequenceNotConsecutive,    // expected N, got M
  InvalidDecisionReplayReceipt,
  UnknownElementType,                // text
  InvalidExecutionDecision,
  InvalidLabelPayloadConcept,        // text
  LabelPresenceConflict,             // row
  InvalidLabelPresence,              // text
  UnregisteredProfile,
  InvalidCompiledEpoch,
  InvalidContinualPromotion,
  InvalidLogicalExtent,              // row
  InvalidSampler,
  InvalidSealedSnapshot,
  InvalidSourceEquivalenceReceipt,
  ProgramAuthorityMismatch,
  ProgramOmitsDescriptor,
  MicroSnapshotSequenceNotConsecutive,  // expected N, got M
  MissingPayloadFrame,               // payload
  ContinualPromotionCountMismatch,   // N, A, B, C
  WatermarkRegressed,                // A, B
  Bcs2RootNotBundle,
  SnapshotNotSealed,
  ProfileMismatch,
  PromotionDecisionLogMismatch,      // sequence
  PromotionDecisionReplayMismatch,   // sequence
  PromotionSnapshotSubscriptionMismatch,  // sequence
  PreActivationDecisionOnRank,       // rank
  Serialization,                     // reader or writer text
  SourceEquivalenceUnavailable,
  EpochNotDivisible,                 // rows, ranks
  UndeclaredStochasticNode,          // node
  CorrectionWithoutPriorGeneration,  // logical id
  LabelAssociationUnknownRow,        // row
  PromotionLogicalWindowMismatch,    // sequence
};

inline constexpr std::size_t kTrainingErrorKindCount = 57;

// The message pattern of a kind: literal text with "{}" where the arguments
// go, in order.
std::string_view training_error_pattern(TrainingErrorKind kind);
// Number of "{}" placeholders in the pattern of a kind.
std::size_t training_error_arity(TrainingErrorKind kind);

class TrainingError {
 public:
  // A kind without arguments, or with its arguments already rendered, one
  // per "{}" of the kind's pattern.
  explicit TrainingError(TrainingErrorKind kind, std::vector<std::string> args = {});

  TrainingErrorKind kind() const { return kind_; }
  const std::vector<std::string>& args() const { return args_; }
  // The kind's pattern with its arguments in place.
  std::string text() const;

  bool operator==(const TrainingError&) const = default;

  // Shorthands for the kinds most code raises.
  static TrainingError program_mismatch() { return TrainingError(TrainingErrorKind::ProgramAuthorityMismatch); }
  static TrainingError serialization(std::string reader_message) {
    return TrainingError(TrainingErrorKind::Serialization, {std::move(reader_message)});
  }
  static TrainingError with(TrainingErrorKind kind, std::string_view a) {
    return TrainingError(kind, {std::string(a)});
  }
  static TrainingError with(TrainingErrorKind kind, const ContentId& id) {
    return TrainingError(kind, {id.hex()});
  }
  static TrainingError with(TrainingErrorKind kind, std::uint64_t a) {
    return TrainingError(kind, {std::to_string(a)});
  }
  static TrainingError with(TrainingErrorKind kind, std::uint64_t a, std::uint64_t b) {
    return TrainingError(kind, {std::to_string(a), std::to_string(b)});
  }

 private:
  TrainingErrorKind kind_;
  std::vector<std::string> args_;
};

template <class T>
using TrainingResult = std::expected<T, TrainingError>;

inline std::unexpected<TrainingError> training_fail(TrainingError error) {
  return std::unexpected<TrainingError>(std::move(error));
}
inline std::unexpected<TrainingError> training_fail(TrainingErrorKind kind) {
  return std::unexpected<TrainingError>(TrainingError(kind));
}

}  // namespace kova::training
