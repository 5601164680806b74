// Dataset subscriptions and continual promotion.
//
// A subscription is the ordered list of micro-snapshot events a consumer
// received: each names one logical window, the snapshot that carries it, the
// window's generation and a source watermark. A later event corrects a window
// by naming its current generation and snapshot and creating the next
// generation. A continual promotion accepts a closed subscription: every
// event's snapshot, decision log and replay receipt agree with each other,
// with the event and with one TrainingSpec.
//
// Identities: the domain hash of the canonical JSON under
// "org.glenhaven.kova.training.subscription-v1" and
// "org.glenhaven.kova.training.continual-promotion-v1", both also the
// records' `schema` strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domains.h"
#include "core/ids.h"
#include "training/decision_log.h"
#include "training/error.h"
#include "training/json.h"
#include "training/snapshot.h"
#include "training/spec.h"

namespace kova::training {

inline constexpr std::string_view kSubscriptionSchema = domain::kSubscription;
inline constexpr std::string_view kContinualPromotionSchema = domain::kContinualPromotion;

// Most events, snapshots, decision logs and replay receipts one promotion
// accepts.
inline constexpr std::size_t kMaxPromotionEvents = 4096;

// The generation and snapshot that a corrected window had until now.
struct SubscriptionCorrection {
  std::uint64_t prior_generation = 0;
  ContentId prior_snapshot_id;
  bool operator==(const SubscriptionCorrection&) const = default;
};

// One micro-snapshot event.
struct SubscriptionEvent {
  std::optional<SubscriptionCorrection> correction;  // null in JSON when absent
  std::uint64_t generation = 0;  // 0 for a new window, prior + 1 for a correction
  ContentId logical_id;
  std::uint64_t sequence = 0;  // position in the subscription, from 0
  ContentId snapshot_id;
  std::uint64_t watermark = 0;  // never decreases along the subscription
  bool operator==(const SubscriptionEvent&) const = default;
};

struct DatasetSubscription {
  std::vector<SubscriptionEvent> events;
  std::string schema{kSubscriptionSchema};
  bool sealed = false;
  ContentId subscription_id;  // the consumer's subscription name
  bool operator==(const DatasetSubscription&) const = default;
};

// A subscription being built: the record plus what the append rules need.
class SubscriptionBuilder {
 public:
  explicit SubscriptionBuilder(const ContentId& subscription_id);

  // Appends one event after the ordering, watermark and correction rules, in
  // that order; a refused event leaves the builder unchanged.
  TrainingResult<void> append(const SubscriptionEvent& event);
  // Closes the builder; later appends fail with "dataset subscription is
  // already closed".
  void close();
  bool closed() const { return closed_; }

  const DatasetSubscription& subscription() const { return subscription_; }
  // Moves the record out; the builder is left closed and empty.
  DatasetSubscription release();

 private:
  struct Window {
    ContentId snapshot_id;
    std::uint64_t generation = 0;
  };
  DatasetSubscription subscription_;
  bool closed_ = false;
  std::optional<std::uint64_t> last_watermark_;
  std::map<ContentId, Window> windows_;
};

// Builds a sealed subscription from the events, each appended by the rules
// above, and bounds its canonical encoding at 16 MiB ("training acceptance
// input exceeds its resource bound", refused before any event is looked at
// when even the shortest encoding of that many events is too long).
TrainingResult<DatasetSubscription> seal_subscription(const ContentId& subscription_id,
                                                      std::span<const SubscriptionEvent> events);

// The schema (43 bytes) and `sealed` ("training snapshot is not sealed"),
// then every event replayed into a fresh builder.
TrainingResult<void> check_subscription(const DatasetSubscription& subscription);
// Check, then canonical JSON of at most 16 MiB.
TrainingResult<std::string> subscription_canonical_json(const DatasetSubscription& subscription);
// Check, encode, hash under "org.glenhaven.kova.training.subscription-v1".
TrainingResult<ContentId> subscription_content_id(const DatasetSubscription& subscription);
// Both from one encoding: what a caller returning the closed subscription
// needs.
struct EncodedSubscription {
  std::string canonical_json;
  ContentId subscription_id;
};
TrainingResult<EncodedSubscription> encode_subscription(const DatasetSubscription& subscription);

// One accepted event.
struct PromotionEntry {
  ContentId decision_log_id;
  ContentId decision_replay_receipt_id;
  std::uint64_t generation = 0;
  ContentId logical_id;
  std::uint64_t sequence = 0;  // equals the entry's position
  ContentId snapshot_id;
  std::uint64_t watermark = 0;
  bool operator==(const PromotionEntry&) const = default;
};

struct ContinualPromotion {
  ContentId closed_subscription_id;
  std::vector<PromotionEntry> entries;  // one per event, never empty
  std::string schema{kContinualPromotionSchema};
  bool sealed = true;
  ContentId spec_id;
  bool operator==(const ContinualPromotion&) const = default;
};

// Accepts a sealed subscription: the i-th snapshot, decision log and replay
// receipt belong to the i-th event. The count bound and the three list
// lengths are checked before any element is examined; then every event in
// order: its snapshot's identity is the event's `snapshot_id` and that
// snapshot has a row whose logical id is the event's `logical_id`
// ("continual promotion logical window does not match snapshot at sequence
// N"), then the spec, log and receipt rules; then the subscription
// identity; then the promotion check.
TrainingResult<ContinualPromotion> seal_continual_promotion(const DatasetSubscription& subscription,
                                                            const TrainingSpec& spec,
                                                            std::span<const TrainingSnapshot> snapshots,
                                                            std::span<const DecisionLog> decision_logs,
                                                            std::span<const DecisionReplayReceipt> receipts);

// Schema (50 bytes), `sealed`, a non-empty entry list and entry i with
// sequence i; otherwise "invalid continual promotion".
TrainingResult<void> check_continual_promotion(const ContinualPromotion& promotion);
// Check, then canonical JSON of at most 16 MiB.
TrainingResult<std::string> continual_promotion_canonical_json(const ContinualPromotion& promotion);
// Check, encode, hash under "org.glenhaven.kova.training.continual-promotion-v1".
TrainingResult<ContentId> continual_promotion_content_id(const ContinualPromotion& promotion);
struct EncodedPromotion {
  std::string canonical_json;
  ContentId promotion_id;
};
TrainingResult<EncodedPromotion> encode_continual_promotion(const ContinualPromotion& promotion);

}  // namespace kova::training
