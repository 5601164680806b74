// Training acceptance over sealed artifacts: decision replay, source
// equivalence and continual promotion, as the module functions
// verify_training_decision_replay, verify_training_source_equivalence and
// seal_training_continual_promotion run them.
//
// Every artifact is decoded exactly as TrainingWindowStore::open_bytes
// decodes it (the whole container verified, the standard limits), so an
// artifact that a store would refuse is refused here with the same message.
// The binding converts its Python arguments between the steps below, in
// the order the steps name, so that the first failing check decides the
// message whatever the input; each step is a native function with its own
// rules and messages, testable without Python. Nothing is written and no
// state survives a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "store/store.h"
#include "training/continual.h"
#include "training/decision_log.h"
#include "training/equivalence.h"
#include "training/snapshot.h"
#include "training/spec.h"

namespace kova::store {

// ---------------------------------------------------------------------------
// Decision replay: decode the snapshot artifact (open_bytes), convert the
// spec, decode the log (decode_acceptance_decision_log), bound and convert
// the records ("decision replay record count"), then verify.

// A decision log from its canonical bytes (training::decode_decision_log).
Result<training::DecisionLog> decode_acceptance_decision_log(std::string_view bytes);

struct DecisionReplayVerification {
  training::DecisionReplayReceipt receipt;  // decision_log_id, spec_id, record_count
  std::string receipt_json;                 // its canonical bytes
  ContentId receipt_id;
};

// The replay receipt of `records` against `log` under `spec`, whose log and
// spec identities must be the snapshot's ("decision replay identity
// mismatch"), with its canonical bytes and identity.
Result<DecisionReplayVerification> verify_snapshot_decision_replay(const TrainingWindowStore& snapshot,
                                                                   const training::TrainingSpec& spec,
                                                                   const training::DecisionLog& log,
                                                                   std::span<const training::DecisionRecord> records);

// ---------------------------------------------------------------------------
// Source equivalence of two artifacts.

struct SourceEquivalenceVerification {
  training::SourceEquivalenceReceipt receipt;
  std::string receipt_json;
  ContentId receipt_id;
};

// Decodes the first artifact, then the second, proves that they expose the
// same logical windows (store::verify_store_source_equivalence) and
// encodes the receipt.
Result<SourceEquivalenceVerification> verify_artifact_source_equivalence(std::span<const std::uint8_t> first,
                                                                         std::span<const std::uint8_t> second);

// ---------------------------------------------------------------------------
// Continual promotion.

// The messages of the list items whose Python type is wrong; the binding
// checks the type, the text is the function's.
inline constexpr std::string_view kContinualSnapshotNotBytes = "each continual snapshot must be immutable bytes";
inline constexpr std::string_view kContinualLogNotBytes = "each continual decision log must be immutable bytes";
inline constexpr std::string_view kContinualReplayNotList = "each continual decision replay must be a list";

// The closed subscription and the promotion, each with its canonical bytes
// and identity.
struct SealedContinualPromotion {
  training::DatasetSubscription subscription;
  std::string subscription_json;
  ContentId subscription_id;
  training::ContinualPromotion promotion;
  std::string promotion_json;
  ContentId promotion_id;
};

// The inputs of one promotion, gathered in the order their checks run:
//
//   1. bounded(): more than 4096 events, snapshots, decision logs or
//      decision replays is "training acceptance {what} exceeds the
//      continual generation bound" ("micro-snapshot count", "snapshot
//      count", "decision log count", "decision replay count", in that
//      order), before any item is looked at.
//   2. add_snapshot(), per snapshot in order: decoded as open_bytes
//      decodes it, its rows added to the aggregate ("continual row count
//      overflow"; above 1000000: "aggregate snapshot row count exceeds the
//      continual generation bound"). The aggregate is checked after each
//      snapshot, so no more than one snapshot past the bound is decoded.
//   3. add_decision_log(), per log in order: decoded
//      (training::decode_decision_log). Then add_replay_count(), per
//      replay in order: at most 1000000 records (the index-bound message
//      naming "nested decision replay record count"), a log at the same
//      position ("decision replay has no corresponding decision log"), as
//      many records as that log ("decision replay record count does not
//      match its decision log"), and the aggregate ("continual decision
//      record count overflow"; above 1000000 the index-bound message naming
//      "aggregate decision record count").
//   4. The binding converts the events (and the subscription identity),
//      then the spec.
//   5. add_replay(), per replay in order: its replay receipt from the spec,
//      the log at its position and its records
//      (training::make_decision_replay_receipt).
//   6. seal(): the subscription sealed from the events, the promotion
//      sealed from it (training::seal_continual_promotion, which checks the
//      counts, then event by event the snapshot, log and receipt), both
//      encoded.
//
// A step called out of order is a Fault.
class ContinualPromotionInputs {
 public:
  static Result<ContinualPromotionInputs> bounded(std::size_t events, std::size_t snapshots, std::size_t logs,
                                                  std::size_t replays);

  Result<void> add_snapshot(std::span<const std::uint8_t> artifact);
  Result<void> add_decision_log(std::string_view bytes);
  Result<void> add_replay_count(std::size_t records);
  Result<void> add_replay(const training::TrainingSpec& spec, std::span<const training::DecisionRecord> records);
  Result<SealedContinualPromotion> seal(const ContentId& subscription_id,
                                        std::span<const training::SubscriptionEvent> events,
                                        const training::TrainingSpec& spec) const;

  std::span<const training::TrainingSnapshot> snapshots() const { return snapshots_; }
  std::span<const training::DecisionLog> decision_logs() const { return logs_; }
  std::span<const training::DecisionReplayReceipt> receipts() const { return receipts_; }

 private:
  ContinualPromotionInputs() = default;
  std::size_t expected_snapshots_ = 0;
  std::size_t expected_logs_ = 0;
  std::size_t expected_replays_ = 0;
  std::uint64_t row_total_ = 0;
  std::uint64_t record_total_ = 0;
  std::size_t replay_counts_ = 0;
  std::vector<training::TrainingSnapshot> snapshots_;
  std::vector<training::DecisionLog> logs_;
  std::vector<training::DecisionReplayReceipt> receipts_;
};

}  // namespace kova::store
