/*
 * Runs the native steps of three acceptance checks over sealed training artifacts: decision
 * replay, source equivalence of two artifacts, and continual promotion. Artifacts are opened
 * through TrainingWindowStore::open_bytes, and results are encoded as canonical JSON with a
 * content identity. ContinualPromotionInputs is a staged builder: bounded() fixes the expected
 * counts, then snapshots, decision logs, replay counts and replay receipts are added in that
 * order. Each stage refuses to start until the one before it holds its full count, and seal()
 * consumes what was gathered. Running totals of snapshot rows and replay records persist across
 * calls so that aggregate bounds can be enforced.
 */
#include "store/acceptance.h"

#include <utility>

#include "core/limits.h"
#include "store/failure.h"
#include "inputs/input_fields.h"
#include "inputs/input_subscription.h"
#include "training/replay.h"

namespace kova::store {

namespace {

// Most events, snapshots, decision logs and replays one promotion takes.
constexpr std::size_t kMaxContinualItems = training::kMaxPromotionEvents;

// Marks a step called out of sequence; input rejected by a check goes through store_fail instead.
std::unexpected<Error> fault(std::string message) {
  return std::unexpected(Error{std::move(message), FailureKind::Fault});
}

// The message text comes from training, so the bound's wording is shared with it.
std::string generation_bound(std::string_view what) { return training::continual_generation_bound_message(what); }

}  // namespace

// ---- decision replay --------------------------------------------------------------

Result<training::DecisionLog> decode_acceptance_decision_log(std::string_view bytes) {
  KOVA_STORE_TRAINING_TRY(training::DecisionLog log, training::decode_decision_log(bytes));
  return log;
}

Result<DecisionReplayVerification> verify_snapshot_decision_replay(const TrainingWindowStore& snapshot,
                                                                   const training::TrainingSpec& spec,
                                                                   const training::DecisionLog& log,
                                                                   std::span<const training::DecisionRecord> records) {
  // Replays first and encodes only a receipt that was produced; the receipt is moved into the
  // result only after encoding has read it.
  KOVA_STORE_TRAINING_TRY(training::DecisionReplayReceipt receipt,
                          training::replay_snapshot_decisions(snapshot.snapshot(), spec, log, records));
  KOVA_STORE_TRAINING_TRY(training::EncodedReplayReceipt encoded, training::encode_decision_replay_receipt(receipt));
  return DecisionReplayVerification{std::move(receipt), std::move(encoded.canonical_json), encoded.receipt_id};
}

// ---- source equivalence -----------------------------------------------------------

Result<SourceEquivalenceVerification> verify_artifact_source_equivalence(std::span<const std::uint8_t> first,
                                                                         std::span<const std::uint8_t> second) {
  // The first artifact is opened before the second, so when both are bad, the first one's failure
  // is reported.
  KOVA_ASSIGN_OR_RETURN(const TrainingWindowStore first_store, TrainingWindowStore::open_bytes(first));
  KOVA_ASSIGN_OR_RETURN(const TrainingWindowStore second_store, TrainingWindowStore::open_bytes(second));
  KOVA_ASSIGN_OR_RETURN(training::SourceEquivalenceReceipt receipt,
                        verify_store_source_equivalence(first_store, second_store));
  KOVA_STORE_TRAINING_TRY(training::EncodedEquivalenceReceipt encoded,
                          training::encode_source_equivalence_receipt(receipt));
  return SourceEquivalenceVerification{std::move(receipt), std::move(encoded.canonical_json), encoded.receipt_id};
}

// ---- continual promotion ----------------------------------------------------------

Result<ContinualPromotionInputs> ContinualPromotionInputs::bounded(std::size_t events, std::size_t snapshots,
                                                                   std::size_t logs, std::size_t replays) {
  // The counts are checked in this fixed order, so when several are too large, the events message
  // wins. The event count is only bounded, never stored.
  if (events > kMaxContinualItems) return store_fail(generation_bound("micro-snapshot count"));
  if (snapshots > kMaxContinualItems) return store_fail(generation_bound("snapshot count"));
  if (logs > kMaxContinualItems) return store_fail(generation_bound("decision log count"));
  if (replays > kMaxContinualItems) return store_fail(generation_bound("decision replay count"));
  ContinualPromotionInputs inputs;
  inputs.expected_snapshots_ = snapshots;
  inputs.expected_logs_ = logs;
  inputs.expected_replays_ = replays;
  // Reserving only after the bound checks keeps each reservation within kMaxContinualItems.
  inputs.snapshots_.reserve(snapshots);
  inputs.logs_.reserve(logs);
  inputs.receipts_.reserve(replays);
  return inputs;
}

Result<void> ContinualPromotionInputs::add_snapshot(std::span<const std::uint8_t> artifact) {
  if (snapshots_.size() >= expected_snapshots_) return fault("continual snapshot beyond its counted list");
  KOVA_ASSIGN_OR_RETURN(const TrainingWindowStore store, TrainingWindowStore::open_bytes(artifact));
  std::uint64_t total = 0;
  // The new total is computed into a temporary and committed only after both checks pass. With
  // row_total_ at kMaxListEntries - 10 and a 20-row store, the sum exceeds the bound, the call
  // fails, and row_total_ keeps its old value.
  if (__builtin_add_overflow(row_total_, static_cast<std::uint64_t>(store.row_count()), &total)) {
    return store_fail("continual row count overflow");
  }
  if (total > kMaxListEntries) {
    return store_fail("aggregate snapshot row count exceeds the continual generation bound");
  }
  row_total_ = total;
  snapshots_.push_back(store.snapshot());
  return {};
}

Result<void> ContinualPromotionInputs::add_decision_log(std::string_view bytes) {
  // Logs may start only once every expected snapshot is in; with zero expected snapshots, they may
  // start at once.
  if (snapshots_.size() != expected_snapshots_ || logs_.size() >= expected_logs_) {
    return fault("continual decision log out of order");
  }
  KOVA_ASSIGN_OR_RETURN(training::DecisionLog log, decode_acceptance_decision_log(bytes));
  logs_.push_back(std::move(log));
  return {};
}

Result<void> ContinualPromotionInputs::add_replay_count(std::size_t records) {
  // Replay counts start only after all logs are in; this replay's position is the number of
  // replays already counted.
  if (logs_.size() != expected_logs_ || replay_counts_ >= expected_replays_) {
    return fault("continual decision replay out of order");
  }
  const std::size_t index = replay_counts_;
  if (records > kMaxListEntries) {
    return store_fail(training::input::index_bound_message("nested decision replay record count"));
  }
  // Since logs_ is full by now, this fails when replays outnumber logs. With 3 logs and 5 replays,
  // the fourth replay (index 3) fails.
  if (index >= logs_.size()) return store_fail("decision replay has no corresponding decision log");
  if (records != logs_[index].records.size()) {
    return store_fail("decision replay record count does not match its decision log");
  }
  std::uint64_t total = 0;
  // Uses the same compute-then-commit pattern as the row total. replay_counts_ advances only on
  // success, so a failed count leaves the position unchanged.
  if (__builtin_add_overflow(record_total_, static_cast<std::uint64_t>(records), &total)) {
    return store_fail("continual decision record count overflow");
  }
  if (total > kMaxListEntries) {
    return store_fail(training::input::index_bound_message("aggregate decision record count"));
  }
  record_total_ = total;
  ++replay_counts_;
  return {};
}

Result<void> ContinualPromotionInputs::add_replay(const training::TrainingSpec& spec,
                                                  std::span<const training::DecisionRecord> records) {
  if (replay_counts_ != expected_replays_ || receipts_.size() >= expected_replays_) {
    return fault("continual decision replay receipt out of order");
  }
  // The index is in range: each counted replay passed index < logs_.size(), and receipts_.size()
  // is below that count. The receipt at position k therefore pairs with log k.
  const training::DecisionLog& log = logs_[receipts_.size()];
  KOVA_STORE_TRAINING_TRY(training::DecisionReplayReceipt receipt,
                          training::make_decision_replay_receipt(spec, log, records));
  receipts_.push_back(std::move(receipt));
  return {};
}

Result<SealedContinualPromotion> ContinualPromotionInputs::seal(const ContentId& subscription_id,
                                                                std::span<const training::SubscriptionEvent> events,
                                                                const training::TrainingSpec& spec) const {
  // Sealing needs every receipt, and seal() is const, so the gathered inputs stay intact after a
  // failed seal.
  if (receipts_.size() != expected_replays_) return fault("continual promotion sealed before its receipts");
  SealedContinualPromotion sealed;
  // The subscription is sealed first because the promotion is sealed from it. Encoding happens
  // only after both seals succeed.
  KOVA_STORE_TRAINING_TRY(sealed.subscription, training::seal_subscription(subscription_id, events));
  KOVA_STORE_TRAINING_TRY(sealed.promotion, training::seal_continual_promotion(sealed.subscription, spec, snapshots_,
                                                                               logs_, receipts_));
  KOVA_STORE_TRAINING_TRY(training::EncodedSubscription subscription,
                          training::encode_subscription(sealed.subscription));
  KOVA_STORE_TRAINING_TRY(training::EncodedPromotion promotion, training::encode_continual_promotion(sealed.promotion));
  sealed.subscription_json = std::move(subscription.canonical_json);
  sealed.subscription_id = subscription.subscription_id;
  sealed.promotion_json = std::move(promotion.canonical_json);
  sealed.promotion_id = promotion.promotion_id;
  return sealed;
}

}  // namespace kova::store
