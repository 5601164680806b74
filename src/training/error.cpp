/*
 * Maps each training error kind to a message pattern whose "{}" marks are filled by arguments, and
 * renders an error's text from it. The table is checked at compile time against the enumeration,
 * so a kind's value indexes its own entry. The constructor fixes an error's argument count to the
 * number of "{}" marks in its pattern. text() relies on that count and replaces the marks left to
 * right.
 */
#include "training/error.h"

#include <array>
#include <cassert>

namespace kova::training {
namespace {

using K = TrainingErrorKind;

// The kind is stored beside its pattern only so that table_in_order can prove each row sits at the
// index equal to its kind's value.
struct Entry {
  K kind;
  std::string_view pattern;
};

// The message of every kind, in declaration order of the enumeration.
constexpr std::array<Entry, kTrainingErrorKindCount> kTable{{
    {K::AcceptanceResourceBound, "training acceptance input exceeds its resource bound"},
    {K::ActivationBarrierRegressed, "activation barrier regressed from {} to {}"},
    {K::Bcs2, "BCS2 error: {}"},
    {K::CatalogNotCanonical, "training catalog is not canonical JSON"},
    {K::DecisionLogNotCanonical, "training decision log is not canonical JSON"},
    {K::SubscriptionNotCanonical, "training subscription is not canonical JSON"},
    {K::SubscriptionClosed, "dataset subscription is already closed"},
    {K::ContentIdentityMismatch, "training content identity mismatch"},
    {K::CorrectionNotNextGeneration, "correction must create the next generation"},
    {K::DecisionReplayIdentityMismatch, "decision replay identity mismatch"},
    {K::DecisionLogSpecMismatch, "decision log does not match the declared training spec"},
    {K::DecisionNotDurable, "decision was not durable before its activation barrier"},
    {K::DuplicateDatasetRoot, "duplicate dataset root {}"},
    {K::DuplicateLogicalRow, "duplicate logical row {}"},
    {K::DuplicateLabelAssociation, "duplicate label association {} for row {}"},
    {K::ConflictingDuplicatePayload, "conflicting duplicate payload {}"},
    {K::EmptyContinualPromotion, "continual promotion requires at least one micro-snapshot"},
    {K::UndeclaredExternalReference, "undeclared external reference {}"},
    {K::ExtraPayloadFrame, "extra payload frame {}"},
    {K::InvalidAdaptiveKnob, "invalid adaptive knob {}"},
    {K::InvalidAuthorizedPurpose, "invalid authorized purpose"},
    {K::InvalidByteOrder, "invalid byte order {}"},
    {K::InvalidContentKey, "invalid 64-digit lowercase content key"},
    {K::DecisionSequenceNotConsecutive, "decision sequence is not consecutive: expected {}, got {}"},
    {K::InvalidDecisionReplayReceipt, "invalid decision replay receipt"},
    {K::UnknownElementType, "unknown element type {}"},
    {K::InvalidExecutionDecision, "invalid or unresolved training execution decision"},
    {K::InvalidLabelPayloadConcept, "invalid label payload concept {}"},
    {K::LabelPresenceConflict, "label payload presence conflicts with payload for row {}"},
    {K::InvalidLabelPresence, "invalid label payload presence {}"},
    {K::UnregisteredProfile, "not a registered training profile"},
    {K::InvalidCompiledEpoch, "invalid compiled training epoch"},
    {K::InvalidContinualPromotion, "invalid continual promotion"},
    {K::InvalidLogicalExtent, "invalid logical extent for row {}"},
    {K::InvalidSampler, "invalid executable training sampler"},
    {K::InvalidSealedSnapshot, "invalid sealed training snapshot"},
    {K::InvalidSourceEquivalenceReceipt, "invalid source equivalence receipt"},
    {K::ProgramAuthorityMismatch, "training program does not match its semantic authority"},
    {K::ProgramOmitsDescriptor, "training program omits required semantic descriptor authority"},
    {K::MicroSnapshotSequenceNotConsecutive, "micro-snapshot sequence is not consecutive: expected {}, got {}"},
    {K::MissingPayloadFrame, "missing payload frame {}"},
    {K::ContinualPromotionCountMismatch,
     "continual promotion expected {} snapshots, decision logs, and replay receipts, got {} snapshots, {} decision "
     "logs, and {} replay receipts"},
    {K::WatermarkRegressed, "watermark regressed from {} to {}"},
    {K::Bcs2RootNotBundle, "BCS2 root is not a bundle"},
    {K::SnapshotNotSealed, "training snapshot is not sealed"},
    {K::ProfileMismatch, "catalog and BCS2 profiles differ"},
    {K::PromotionDecisionLogMismatch, "continual promotion decision log does not match snapshot at sequence {}"},
    {K::PromotionDecisionReplayMismatch,
     "continual promotion decision replay does not match snapshot at sequence {}"},
    {K::PromotionSnapshotSubscriptionMismatch,
     "continual promotion snapshot does not match subscription at sequence {}"},
    {K::PreActivationDecisionOnRank, "pre-activation decision was recorded on rank {}"},
    {K::Serialization, "serialization error: {}"},
    {K::SourceEquivalenceUnavailable, "training stores do not expose source-equivalent windows"},
    {K::EpochNotDivisible,
     "global training epoch with {} rows cannot be divided across {} ranks without changing selected examples"},
    {K::UndeclaredStochasticNode, "undeclared stochastic training node {}"},
    {K::CorrectionWithoutPriorGeneration, "correction has no prior generation for {}"},
    {K::LabelAssociationUnknownRow, "label payload association references unknown row {}"},
    {K::PromotionLogicalWindowMismatch,
     "continual promotion logical window does not match snapshot at sequence {}"},
}};

// training_error_pattern indexes the table by the kind's numeric value with no search. A row that
// is reordered, skipped or duplicated would give another kind's message, so any mismatch between
// index and value stops compilation.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (static_cast<std::size_t>(kTable[i].kind) != i) return false;
  return true;
}
static_assert(table_in_order(), "the message table must follow the enumeration");

// Counts "{}" marks that do not overlap, resuming the search two characters past each match.
// "activation barrier regressed from {} to {}" gives 2, and "invalid compiled training epoch"
// gives 0.
constexpr std::size_t count_placeholders(std::string_view pattern) {
  std::size_t n = 0;
  for (std::size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", at + 2)) ++n;
  return n;
}

}  // namespace

// There is no bounds check: `kind` must be one of the declared enumerators, whose values the
// static_assert ties to table indices 0 through kTrainingErrorKindCount - 1.
std::string_view training_error_pattern(TrainingErrorKind kind) {
  return kTable[static_cast<std::size_t>(kind)].pattern;
}

// Rescans the pattern on each call rather than storing a count, so the arity always follows the
// message text itself.
std::size_t training_error_arity(TrainingErrorKind kind) { return count_placeholders(training_error_pattern(kind)); }

TrainingError::TrainingError(TrainingErrorKind kind, std::vector<std::string> args)
    : kind_(kind), args_(std::move(args)) {
  // A wrong argument count is a programming fault; debug builds stop on it,
  // release builds keep the message well-formed rather than crash.
  assert(args_.size() == training_error_arity(kind));
  // Pads missing arguments with empty strings or drops extra ones, so text() always has exactly
  // one argument per mark. For example, DuplicateDatasetRoot built with no arguments renders as
  // "duplicate dataset root " with a trailing space.
  args_.resize(training_error_arity(kind));
}

// Substitutes the arguments in order, copying the pattern text between marks. With "decision
// sequence is not consecutive: expected {}, got {}" and the arguments "3" and "5", the result is
// "...expected 3, got 5". Each find succeeds because the constructor made the argument count equal
// the mark count. The reserve is the pattern length plus the argument lengths, two bytes more per
// mark than is needed.
std::string TrainingError::text() const {
  const std::string_view pattern = training_error_pattern(kind_);
  std::string out;
  std::size_t reserve = pattern.size();
  for (const auto& arg : args_) reserve += arg.size();
  out.reserve(reserve);
  std::size_t from = 0;
  for (const auto& arg : args_) {
    const std::size_t at = pattern.find("{}", from);
    out.append(pattern.substr(from, at - from));
    out.append(arg);
    from = at + 2;
  }
  // Appends whatever follows the last mark. When a pattern has no arguments, this is the whole
  // pattern.
  out.append(pattern.substr(from));
  return out;
}

}  // namespace kova::training
