/*
 * Checks the text of every training error kind against a table that gives, for each kind, sample
 * arguments and the exact message expected. One parameterized test per table row checks that the
 * kind's arity equals the number of arguments given, that the message is built from them, and that
 * the kind is kept. A separate test keeps the table size equal to kTrainingErrorKindCount with no
 * kind repeated, which is what makes the index range in the instantiation cover each kind. The
 * remaining tests use the typed `with` shorthand, which takes integers and identities, and the
 * named constructors, and show that argument text is inserted as it stands.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "training/error.h"

namespace kova::training {
namespace {

using K = TrainingErrorKind;

// args are the substituted values as text, and expected is the full message those values must
// produce.
struct MessageCase {
  K kind;
  std::vector<std::string> args;
  std::string expected;
};

// Every kind with sample arguments and the full text it must produce.
const std::vector<MessageCase>& cases() {
  // A 64-character hex string standing in for an identity argument. It is static so the static
  // table can hold copies of it.
  static const std::string id(64, 'c');
  // Entries need not follow enum order: the tests index rows by position and compare kinds by
  // value.
  static const std::vector<MessageCase> table = {
      {K::AcceptanceResourceBound, {}, "training acceptance input exceeds its resource bound"},
      {K::ActivationBarrierRegressed, {"7", "3"}, "activation barrier regressed from 7 to 3"},
      {K::Bcs2, {"TruncatedHeader"}, "BCS2 error: TruncatedHeader"},
      {K::CatalogNotCanonical, {}, "training catalog is not canonical JSON"},
      {K::DecisionLogNotCanonical, {}, "training decision log is not canonical JSON"},
      {K::SubscriptionNotCanonical, {}, "training subscription is not canonical JSON"},
      {K::SubscriptionClosed, {}, "dataset subscription is already closed"},
      {K::ContentIdentityMismatch, {}, "training content identity mismatch"},
      {K::CorrectionNotNextGeneration, {}, "correction must create the next generation"},
      {K::DecisionReplayIdentityMismatch, {}, "decision replay identity mismatch"},
      {K::DecisionLogSpecMismatch, {}, "decision log does not match the declared training spec"},
      {K::DecisionNotDurable, {}, "decision was not durable before its activation barrier"},
      {K::DuplicateDatasetRoot, {id}, "duplicate dataset root " + id},
      {K::DuplicateLogicalRow, {id}, "duplicate logical row " + id},
      {K::DuplicateLabelAssociation, {"kova:label/x", id}, "duplicate label association kova:label/x for row " + id},
      {K::ConflictingDuplicatePayload, {id}, "conflicting duplicate payload " + id},
      {K::EmptyContinualPromotion, {}, "continual promotion requires at least one micro-snapshot"},
      {K::UndeclaredExternalReference, {id}, "undeclared external reference " + id},
      {K::ExtraPayloadFrame, {id}, "extra payload frame " + id},
      {K::InvalidAdaptiveKnob, {"Bad"}, "invalid adaptive knob Bad"},
      {K::InvalidAuthorizedPurpose, {}, "invalid authorized purpose"},
      {K::InvalidByteOrder, {"middle"}, "invalid byte order middle"},
      {K::InvalidContentKey, {}, "invalid 64-digit lowercase content key"},
      {K::DecisionSequenceNotConsecutive, {"2", "4"}, "decision sequence is not consecutive: expected 2, got 4"},
      {K::InvalidDecisionReplayReceipt, {}, "invalid decision replay receipt"},
      {K::UnknownElementType, {"f128"}, "unknown element type f128"},
      {K::InvalidExecutionDecision, {}, "invalid or unresolved training execution decision"},
      {K::InvalidLabelPayloadConcept, {"x"}, "invalid label payload concept x"},
      {K::LabelPresenceConflict, {id}, "label payload presence conflicts with payload for row " + id},
      {K::InvalidLabelPresence, {"maybe"}, "invalid label payload presence maybe"},
      {K::UnregisteredProfile, {}, "not a registered training profile"},
      {K::InvalidCompiledEpoch, {}, "invalid compiled training epoch"},
      {K::InvalidContinualPromotion, {}, "invalid continual promotion"},
      {K::InvalidLogicalExtent, {id}, "invalid logical extent for row " + id},
      {K::InvalidSampler, {}, "invalid executable training sampler"},
      {K::InvalidSealedSnapshot, {}, "invalid sealed training snapshot"},
      {K::InvalidSourceEquivalenceReceipt, {}, "invalid source equivalence receipt"},
      {K::ProgramAuthorityMismatch, {}, "training program does not match its semantic authority"},
      {K::ProgramOmitsDescriptor, {}, "training program omits required semantic descriptor authority"},
      {K::MicroSnapshotSequenceNotConsecutive, {"1", "3"}, "micro-snapshot sequence is not consecutive: expected 1, got 3"},
      {K::MissingPayloadFrame, {id}, "missing payload frame " + id},
      {K::ContinualPromotionCountMismatch, {"3", "3", "2", "1"},
       "continual promotion expected 3 snapshots, decision logs, and replay receipts, got 3 snapshots, 2 decision logs, "
       "and 1 replay receipts"},
      {K::WatermarkRegressed, {"10", "9"}, "watermark regressed from 10 to 9"},
      {K::Bcs2RootNotBundle, {}, "BCS2 root is not a bundle"},
      {K::SnapshotNotSealed, {}, "training snapshot is not sealed"},
      {K::ProfileMismatch, {}, "catalog and BCS2 profiles differ"},
      {K::PromotionDecisionLogMismatch, {"4"}, "continual promotion decision log does not match snapshot at sequence 4"},
      {K::PromotionDecisionReplayMismatch, {"4"},
       "continual promotion decision replay does not match snapshot at sequence 4"},
      {K::PromotionSnapshotSubscriptionMismatch, {"4"},
       "continual promotion snapshot does not match subscription at sequence 4"},
      {K::PreActivationDecisionOnRank, {"1"}, "pre-activation decision was recorded on rank 1"},
      {K::Serialization, {"missing field `seed`"}, "serialization error: missing field `seed`"},
      {K::SourceEquivalenceUnavailable, {}, "training stores do not expose source-equivalent windows"},
      {K::EpochNotDivisible, {"10", "3"},
       "global training epoch with 10 rows cannot be divided across 3 ranks without changing selected examples"},
      {K::UndeclaredStochasticNode, {id}, "undeclared stochastic training node " + id},
      {K::CorrectionWithoutPriorGeneration, {id}, "correction has no prior generation for " + id},
      {K::LabelAssociationUnknownRow, {id}, "label payload association references unknown row " + id},
      {K::PromotionLogicalWindowMismatch, {"4"},
       "continual promotion logical window does not match snapshot at sequence 4"},
  };
  return table;
}

// The parameter is a row index into cases().
class TrainingErrorText : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TrainingErrorText, ExactMessage) {
  const MessageCase& c = cases()[GetParam()];
  // A kind's arity must equal the number of arguments given in its row, so a row cannot supply too
  // few or too many.
  EXPECT_EQ(training_error_arity(c.kind), c.args.size());
  // Built from a kind and string arguments, with no formatting of values.
  const TrainingError error(c.kind, c.args);
  EXPECT_EQ(error.text(), c.expected);
  EXPECT_EQ(error.kind(), c.kind);
}

// One test instance for each index below kTrainingErrorKindCount. This reaches every row only
// while the next test keeps the table size equal to that count.
INSTANTIATE_TEST_SUITE_P(EveryKind, TrainingErrorText, ::testing::Range<std::size_t>(0, kTrainingErrorKindCount));

TEST(TrainingError, TableCoversEveryKindOnce) {
  // Equal size plus a set of that many distinct kinds means no kind is repeated. With exactly
  // kTrainingErrorKindCount kinds, each kind appears once.
  ASSERT_EQ(cases().size(), kTrainingErrorKindCount);
  std::set<K> kinds;
  for (const auto& c : cases()) kinds.insert(c.kind);
  EXPECT_EQ(kinds.size(), kTrainingErrorKindCount);
}

TEST(TrainingError, Shorthands) {
  // `with` formats the two integers in decimal into their placeholders.
  EXPECT_EQ(TrainingError::with(K::ActivationBarrierRegressed, 5, 3).text(),
            "activation barrier regressed from 5 to 3");
  // An identity argument is written as its hex text.
  EXPECT_EQ(TrainingError::with(K::ExtraPayloadFrame, ContentId::filled(0x0f)).text(),
            "extra payload frame " + ContentId::filled(0x0f).hex());
  // Both named constructors give the same texts as their kinds in the table.
  EXPECT_EQ(TrainingError::program_mismatch().text(), "training program does not match its semantic authority");
  EXPECT_EQ(TrainingError::serialization("eof").text(), "serialization error: eof");
  // The largest 64-bit value is printed in full, unsigned, with no truncation.
  EXPECT_EQ(TrainingError::with(K::PreActivationDecisionOnRank, std::uint64_t{18446744073709551615u}).text(),
            "pre-activation decision was recorded on rank 18446744073709551615");
}

TEST(TrainingError, ArgumentsArePlainText) {
  // An argument that looks like a placeholder is not expanded again.
  EXPECT_EQ(TrainingError(K::DuplicateLabelAssociation, {"{}", "x"}).text(),
            "duplicate label association {} for row x");
}

}  // namespace
}  // namespace kova::training
