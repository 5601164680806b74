// Training acceptance over sealed artifacts: decision replay, source
// equivalence and continual promotion, step by step as the module functions
// run them. Artifacts are refused exactly as open_bytes refuses them;
// bounds and messages come first failing first; the promotion's own
// mismatch messages that a caller building receipts from each event's log
// cannot reach are reached here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/acceptance.h"
#include "store_fixtures.h"
#include "training/continual.h"
#include "training/decision_log.h"
#include "training/equivalence.h"

namespace kova::store::testing {
namespace {

using training::DecisionRecord;
using training::SubscriptionEvent;

// A sealed v4 artifact, its log and the spec and record behind them.
struct Sealed {
  // Legacy fixture turned v4 by make_v4; its request is what gets sealed.
  Fixture fixture;
  // Spec and single decision record that both the snapshot and the log are built from.
  Authority authority;
  SealedSnapshot snapshot;
  // Decision log sealed separately over the authority's one record; its id is expected to equal
  // the snapshot's decision_log_id.
  training::SealedDecisionLog log;
};

// Defaults give three rows and two dataset roots, 0xd1 then 0xd0; the equivalence tests vary the
// roots and the row count.
Sealed sealed_v4(std::size_t rows = 3, std::vector<ContentId> roots = {id(0xd1), id(0xd0)}) {
  Sealed s{legacy_fixture(rows), authority(), {}, {}};
  make_v4(s.fixture, s.authority);
  // The roots are set after make_v4 and before sealing, so they are part of the sealed artifact.
  s.fixture.request.dataset_roots = std::move(roots);
  auto snapshot = seal_training_snapshot(s.fixture.request);
  // EXPECT rather than ASSERT, since fatal gtest assertions only work in functions returning void.
  EXPECT_TRUE(snapshot) << snapshot.error().text();
  s.snapshot = std::move(*snapshot);
  auto log = training::seal_decision_log(s.authority.spec, {s.authority.record});
  EXPECT_TRUE(log) << log.error().text();
  s.log = std::move(*log);
  return s;
}

// ---- decision replay -------------------------------------------------------------

TEST(AcceptanceReplay, ReceiptOfTheSnapshotsOwnLog) {
  const Sealed s = sealed_v4();
  auto store = TrainingWindowStore::open_bytes(s.snapshot.artifact);
  ASSERT_TRUE(store);
  // The log goes through its canonical JSON, as a caller would receive it.
  auto log = decode_acceptance_decision_log(s.log.canonical_json);
  ASSERT_TRUE(log) << log.error().text();
  const std::vector<DecisionRecord> records = {s.authority.record};
  auto verified = verify_snapshot_decision_replay(*store, s.authority.spec, *log, records);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->receipt.decision_log_id, s.snapshot.decision_log_id);
  EXPECT_EQ(verified->receipt.spec_id, s.snapshot.spec_id);
  EXPECT_EQ(verified->receipt.record_count, 1u);
  // The receipt JSON has its keys in sorted order and no whitespace: decision_log_id,
  // record_count, schema, spec_id, verified.
  EXPECT_EQ(verified->receipt_json,
            R"({"decision_log_id":")" + s.snapshot.decision_log_id.hex() +
                R"(","record_count":1,"schema":"org.glenhaven.kova.training.decision-replay-receipt-v1","spec_id":")" +
                s.snapshot.spec_id.hex() + R"(","verified":true})");
  EXPECT_EQ(verified->receipt_id, *training::decision_replay_receipt_content_id(verified->receipt));
}

TEST(AcceptanceReplay, RefusalsFirstFailingFirst) {
  const Sealed s = sealed_v4();
  auto store = TrainingWindowStore::open_bytes(s.snapshot.artifact);
  ASSERT_TRUE(store);
  const training::DecisionLog log = *decode_acceptance_decision_log(s.log.canonical_json);

  // A record with activation_barrier 5 and a log sealed over it give a second valid log of the
  // same spec with a different identity.
  DecisionRecord later = s.authority.record;
  later.activation_barrier = 5;
  const auto other_log = training::seal_decision_log(s.authority.spec, {later});
  ASSERT_TRUE(other_log);
  training::TrainingSpec other_spec = s.authority.spec;
  // Only the seed differs, which is enough for the log to stop matching the spec.
  other_spec.seed = 10;

  struct Case {
    const char* name;
    const training::TrainingSpec& spec;
    const training::DecisionLog& log;
    std::vector<DecisionRecord> records;
    std::string message;
  };
  // The spec is checked against the log before any identity; an empty record list and a different
  // but self-consistent log both fail identity, the latter because the store pins the snapshot's
  // own log.
  const Case cases[] = {
      {"spec of another log", other_spec, log, {s.authority.record},
       "decision log does not match the declared training spec"},
      {"records differ from the log", s.authority.spec, log, {later}, "decision replay identity mismatch"},
      {"no records", s.authority.spec, log, {}, "decision replay identity mismatch"},
      {"another log of the same spec", s.authority.spec, other_log->log, {later},
       "decision replay identity mismatch"},
  };
  for (const Case& c : cases) {
    auto verified = verify_snapshot_decision_replay(*store, c.spec, c.log, c.records);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().text(), c.message) << c.name;
    // Every refusal here is Invalid, not Fault: the inputs are wrong, the call order is not.
    EXPECT_EQ(verified.error().kind, FailureKind::Invalid) << c.name;
  }
}

TEST(AcceptanceReplay, LogsAreDecodedCanonicallyOnly) {
  const Sealed s = sealed_v4();
  std::string spaced = s.log.canonical_json;
  // One space after the first comma leaves the content unchanged but the text no longer canonical,
  // and decoding refuses it.
  spaced.insert(spaced.find(',') + 1, " ");
  auto decoded = decode_acceptance_decision_log(spaced);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "training decision log is not canonical JSON");
}

// ---- source equivalence ----------------------------------------------------------

TEST(AcceptanceEquivalence, DifferentRootsOneLogicalWindowSet) {
  // The same three rows under two roots and under the one root 0xe0: the snapshots differ but
  // their windows are equivalent.
  const Sealed a = sealed_v4();
  const Sealed b = sealed_v4(3, {id(0xe0)});
  auto verified = verify_artifact_source_equivalence(a.snapshot.artifact, b.snapshot.artifact);
  ASSERT_TRUE(verified) << verified.error().text();
  const training::SourceEquivalenceReceipt& r = verified->receipt;
  EXPECT_EQ(r.first_snapshot_id, a.snapshot.snapshot_id);
  EXPECT_EQ(r.second_snapshot_id, b.snapshot.snapshot_id);
  // The receipt keeps each side's roots: different root ids, counts 2 and 1, and the shared row
  // count 3.
  EXPECT_NE(r.first_dataset_roots_id, r.second_dataset_roots_id);
  EXPECT_EQ(r.first_dataset_root_count, 2u);
  EXPECT_EQ(r.second_dataset_root_count, 1u);
  EXPECT_EQ(r.row_count, 3u);
  EXPECT_EQ(verified->receipt_id, *training::source_equivalence_receipt_content_id(r));
  EXPECT_EQ(verified->receipt_json, *training::source_equivalence_receipt_canonical_json(r));

  // Order-sensitive: swapped, the identity changes.
  auto swapped = verify_artifact_source_equivalence(b.snapshot.artifact, a.snapshot.artifact);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->receipt.first_snapshot_id, b.snapshot.snapshot_id);
  // Swapping only reorders the fields, yet the receipt id changes because it is taken over the
  // ordered receipt.
  EXPECT_NE(swapped->receipt_id, verified->receipt_id);
}

TEST(AcceptanceEquivalence, ArtifactsRefusedAsOpenBytesRefusesThem) {
  const Sealed a = sealed_v4();
  std::vector<std::uint8_t> damaged = a.snapshot.artifact;
  // Flipping the low bit of the last byte is enough for open_bytes to refuse; its error text is
  // the reference for both positions.
  damaged.back() ^= 0x01;
  const auto open_error = TrainingWindowStore::open_bytes(damaged);
  ASSERT_FALSE(open_error);
  const std::vector<std::uint8_t> empty;

  // The second artifact is empty and would fail too, so matching the damaged one's error shows the
  // first is decoded first.
  auto first = verify_artifact_source_equivalence(damaged, empty);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), open_error.error().text()) << "the first artifact is decoded first";
  auto second = verify_artifact_source_equivalence(a.snapshot.artifact, damaged);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), open_error.error().text());

  // Two rows against three: both artifacts open, but their window sets are not equivalent.
  const Sealed other = sealed_v4(2);
  auto differ = verify_artifact_source_equivalence(a.snapshot.artifact, other.snapshot.artifact);
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().text(), "training stores do not expose source-equivalent windows");
}

// ---- continual promotion ---------------------------------------------------------

TEST(AcceptanceContinual, CountBoundsInOrder) {
  struct Case {
    std::size_t events, snapshots, logs, replays;
    const char* message;
  };
  // 4096 is the largest count accepted for each kind; the checks run events, snapshots, logs,
  // replays, so when all exceed only the first is named, and zero counts pass.
  const Case cases[] = {
      {4097, 4097, 4097, 4097, "training acceptance micro-snapshot count exceeds the continual generation bound"},
      {4096, 4097, 4097, 4097, "training acceptance snapshot count exceeds the continual generation bound"},
      {0, 0, 4097, 4097, "training acceptance decision log count exceeds the continual generation bound"},
      {0, 0, 0, 4097, "training acceptance decision replay count exceeds the continual generation bound"},
  };
  for (const Case& c : cases) {
    auto inputs = ContinualPromotionInputs::bounded(c.events, c.snapshots, c.logs, c.replays);
    ASSERT_FALSE(inputs) << c.message;
    EXPECT_EQ(inputs.error().text(), c.message);
  }
  // Exactly the bound for every count is accepted.
  EXPECT_TRUE(ContinualPromotionInputs::bounded(4096, 4096, 4096, 4096));
}

TEST(AcceptanceContinual, ReplayCountsInOrder) {
  const Sealed s = sealed_v4();
  struct Case {
    const char* name;
    std::size_t logs;  // copies of the one-record log
    std::vector<std::size_t> replays;
    std::string message;  // of the last replay count
  };
  // Bounds and pairing are checked as each replay count is added: the nested record bound 1000001
  // fails even with no log, the second of two counts finds no log, and a count other than its
  // log's one record fails.
  const Case cases[] = {
      {"nested bound before the log", 0, {1000001},
       "training acceptance nested decision replay record count exceeds the KOVA BCS2 index resource bound"},
      {"a replay without a log", 1, {1, 1}, "decision replay has no corresponding decision log"},
      {"fewer records than the log", 1, {0}, "decision replay record count does not match its decision log"},
      {"more records than the log", 2, {1, 2}, "decision replay record count does not match its decision log"},
  };
  for (const Case& c : cases) {
    // Snapshot count 0 completes the snapshot step at once, so logs may be added directly.
    auto inputs = ContinualPromotionInputs::bounded(1, 0, c.logs, c.replays.size());
    ASSERT_TRUE(inputs);
    for (std::size_t i = 0; i < c.logs; ++i) ASSERT_TRUE(inputs->add_decision_log(s.log.canonical_json));
    // Starts successful; the loop stops at the first failure, so last holds it.
    Result<void> last;
    for (std::size_t count : c.replays) {
      last = inputs->add_replay_count(count);
      if (!last) break;
    }
    ASSERT_FALSE(last) << c.name;
    EXPECT_EQ(last.error().text(), c.message) << c.name;
  }
}

TEST(AcceptanceContinual, StepsOutOfOrderAreFaults) {
  const Sealed s = sealed_v4();
  // Every count is 1, so each step must be filled in turn before the next; calls ahead of that
  // order are Fault, not Invalid.
  auto inputs = ContinualPromotionInputs::bounded(1, 1, 1, 1);
  ASSERT_TRUE(inputs);
  const std::vector<DecisionRecord> records = {s.authority.record};
  // A log before the snapshots, a replay before the logs, a receipt before
  // the counts, and sealing before the receipts.
  EXPECT_EQ(inputs->add_decision_log(s.log.canonical_json).error().kind, FailureKind::Fault);
  EXPECT_EQ(inputs->add_replay_count(1).error().kind, FailureKind::Fault);
  EXPECT_EQ(inputs->add_replay(s.authority.spec, records).error().kind, FailureKind::Fault);
  const std::vector<SubscriptionEvent> none;
  // Sealing with no receipts yet is a fault even with an empty event list.
  EXPECT_EQ(inputs->seal(id(0x5a), none, s.authority.spec).error().kind, FailureKind::Fault);
  // One snapshot more than counted.
  ASSERT_TRUE(inputs->add_snapshot(s.snapshot.artifact));
  // A second snapshot overruns the counted one and is a fault.
  EXPECT_EQ(inputs->add_snapshot(s.snapshot.artifact).error().kind, FailureKind::Fault);
}

// Gathers one snapshot, log and replay per event, as the module function
// does, and seals.
Result<SealedContinualPromotion> promote(const std::vector<SubscriptionEvent>& events,
                                         const std::vector<const std::vector<std::uint8_t>*>& artifacts,
                                         const std::vector<std::string>& logs,
                                         const std::vector<std::vector<DecisionRecord>>& replays,
                                         const training::TrainingSpec& spec) {
  // Counts come from the vector sizes, so every later step is filled exactly; the first failing
  // step or the seal returns its error.
  KOVA_ASSIGN_OR_RETURN(ContinualPromotionInputs inputs,
                        ContinualPromotionInputs::bounded(events.size(), artifacts.size(), logs.size(), replays.size()));
  for (const auto* artifact : artifacts) KOVA_TRY(inputs.add_snapshot(*artifact));
  for (const std::string& log : logs) KOVA_TRY(inputs.add_decision_log(log));
  // All replay counts go in before any replay, the order the inputs require.
  for (const auto& replay : replays) KOVA_TRY(inputs.add_replay_count(replay.size()));
  for (const auto& replay : replays) KOVA_TRY(inputs.add_replay(spec, replay));
  return inputs.seal(id(0x5a), events, spec);
}

SubscriptionEvent event(std::uint64_t sequence, std::uint8_t logical, const ContentId& snapshot,
                        std::uint64_t watermark) {
  // The first two fields are left empty and zero; the logical id, sequence, snapshot id and
  // watermark come from the arguments.
  return SubscriptionEvent{std::nullopt, 0, id(logical), sequence, snapshot, watermark};
}

TEST(AcceptanceContinual, PromotionOfTwoEvents) {
  const Sealed s = sealed_v4();
  const std::vector<DecisionRecord> records = {s.authority.record};
  // Two events on the same snapshot at the same watermark 7: an equal watermark is no regression.
  const std::vector<SubscriptionEvent> events = {event(0, 0x10, s.snapshot.snapshot_id, 7),
                                                 event(1, 0x11, s.snapshot.snapshot_id, 7)};
  auto sealed = promote(events, {&s.snapshot.artifact, &s.snapshot.artifact},
                        {s.log.canonical_json, s.log.canonical_json}, {records, records}, s.authority.spec);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->promotion.entries.size(), 2u);
  // The promotion names the subscription it closes by the subscription's own content id.
  EXPECT_EQ(sealed->promotion.closed_subscription_id, sealed->subscription_id);
  EXPECT_EQ(sealed->subscription_id, *training::subscription_content_id(sealed->subscription));
  EXPECT_EQ(sealed->subscription_json, *training::subscription_canonical_json(sealed->subscription));
  EXPECT_EQ(sealed->promotion_id, *training::continual_promotion_content_id(sealed->promotion));
  EXPECT_EQ(sealed->promotion_json, *training::continual_promotion_canonical_json(sealed->promotion));
  // A receipt built directly from spec, log and records; each entry must carry its id, so
  // promotion builds the same receipt as a standalone replay.
  const auto receipt = training::make_decision_replay_receipt(s.authority.spec, s.log.log, records);
  ASSERT_TRUE(receipt);
  for (std::size_t i = 0; i < 2; ++i) {
    const training::PromotionEntry& entry = sealed->promotion.entries[i];
    EXPECT_EQ(entry.sequence, i);
    EXPECT_EQ(entry.decision_log_id, s.snapshot.decision_log_id);
    EXPECT_EQ(entry.decision_replay_receipt_id, *training::decision_replay_receipt_content_id(*receipt));
  }
}

TEST(AcceptanceContinual, PromotionMismatchesFirstFailingFirst) {
  const Sealed s = sealed_v4();
  // A v3 snapshot under a spec with seed 10, so its log does not match the promotion's spec.
  const Sealed v3 = [] {
    Sealed out{legacy_fixture(), authority(), {}, {}};
    out.authority.spec.seed = 10;
    make_v3(out.fixture, out.authority);
    out.snapshot = *seal_training_snapshot(out.fixture.request);
    return out;
  }();
  const std::vector<DecisionRecord> records = {s.authority.record};
  // A log of the right spec with no records; its replay is an empty record list.
  const auto empty_log = training::seal_decision_log(s.authority.spec, {});
  ASSERT_TRUE(empty_log);
  training::TrainingSpec other_spec = s.authority.spec;
  other_spec.seed = 10;
  // The same record under the seed-10 spec: a log of another spec.
  const auto other_log = training::seal_decision_log(other_spec, {s.authority.record});
  ASSERT_TRUE(other_log);

  struct Case {
    const char* name;
    std::vector<SubscriptionEvent> events;
    std::vector<const std::vector<std::uint8_t>*> artifacts;
    std::vector<std::string> logs;
    std::vector<std::vector<DecisionRecord>> replays;
    const training::TrainingSpec* spec;
    std::string message;
  };
  const std::vector<SubscriptionEvent> one = {event(0, 0x10, s.snapshot.snapshot_id, 1)};
  // No events passes every step but the seal; fewer snapshots reports all three counts against the
  // event count 1; an event naming id 0x99 mismatches the artifact; the empty log of the right
  // spec is not the snapshot's log; watermark 5 then 4 regresses.
  const Case cases[] = {
      {"no events", {}, {}, {}, {}, &s.authority.spec, "continual promotion requires at least one micro-snapshot"},
      {"fewer snapshots than events", one, {}, {s.log.canonical_json}, {records}, &s.authority.spec,
       "continual promotion expected 1 snapshots, decision logs, and replay receipts, got 0 snapshots, 1 decision "
       "logs, and 1 replay receipts"},
      {"event names another snapshot", {event(0, 0x10, id(0x99), 1)}, {&s.snapshot.artifact},
       {s.log.canonical_json}, {records}, &s.authority.spec,
       "continual promotion snapshot does not match subscription at sequence 0"},
      // Unreachable through the module: the snapshot of another spec, whose
      // log and receipt are built under the promotion's spec.
      {"snapshot of another spec", {event(0, 0x10, v3.snapshot.snapshot_id, 1)}, {&v3.snapshot.artifact},
       {s.log.canonical_json}, {records}, &s.authority.spec, "decision log does not match the declared training spec"},
      {"a log of the spec that is not the snapshot's", one, {&s.snapshot.artifact}, {empty_log->canonical_json},
       {{}}, &s.authority.spec, "continual promotion decision log does not match snapshot at sequence 0"},
      // The receipt of a log under another spec fails while it is built.
      {"a log of another spec", one, {&s.snapshot.artifact}, {other_log->canonical_json}, {records},
       &s.authority.spec, "decision log does not match the declared training spec"},
      {"watermark regressed",
       {event(0, 0x10, s.snapshot.snapshot_id, 5), event(1, 0x11, s.snapshot.snapshot_id, 4)},
       {&s.snapshot.artifact, &s.snapshot.artifact}, {s.log.canonical_json, s.log.canonical_json},
       {records, records}, &s.authority.spec, "watermark regressed from 5 to 4"},
  };
  // Each case runs all steps through promote, so the message is that of the first step to fail.
  for (const Case& c : cases) {
    auto sealed = promote(c.events, c.artifacts, c.logs, c.replays, *c.spec);
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_EQ(sealed.error().text(), c.message) << c.name;
  }
}

TEST(AcceptanceContinual, SnapshotsRefusedAsOpenBytesRefusesThem) {
  const Sealed s = sealed_v4();
  // Dropping the last byte makes open_bytes refuse; add_snapshot must refuse with the same text.
  std::vector<std::uint8_t> truncated(s.snapshot.artifact.begin(), s.snapshot.artifact.end() - 1);
  const auto open_error = TrainingWindowStore::open_bytes(truncated);
  ASSERT_FALSE(open_error);
  auto inputs = ContinualPromotionInputs::bounded(1, 2, 0, 0);
  ASSERT_TRUE(inputs);
  // The intact artifact is accepted first, so the refusal concerns only the truncated second one.
  ASSERT_TRUE(inputs->add_snapshot(s.snapshot.artifact));
  auto added = inputs->add_snapshot(truncated);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), open_error.error().text());
}

}  // namespace
}  // namespace kova::store::testing
