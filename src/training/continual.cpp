/*
 * Builds, checks and encodes two sealed training records: dataset subscriptions, which are ordered
 * logs of snapshot generations per logical window, and continual promotions, which tie each
 * subscription event to its snapshot, decision log and replay receipt. SubscriptionBuilder
 * enforces the event rules one append at a time, and both seal_subscription and check_subscription
 * run events through it, so a subscription is accepted only when its events replay cleanly.
 * Encoding checks a record first, writes canonical JSON through CanonicalWriter, then hashes those
 * bytes under a domain to get its content identity.
 */
#include "training/continual.h"

#include <algorithm>
#include <utility>

namespace kova::training {
namespace {

// The shortest canonical encodings of one event and one promotion entry
// (every integer 0, no correction), each followed by its separating comma.
// A list longer than the 16 MiB bound divided by these lengths cannot be
// encoded within the bound, so it is refused before any element is read.
constexpr std::string_view kShortestEvent =
    R"({"correction":null,"generation":0,"logical_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
    R"("sequence":0,"snapshot_id":"0000000000000000000000000000000000000000000000000000000000000000","watermark":0},)";
constexpr std::string_view kShortestEntry =
    R"({"decision_log_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
    R"("decision_replay_receipt_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
    R"("generation":0,"logical_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
    R"("sequence":0,"snapshot_id":"0000000000000000000000000000000000000000000000000000000000000000","watermark":0},)";
// Worked: the event above is 223 bytes, so 16777216 / 223 allows at most 75234 events. A longer
// list could not fit even if every event had this minimal size.
constexpr std::size_t kMaxEncodableEvents = kMaxCanonicalJsonBytes / kShortestEvent.size();
// Likewise, the 386-byte entry above gives a cap of 43464 entries.
constexpr std::size_t kMaxEncodableEntries = kMaxCanonicalJsonBytes / kShortestEntry.size();

// The one error for every size refusal in this file, whether the size is counted before encoding
// or measured after it.
TrainingError acceptance_bound() { return TrainingError(TrainingErrorKind::AcceptanceResourceBound); }

TrainingResult<void> check_encodable_events(std::size_t count) {
  if (count > kMaxEncodableEvents) return training_fail(acceptance_bound());
  return {};
}

// The six keys are written in byte order, as CanonicalWriter requires, and an absent correction is
// written as null, so every event carries the same keys.
void write_event(CanonicalWriter& w, const SubscriptionEvent& event) {
  w.begin_object();
  w.key("correction");
  if (event.correction) {
    w.begin_object();
    w.key("prior_generation").u64(event.correction->prior_generation);
    w.key("prior_snapshot_id").content_id(event.correction->prior_snapshot_id);
    w.end_object();
  } else {
    w.null();
  }
  w.key("generation").u64(event.generation);
  w.key("logical_id").content_id(event.logical_id);
  w.key("sequence").u64(event.sequence);
  w.key("snapshot_id").content_id(event.snapshot_id);
  w.key("watermark").u64(event.watermark);
  w.end_object();
}

// Canonical bytes of a checked subscription, bounded at 16 MiB.
TrainingResult<std::string> write_subscription(const DatasetSubscription& subscription) {
  std::string out;
  CanonicalWriter w(out);
  w.begin_object();
  w.key("events").begin_array();
  for (const SubscriptionEvent& event : subscription.events) write_event(w, event);
  w.end_array();
  w.key("schema").string(subscription.schema);
  w.key("sealed").boolean(subscription.sealed);
  w.key("subscription_id").content_id(subscription.subscription_id);
  w.end_object();
  KOVA_TRY(w.finish());
  // The count cap rules out only those lists that cannot fit even at minimal size. Real events
  // with larger integers or corrections, or a long schema, can still pass the bound, and this
  // measured check refuses them.
  if (out.size() > kMaxCanonicalJsonBytes) return training_fail(acceptance_bound());
  return out;
}

// All seven keys are always written. decision_log_id sorts before decision_replay_receipt_id
// because, at their first differing byte, 'l' comes before 'r'.
void write_entry(CanonicalWriter& w, const PromotionEntry& entry) {
  w.begin_object();
  w.key("decision_log_id").content_id(entry.decision_log_id);
  w.key("decision_replay_receipt_id").content_id(entry.decision_replay_receipt_id);
  w.key("generation").u64(entry.generation);
  w.key("logical_id").content_id(entry.logical_id);
  w.key("sequence").u64(entry.sequence);
  w.key("snapshot_id").content_id(entry.snapshot_id);
  w.key("watermark").u64(entry.watermark);
  w.end_object();
}

// Canonical bytes of a checked promotion, bounded at 16 MiB.
TrainingResult<std::string> write_promotion(const ContinualPromotion& promotion) {
  // Refused before any entry is written, using the same shortest-encoding reasoning as
  // kMaxEncodableEntries.
  if (promotion.entries.size() > kMaxEncodableEntries) return training_fail(acceptance_bound());
  std::string out;
  CanonicalWriter w(out);
  w.begin_object();
  w.key("closed_subscription_id").content_id(promotion.closed_subscription_id);
  w.key("entries").begin_array();
  for (const PromotionEntry& entry : promotion.entries) write_entry(w, entry);
  w.end_array();
  w.key("schema").string(promotion.schema);
  w.key("sealed").boolean(promotion.sealed);
  w.key("spec_id").content_id(promotion.spec_id);
  w.end_object();
  KOVA_TRY(w.finish());
  if (out.size() > kMaxCanonicalJsonBytes) return training_fail(acceptance_bound());
  return out;
}

// Whether a checked snapshot (rows strictly increasing) has a row of
// logical identity `logical_id`.
bool carries_row(const TrainingSnapshot& snapshot, const ContentId& logical_id) {
  // A binary search that depends on the strict order: lower_bound finds the first row whose id is
  // not less than the target, and only an exact match there means the row is present. A snapshot
  // with no rows yields false.
  const auto row = std::lower_bound(snapshot.rows.begin(), snapshot.rows.end(), logical_id,
                                    [](const TrainingRow& r, const ContentId& id) { return id_less(r.logical_id, id); });
  return row != snapshot.rows.end() && row->logical_id == logical_id;
}

}  // namespace

// --- Subscriptions ------------------------------------------------------------

SubscriptionBuilder::SubscriptionBuilder(const ContentId& subscription_id) {
  subscription_.subscription_id = subscription_id;
}

TrainingResult<void> SubscriptionBuilder::append(const SubscriptionEvent& event) {
  if (closed_) return training_fail(TrainingErrorKind::SubscriptionClosed);
  // The nth event (counting from zero) must carry sequence n; for example, after three events the
  // next must be 3. The error reports the expected value, then the actual one.
  const std::uint64_t count = subscription_.events.size();
  if (event.sequence != count)
    return training_fail(TrainingError::with(TrainingErrorKind::MicroSnapshotSequenceNotConsecutive, count,
                                             event.sequence));
  // Watermarks may repeat but never decrease. The first event has no prior watermark, so any value
  // is accepted.
  if (last_watermark_ && event.watermark < *last_watermark_)
    return training_fail(
        TrainingError::with(TrainingErrorKind::WatermarkRegressed, *last_watermark_, event.watermark));
  // windows_ holds each logical window's latest snapshot and generation. A window at generation 2
  // with snapshot S accepts only an event whose correction names generation 2 and snapshot S, and
  // whose own generation is 3.
  const auto known = windows_.find(event.logical_id);
  if (known != windows_.end()) {
    const Window& window = known->second;
    // The generation after the current one must exist: a correction of a
    // window at the largest generation has no next generation to create.
    const bool next = event.correction && event.correction->prior_generation == window.generation &&
                      event.correction->prior_snapshot_id == window.snapshot_id &&
                      window.generation != UINT64_MAX && event.generation == window.generation + 1;
    if (!next) return training_fail(TrainingErrorKind::CorrectionNotNextGeneration);
  } else {
    // A window not yet seen must start at generation 0 with no correction, and these two faults
    // report different errors.
    if (event.correction)
      return training_fail(TrainingError::with(TrainingErrorKind::CorrectionWithoutPriorGeneration, event.logical_id));
    if (event.generation != 0) return training_fail(TrainingErrorKind::CorrectionNotNextGeneration);
  }
  // Allocate first, then commit: a failed allocation leaves the state as it
  // was.
  subscription_.events.reserve(subscription_.events.size() + 1);
  // State changes only after every check has passed. Recording this event's snapshot and
  // generation means the window's next correction must name them.
  if (known != windows_.end()) {
    known->second = Window{event.snapshot_id, event.generation};
  } else {
    windows_.emplace(event.logical_id, Window{event.snapshot_id, event.generation});
  }
  subscription_.events.push_back(event);
  // The watermark is recorded only on success, so a refused event does not raise the floor for
  // later events.
  last_watermark_ = event.watermark;
  return {};
}

// Only sets the flag: later append calls fail with SubscriptionClosed, but the events stay held
// until release.
void SubscriptionBuilder::close() { closed_ = true; }

// Hands over the events and resets the builder to an empty subscription. The builder stays closed
// and its window map is cleared, so it accepts nothing further.
DatasetSubscription SubscriptionBuilder::release() {
  closed_ = true;
  windows_.clear();
  return std::exchange(subscription_, DatasetSubscription{});
}

TrainingResult<DatasetSubscription> seal_subscription(const ContentId& subscription_id,
                                                      std::span<const SubscriptionEvent> events) {
  // A count that could never encode is refused before any event is replayed.
  KOVA_TRY(check_encodable_events(events.size()));
  // Events are appended while the builder is open and the builder is closed
  // afterwards; closing first would refuse the first event.
  SubscriptionBuilder builder(subscription_id);
  for (const SubscriptionEvent& event : events) KOVA_TRY(builder.append(event));
  builder.close();
  DatasetSubscription subscription = builder.release();
  // Marked sealed only after every event has passed the builder.
  subscription.sealed = true;
  // The write runs only to enforce the 16 MiB bound on the final bytes; its string is discarded.
  KOVA_TRY(write_subscription(subscription));
  return subscription;
}

TrainingResult<void> check_subscription(const DatasetSubscription& subscription) {
  // A wrong schema and a missing sealed flag both report SnapshotNotSealed.
  if (subscription.schema != kSubscriptionSchema || !subscription.sealed)
    return training_fail(TrainingErrorKind::SnapshotNotSealed);
  KOVA_TRY(check_encodable_events(subscription.events.size()));
  // Replays the stored events through a fresh builder, so a sealed subscription is valid only if
  // every event would be accepted again, in the same order.
  SubscriptionBuilder replay(subscription.subscription_id);
  for (const SubscriptionEvent& event : subscription.events) KOVA_TRY(replay.append(event));
  return {};
}

TrainingResult<std::string> subscription_canonical_json(const DatasetSubscription& subscription) {
  KOVA_TRY(check_subscription(subscription));
  return write_subscription(subscription);
}

// Checks, writes, then hashes exactly the canonical bytes under the subscription domain.
// bounded_content_id repeats the 16 MiB bound, which write_subscription has already enforced.
TrainingResult<EncodedSubscription> encode_subscription(const DatasetSubscription& subscription) {
  KOVA_ASSIGN_OR_RETURN(std::string bytes, subscription_canonical_json(subscription));
  KOVA_ASSIGN_OR_RETURN(const ContentId identity, bounded_content_id(domain::kSubscription, bytes));
  return EncodedSubscription{std::move(bytes), identity};
}

// The identity comes from a full encode, so a subscription that fails its checks has no identity.
TrainingResult<ContentId> subscription_content_id(const DatasetSubscription& subscription) {
  KOVA_ASSIGN_OR_RETURN(const EncodedSubscription encoded, encode_subscription(subscription));
  return encoded.subscription_id;
}

// --- Continual promotion --------------------------------------------------------

TrainingResult<ContinualPromotion> seal_continual_promotion(const DatasetSubscription& subscription,
                                                            const TrainingSpec& spec,
                                                            std::span<const TrainingSnapshot> snapshots,
                                                            std::span<const DecisionLog> decision_logs,
                                                            std::span<const DecisionReplayReceipt> receipts) {
  const std::span<const SubscriptionEvent> events = subscription.events;
  const std::size_t n = events.size();
  // Both bounds come before any snapshot is hashed: too many events is a resource refusal, and no
  // events is its own error.
  if (n > kMaxPromotionEvents) return training_fail(acceptance_bound());
  if (n == 0) return training_fail(TrainingErrorKind::EmptyContinualPromotion);
  // The four inputs are parallel lists, where index i of each belongs to event i, so every count
  // must equal the number of events. The error carries all four counts.
  if (snapshots.size() != n || decision_logs.size() != n || receipts.size() != n)
    return training_fail(TrainingError(TrainingErrorKind::ContinualPromotionCountMismatch,
                                       {std::to_string(n), std::to_string(snapshots.size()),
                                        std::to_string(decision_logs.size()), std::to_string(receipts.size())}));
  // The spec identity is computed once, and every snapshot, log and receipt must name it.
  KOVA_ASSIGN_OR_RETURN(const ContentId spec_id, spec_content_id(spec));

  ContinualPromotion promotion;
  promotion.spec_id = spec_id;
  promotion.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const SubscriptionEvent& event = events[i];
    const TrainingSnapshot& snapshot = snapshots[i];
    const DecisionLog& log = decision_logs[i];
    const DecisionReplayReceipt& receipt = receipts[i];
    // q is the event's sequence, used only to report which event failed.
    const std::uint64_t q = event.sequence;

    KOVA_ASSIGN_OR_RETURN(const ContentId snapshot_id, snapshot_content_id(snapshot));
    if (snapshot_id != event.snapshot_id)
      return training_fail(TrainingError::with(TrainingErrorKind::PromotionSnapshotSubscriptionMismatch, q));
    // The event says this snapshot carries its logical window: one of its
    // rows must be that window. The identity above ran the snapshot check,
    // so the rows are strictly increasing by logical id.
    if (!carries_row(snapshot, event.logical_id))
      return training_fail(TrainingError::with(TrainingErrorKind::PromotionLogicalWindowMismatch, q));
    // A snapshot that names another spec reports the same error as a log that does.
    if (snapshot.spec_id != spec_id) return training_fail(TrainingErrorKind::DecisionLogSpecMismatch);

    if (log.spec_id != spec_id) return training_fail(TrainingErrorKind::DecisionLogSpecMismatch);
    // The log is checked for structure and against the spec before its identity is taken, and that
    // identity must be the one the snapshot records.
    KOVA_TRY(check_decision_log_structure(log));
    KOVA_TRY(check_decision_records(spec, log.records));
    KOVA_ASSIGN_OR_RETURN(const ContentId log_id, decision_log_content_id(log));
    if (log_id != snapshot.decision_log_id)
      return training_fail(TrainingError::with(TrainingErrorKind::PromotionDecisionLogMismatch, q));

    // The receipt must name both the verified log and the spec; only then is its own identity
    // computed for the entry.
    if (receipt.decision_log_id != log_id || receipt.spec_id != spec_id)
      return training_fail(TrainingError::with(TrainingErrorKind::PromotionDecisionReplayMismatch, q));
    KOVA_ASSIGN_OR_RETURN(const ContentId receipt_id, decision_replay_receipt_content_id(receipt));

    // Except for the two ids computed above, every entry field is copied from the event.
    promotion.entries.push_back(PromotionEntry{log_id, receipt_id, event.generation, event.logical_id, event.sequence,
                                               event.snapshot_id, event.watermark});
  }
  // Taken after the loop, this identity runs check_subscription through encode_subscription, so a
  // subscription that fails its own checks is refused here even when every entry matched.
  KOVA_ASSIGN_OR_RETURN(promotion.closed_subscription_id, subscription_content_id(subscription));
  // Entries carry the events' sequences, so this check refuses any subscription whose sequences do
  // not read 0, 1, 2, ... in order.
  KOVA_TRY(check_continual_promotion(promotion));
  return promotion;
}

TrainingResult<void> check_continual_promotion(const ContinualPromotion& promotion) {
  if (promotion.schema != kContinualPromotionSchema || !promotion.sealed || promotion.entries.empty())
    return training_fail(TrainingErrorKind::InvalidContinualPromotion);
  // Entry i must carry sequence i, so entries run 0, 1, 2, ... with no gap or repeat.
  for (std::size_t i = 0; i < promotion.entries.size(); ++i)
    if (promotion.entries[i].sequence != i) return training_fail(TrainingErrorKind::InvalidContinualPromotion);
  return {};
}

TrainingResult<std::string> continual_promotion_canonical_json(const ContinualPromotion& promotion) {
  KOVA_TRY(check_continual_promotion(promotion));
  return write_promotion(promotion);
}

TrainingResult<EncodedPromotion> encode_continual_promotion(const ContinualPromotion& promotion) {
  // The same check, write and domain hash as encode_subscription, applied to the promotion domain.
  KOVA_ASSIGN_OR_RETURN(std::string bytes, continual_promotion_canonical_json(promotion));
  KOVA_ASSIGN_OR_RETURN(const ContentId identity, bounded_content_id(domain::kContinualPromotion, bytes));
  return EncodedPromotion{std::move(bytes), identity};
}

// The identity comes from a full encode, so an invalid promotion has no identity.
TrainingResult<ContentId> continual_promotion_content_id(const ContinualPromotion& promotion) {
  KOVA_ASSIGN_OR_RETURN(const EncodedPromotion encoded, encode_continual_promotion(promotion));
  return encoded.promotion_id;
}

}  // namespace kova::training
