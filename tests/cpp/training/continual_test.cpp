// Dataset subscriptions and continual promotion: canonical bytes written by
// hand, identities recomputed with the BLAKE3 C API and PyPI blake3, the
// append rules and the promotion rules as message tables, first failing rule
// first, and bounds refused before work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "training/continual.h"
#include "training/decision_log.h"
#include "training/snapshot.h"
#include "training/spec.h"
#include "identity_oracle.h"

namespace kova::training {
namespace {

using oracle::blake3_domain_hash;
// Turns a two-character hex pair into the hex text the expected JSON uses for an id. Every call
// pairs it with id() of the same byte, so h("11") stands for id(0x11).
std::string h(const char* two) { return oracle::repeated_hex(two); }
// Each test identity is built by ContentId::filled from a single byte value. The tests rely on ids
// from different bytes comparing unequal, as with snapshot 0x21 versus 0x29.
ContentId id(std::uint8_t byte) { return ContentId::filled(byte); }

// Takes its arguments in reading order (sequence, window, snapshot, watermark) but fills the
// aggregate in field order: correction, generation, logical id, sequence, snapshot id, watermark.
// The defaults, generation 0 and no correction, are the shape of a window's first event.
SubscriptionEvent event(std::uint64_t sequence, std::uint8_t logical, std::uint8_t snapshot, std::uint64_t watermark,
                        std::uint64_t generation = 0,
                        std::optional<SubscriptionCorrection> correction = std::nullopt) {
  return SubscriptionEvent{correction, generation, id(logical), sequence, id(snapshot), watermark};
}
// Names the generation and snapshot being replaced. The append cases below accept it only when
// both match the window's latest event and the correcting event's generation is exactly one more.
SubscriptionCorrection correction(std::uint64_t generation, std::uint8_t snapshot) {
  return SubscriptionCorrection{generation, id(snapshot)};
}

// --- Subscription canonical form -------------------------------------------------

TEST(Subscription, CanonicalBytesAndIdentity) {
  // Event 1 corrects window 0x11, first seen at event 0 with snapshot 0x21, to generation 1. The
  // encoding is therefore checked with both a null correction and an object correction.
  const std::vector<SubscriptionEvent> events = {event(0, 0x11, 0x21, 10),
                                                 event(1, 0x11, 0x22, 12, 1, correction(0, 0x21))};
  auto subscription = seal_subscription(id(0x5a), events);
  ASSERT_TRUE(subscription) << subscription.error().text();
  EXPECT_TRUE(subscription->sealed);
  EXPECT_EQ(subscription->schema, "org.glenhaven.kova.training.subscription-v1");
  EXPECT_EQ(subscription->events, events);

  // Keys are in sorted order at every level, including inside events and corrections, with no
  // whitespace. Numbers are unquoted and ids are quoted hex strings.
  const std::string expected =
      R"({"events":[{"correction":null,"generation":0,"logical_id":")" + h("11") +
      R"(","sequence":0,"snapshot_id":")" + h("21") +
      R"(","watermark":10},{"correction":{"prior_generation":0,"prior_snapshot_id":")" + h("21") +
      R"("},"generation":1,"logical_id":")" + h("11") + R"(","sequence":1,"snapshot_id":")" + h("22") +
      R"(","watermark":12}],"schema":"org.glenhaven.kova.training.subscription-v1","sealed":true,"subscription_id":")" +
      h("5a") + R"("})";
  auto bytes = subscription_canonical_json(*subscription);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
  auto identity = subscription_content_id(*subscription);
  ASSERT_TRUE(identity);
  // PyPI blake3 over "org.glenhaven.kova.training.subscription-v1" 0x00 and
  // the bytes above.
  EXPECT_EQ(identity->hex(), "39730f564650545944eed1321dd509d22716c8c9c8454532732127496456849a");
  // The oracle recomputes the domain-separated hash independently, which ties the fixed digest
  // above to exactly this text.
  EXPECT_EQ(*identity, blake3_domain_hash("org.glenhaven.kova.training.subscription-v1", expected));
  // The combined encoder must agree with the two separate calls, giving the same bytes and the
  // same id.
  auto encoded = encode_subscription(*subscription);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->canonical_json, expected);
  EXPECT_EQ(encoded->subscription_id, *identity);
}

TEST(Subscription, EmptySubscriptionSeals) {
  // An empty event list passes every append rule trivially and still encodes, with an empty events
  // array.
  auto subscription = seal_subscription(id(0x01), {});
  ASSERT_TRUE(subscription);
  EXPECT_EQ(*subscription_canonical_json(*subscription),
            R"({"events":[],"schema":"org.glenhaven.kova.training.subscription-v1","sealed":true,"subscription_id":")" +
                h("01") + R"("})");
}

// --- Append rules ------------------------------------------------------------------

struct AppendCase {
  // Used as the generated test name by the lambda at the end of the instantiation, so each value
  // must be a unique, valid gtest name.
  const char* name;
  std::vector<SubscriptionEvent> events;
  const char* message;  // empty: every event is accepted
};

class SubscriptionAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(SubscriptionAppend, SealsOrRefusesWithTheFirstFailingRule) {
  const AppendCase& c = GetParam();
  auto subscription = seal_subscription(id(0x5a), c.events);
  // An empty expected message means acceptance, and the accepted record must then also pass the
  // standalone check.
  if (std::string(c.message).empty()) {
    ASSERT_TRUE(subscription) << subscription.error().text();
    EXPECT_EQ(subscription->events, c.events);
    EXPECT_TRUE(check_subscription(*subscription));
  } else {
    ASSERT_FALSE(subscription);
    EXPECT_EQ(subscription.error().text(), c.message);
    // The check of a record holding the same events reports the same rule.
    DatasetSubscription record{c.events, std::string(kSubscriptionSchema), true, id(0x5a)};
    auto checked = check_subscription(record);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), c.message);
  }
}

// Held as a std::string with static lifetime because the case table stores only a const char*,
// taken with c_str().
const std::string kUnknownWindow = "correction has no prior generation for " + h("13");
// The largest uint64 value. It serves as a watermark and as a prior generation that has no
// successor.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// The rules as the cases show them: sequences count up from 0 by position; watermarks never
// decrease, though equal ones pass; a new window has generation 0 and no correction; a known
// window needs a correction naming its current generation and snapshot, with generation one more.
// For example, SequenceGap fails at its third event because after 0 and 1 the expected sequence is
// 2.
INSTANTIATE_TEST_SUITE_P(
    Rules, SubscriptionAppend,
    ::testing::Values(
        AppendCase{"OneNewWindow", {event(0, 0x11, 0x21, 10)}, ""},
        AppendCase{"EqualWatermarks", {event(0, 0x11, 0x21, 10), event(1, 0x12, 0x22, 10), event(2, 0x13, 0x23, 12)}, ""},
        AppendCase{"WatermarkRegressed",
                   {event(0, 0x11, 0x21, 10), event(1, 0x12, 0x22, 9)},
                   "watermark regressed from 10 to 9"},
        AppendCase{"SequenceGap",
                   {event(0, 0x11, 0x21, 1), event(1, 0x12, 0x22, 1), event(3, 0x13, 0x23, 1)},
                   "micro-snapshot sequence is not consecutive: expected 2, got 3"},
        AppendCase{"FirstSequenceNotZero", {event(1, 0x11, 0x21, 1)},
                   "micro-snapshot sequence is not consecutive: expected 0, got 1"},
        AppendCase{"SequenceGivenTwice",
                   {event(0, 0x11, 0x21, 1), event(0, 0x12, 0x22, 1)},
                   "micro-snapshot sequence is not consecutive: expected 1, got 0"},
        AppendCase{"KnownWindowWithoutCorrection",
                   {event(0, 0x11, 0x21, 1), event(1, 0x11, 0x22, 2, 1)},
                   "correction must create the next generation"},
        AppendCase{"KnownWindowGivenTwiceAsNew",
                   {event(0, 0x11, 0x21, 1), event(1, 0x11, 0x21, 1)},
                   "correction must create the next generation"},
        AppendCase{"CorrectionToNextGeneration",
                   {event(0, 0x11, 0x21, 1), event(1, 0x11, 0x22, 2, 1, correction(0, 0x21))}, ""},
        AppendCase{"CorrectionSkippingAGeneration",
                   {event(0, 0x11, 0x21, 1), event(1, 0x11, 0x22, 2, 2, correction(0, 0x21))},
                   "correction must create the next generation"},
        AppendCase{"CorrectionNamingAnotherSnapshot",
                   {event(0, 0x11, 0x21, 1), event(1, 0x11, 0x22, 2, 1, correction(0, 0x29))},
                   "correction must create the next generation"},
        AppendCase{"CorrectionNamingAnOldGeneration",
                   {event(0, 0x11, 0x21, 1), event(1, 0x11, 0x22, 2, 1, correction(0, 0x21)),
                    event(2, 0x11, 0x23, 3, 1, correction(0, 0x21))},
                   "correction must create the next generation"},
        AppendCase{"TwoCorrectionsInARow",
                   {event(0, 0x11, 0x21, 1), event(1, 0x11, 0x22, 2, 1, correction(0, 0x21)),
                    event(2, 0x11, 0x23, 3, 2, correction(1, 0x22))},
                   ""},
        AppendCase{"CorrectionOfUnknownWindow", {event(0, 0x13, 0x21, 1, 1, correction(0, 0x20))},
                   kUnknownWindow.c_str()},
        AppendCase{"NewWindowAtGenerationOne", {event(0, 0x11, 0x21, 1, 1)},
                   "correction must create the next generation"},
        // The sequence rule comes before the watermark rule, which comes
        // before the correction rules.
        AppendCase{"SequenceBeforeWatermark",
                   {event(0, 0x11, 0x21, 10), event(2, 0x11, 0x21, 9, 5)},
                   "micro-snapshot sequence is not consecutive: expected 1, got 2"},
        AppendCase{"WatermarkBeforeCorrection",
                   {event(0, 0x11, 0x21, 10), event(1, 0x11, 0x21, 9, 5)},
                   "watermark regressed from 10 to 9"},
        // No generation follows the largest one: a correction cannot wrap
        // around to generation 0.
        AppendCase{"NoGenerationAfterTheLargest",
                   {event(0, 0x11, 0x21, 1), event(1, 0x11, 0x22, 1, 1, correction(0, 0x21)),
                    event(2, 0x11, 0x23, 1, 0, correction(kMax, 0x22))},
                   "correction must create the next generation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Subscription, ClosedBuilderRefusesAndARefusedEventChangesNothing) {
  SubscriptionBuilder builder(id(0x5a));
  // Watermark 10 is now the lowest value a later event may carry.
  ASSERT_TRUE(builder.append(event(0, 0x11, 0x21, 10)));
  // Watermark 9 is below 10, so this event is refused.
  auto refused = builder.append(event(1, 0x12, 0x22, 9));
  ASSERT_FALSE(refused);
  // The refused event left no watermark or window behind.
  ASSERT_TRUE(builder.append(event(1, 0x12, 0x22, 10)));
  EXPECT_EQ(builder.subscription().events.size(), 2u);
  // After close, every append is refused and the list stays at two events.
  builder.close();
  auto closed = builder.append(event(2, 0x13, 0x23, 11));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "dataset subscription is already closed");
  EXPECT_EQ(builder.subscription().events.size(), 2u);
}

TEST(Subscription, CheckRequiresSchemaAndSealFirst) {
  auto sealed = seal_subscription(id(0x5a), std::vector{event(0, 0x11, 0x21, 10)});
  ASSERT_TRUE(sealed);
  DatasetSubscription open = *sealed;
  // A copy that is valid in every way except that it is unsealed.
  open.sealed = false;
  DatasetSubscription renamed = *sealed;
  renamed.schema.back() = '2';  // one byte off
  // An unsealed record with a broken event reports the seal, not the event.
  DatasetSubscription both = open;
  // Sequence 7 at position 0 would break the consecutive-sequence rule.
  both.events[0].sequence = 7;
  // The one-byte schema change also reports the seal message, so a schema mismatch and an unsealed
  // record share one text. Both checks come before the event rules, in the check and in the
  // identity alike.
  for (const DatasetSubscription* record : {&open, &renamed, &both}) {
    EXPECT_EQ(check_subscription(*record).error().text(), "training snapshot is not sealed");
    EXPECT_EQ(subscription_content_id(*record).error().text(), "training snapshot is not sealed");
  }
}

TEST(Subscription, TooManyEventsAreRefusedBeforeAnyIsRead) {
  // More events than the 16 MiB bound can hold at their shortest: all of
  // them would break the sequence rule, so only the bound can answer.
  std::vector<SubscriptionEvent> events(100000, event(7, 0x11, 0x21, 0, 3, correction(9, 0x29)));
  auto sealed = seal_subscription(id(0x5a), events);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "training acceptance input exceeds its resource bound");
  // The standalone check applies the same bound ahead of its rules.
  DatasetSubscription record{events, std::string(kSubscriptionSchema), true, id(0x5a)};
  EXPECT_EQ(check_subscription(record).error().text(), "training acceptance input exceeds its resource bound");
}

TEST(Subscription, EncodingAboveTheBoundIsRefusedAfterTheRules) {
  // Events that fit the pre-check at their shortest but not at their real
  // length: corrections and 20-digit numbers make each about twice as long.
  const std::size_t count = 80000;
  std::vector<SubscriptionEvent> events;
  events.reserve(count);
  // 10^19 prints with 20 decimal digits, the most any uint64 needs.
  const std::uint64_t big = 10000000000000000000ull;
  events.push_back(SubscriptionEvent{std::nullopt, 0, id(0x11), 0, id(0x21), big});
  // Window 0x11 is corrected at every step. Event i has generation i and names generation i-1 and
  // the previous event's snapshot; snapshots alternate between 0x20 and 0x21 with the parity of i.
  for (std::uint64_t i = 1; i < count; ++i)
    events.push_back(SubscriptionEvent{SubscriptionCorrection{i - 1, id(static_cast<std::uint8_t>(0x20 + (i - 1) % 2))},
                                       i, id(0x11), i, id(static_cast<std::uint8_t>(0x20 + i % 2)), big});
  // Event 1's correction names snapshot 0x20 + 0 % 2 = 0x20, so event 0 must carry 0x20 for the
  // chain to pass the rules.
  events[0].snapshot_id = id(0x20);
  auto sealed = seal_subscription(id(0x5a), events);
  // Every event passes the append rules, so only the encoded length, checked after them, can
  // refuse this list.
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "training acceptance input exceeds its resource bound");
}

// --- Promotion canonical form ----------------------------------------------------

TEST(ContinualPromotion, CanonicalBytesAndIdentity) {
  ContinualPromotion promotion;
  promotion.closed_subscription_id = id(0x5b);
  // Fields in aggregate order follow the sorted JSON keys. The second watermark, uint64 max,
  // prints in full as 18446744073709551615.
  promotion.entries = {PromotionEntry{id(0x31), id(0x41), 0, id(0x11), 0, id(0x21), 10},
                       PromotionEntry{id(0x32), id(0x42), 1, id(0x11), 1, id(0x22), kMax}};
  promotion.spec_id = id(0x61);
  // Neither schema nor sealed is set above, yet the JSON shows the promotion schema and true, so a
  // default-constructed promotion already carries them.
  const std::string expected =
      R"({"closed_subscription_id":")" + h("5b") + R"(","entries":[{"decision_log_id":")" + h("31") +
      R"(","decision_replay_receipt_id":")" + h("41") + R"(","generation":0,"logical_id":")" + h("11") +
      R"(","sequence":0,"snapshot_id":")" + h("21") + R"(","watermark":10},{"decision_log_id":")" + h("32") +
      R"(","decision_replay_receipt_id":")" + h("42") + R"(","generation":1,"logical_id":")" + h("11") +
      R"(","sequence":1,"snapshot_id":")" + h("22") +
      R"(","watermark":18446744073709551615}],"schema":"org.glenhaven.kova.training.continual-promotion-v1","sealed":true,"spec_id":")" +
      h("61") + R"("})";
  auto bytes = continual_promotion_canonical_json(promotion);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, expected);
  auto identity = continual_promotion_content_id(promotion);
  ASSERT_TRUE(identity);
  // PyPI blake3 over "org.glenhaven.kova.training.continual-promotion-v1"
  // 0x00 and the bytes above.
  EXPECT_EQ(identity->hex(), "6d7692a5e4d3d50d50227b72f7112dee40e2fd4faaa8ae568cb7852191c9c196");
  EXPECT_EQ(*identity, blake3_domain_hash("org.glenhaven.kova.training.continual-promotion-v1", expected));
  auto encoded = encode_continual_promotion(promotion);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->canonical_json, expected);
  EXPECT_EQ(encoded->promotion_id, *identity);
}

TEST(ContinualPromotion, CheckRefusesEveryBrokenShape) {
  // Valid with one entry at sequence 0, while the spec and subscription ids keep their defaults.
  ContinualPromotion good;
  good.entries = {PromotionEntry{id(1), id(2), 0, id(3), 0, id(4), 0}};
  ASSERT_TRUE(check_continual_promotion(good));
  // Five copies, each broken once. Together they show the schema must match, the record must be
  // sealed, and entries must be a non-empty run whose sequences count up from 0.
  std::vector<ContinualPromotion> broken(5, good);
  broken[0].schema.pop_back();
  broken[1].sealed = false;
  broken[2].entries.clear();
  broken[3].entries[0].sequence = 1;
  broken[4].entries.push_back(broken[4].entries[0]);  // an entry given twice: sequence 0 at position 1
  // The check, the encoder and the identity all give the same generic message, so no broken shape
  // is ever encoded or hashed.
  for (const ContinualPromotion& p : broken) {
    EXPECT_EQ(check_continual_promotion(p).error().text(), "invalid continual promotion");
    EXPECT_EQ(continual_promotion_canonical_json(p).error().text(), "invalid continual promotion");
    EXPECT_EQ(continual_promotion_content_id(p).error().text(), "invalid continual promotion");
  }
}

// --- Sealing a promotion -----------------------------------------------------------

TrainingSpec promotion_spec() {
  TrainingSpec s;
  s.augmentation = id(1);
  s.cohort = id(2);
  s.feature = id(3);
  s.fitted_state = id(4);
  s.grouping = id(5);
  s.label = id(6);
  s.policy = id(7);
  s.preprocessing = id(8);
  s.sampler = id(9);
  s.split = id(10);
  s.view = id(11);
  s.window = id(12);
  s.seed = 7;
  // The purpose and knob list are part of the spec, so changing them changes the spec id, which
  // the AnotherSpec case uses.
  s.authorized_purpose = "continual eeg research";
  // The only allowed knob; log records naming any other knob are refused.
  s.allowed_adaptive_knobs = {"prefetch-depth"};
  return s;
}

DecisionRecord prefetch_record(std::uint64_t barrier) {
  // A rank-0 record for the allowed knob, durable before activation at the given barrier. The rule
  // cases break it by rank or by knob.
  DecisionRecord r;
  r.activation_barrier = barrier;
  r.decision = id(0x77);
  r.durable_before_activation = true;
  r.knob = "prefetch-depth";
  r.rank = 0;
  r.sequence = 0;
  return r;
}

// A version-1 snapshot of one u8 row (the window) bound to a spec and log.
TrainingSnapshot window_snapshot(const ContentId& logical, std::uint8_t payload, const ContentId& spec_id,
                                 const ContentId& log_id) {
  SnapshotSealingInput input;
  input.dataset_roots = {id(0xd0)};
  TrainingRow row;
  row.byte_order = ByteOrder::NotApplicable;
  row.element = ElementType::U8;
  row.group = id(0xa1);
  row.label = id(0xa2);
  row.split = id(0xa3);
  // The logical byte count and the shape agree: 4 u8 elements of one byte each.
  row.logical_bytes = 4;
  row.shape = {4};
  row.logical_id = logical;
  // The payload id comes from the byte argument, which the caller varies per event so snapshots
  // differ.
  row.payload = id(payload);
  input.rows = {row};
  input.profile = TrainingProfile::Balanced;
  input.spec_id = spec_id;
  input.decision_log_id = log_id;
  auto snapshot = build_snapshot_for_sealing(std::move(input));
  EXPECT_TRUE(snapshot) << snapshot.error().text();
  return *snapshot;
}

// N events over distinct windows (and a correction of the first window when
// asked), each with its own snapshot; event i uses log (i % 2): log 0 has no
// records, log 1 one record.
struct PromotionInputs {
  TrainingSpec spec = promotion_spec();
  ContentId spec_id;
  DecisionLog logs_by_kind[2];
  ContentId log_ids[2];
  std::vector<SubscriptionEvent> events;
  std::vector<TrainingSnapshot> snapshots;
  std::vector<DecisionLog> logs;
  std::vector<DecisionReplayReceipt> receipts;
  DatasetSubscription subscription;

  explicit PromotionInputs(std::size_t n, bool correct_first = false) {
    // Computed once; every snapshot, log and receipt built below is bound to this spec id.
    spec_id = *spec_content_id(spec);
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<DecisionRecord> records;
      // Log 1 holds one record with barrier 5 and log 0 none, so the two logs differ and swapping
      // them is detectable.
      if (kind == 1) records.push_back(prefetch_record(5));
      auto sealed = seal_decision_log(spec, records);
      EXPECT_TRUE(sealed) << sealed.error().text();
      logs_by_kind[kind] = sealed->log;
      log_ids[kind] = sealed->decision_log_id;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const int kind = static_cast<int>(i % 2);
      // Only the last event corrects, and only when there are at least two. For n = 4, event 3
      // reuses window 0x10 at generation 1.
      const bool correction = correct_first && i + 1 == n && n > 1;
      ContentId logical = correction ? id(0x10) : id(static_cast<std::uint8_t>(0x10 + i));
      // 0x10 + 0xf0 = 0x100 is the first sum that wraps to a single byte, so from i = 0xf0 on the
      // window also carries i's high and low bytes.
      if (!correction && i >= 0xf0) {
        // Past one byte's range the window's number goes into its first
        // two bytes, so that every window stays distinct.
        logical.bytes[0] = static_cast<std::uint8_t>(i >> 8);
        logical.bytes[1] = static_cast<std::uint8_t>(i);
      }
      TrainingSnapshot snapshot =
          window_snapshot(logical, static_cast<std::uint8_t>(0x80 + i), spec_id, log_ids[kind]);
      const ContentId snapshot_id = *snapshot_content_id(snapshot);
      // Event i has sequence i and watermark 100 + i, so sequences are consecutive and watermarks
      // rise. Generation 0 with no correction marks a new window.
      SubscriptionEvent e{std::nullopt, 0, logical, i, snapshot_id, 100 + i};
      if (correction) {
        // Names generation 0 and the first event's snapshot, which is window 0x10's state before
        // this event.
        e.correction = SubscriptionCorrection{0, events[0].snapshot_id};
        e.generation = 1;
      }
      events.push_back(e);
      snapshots.push_back(std::move(snapshot));
      logs.push_back(logs_by_kind[kind]);
      // The receipt replays the log's own records unchanged.
      std::vector<DecisionRecord> replayed = logs_by_kind[kind].records;
      receipts.push_back(*make_decision_replay_receipt(spec, logs_by_kind[kind], replayed));
    }
    // These events follow the append rules, so sealing is expected to succeed.
    auto sealed = seal_subscription(id(0x5a), events);
    EXPECT_TRUE(sealed) << sealed.error().text();
    subscription = *sealed;
  }

  // Inputs are matched by position: event i is checked against snapshots[i], logs[i] and
  // receipts[i].
  TrainingResult<ContinualPromotion> seal() const {
    return seal_continual_promotion(subscription, spec, snapshots, logs, receipts);
  }
};

TEST(ContinualPromotion, OneEventYieldsOneEntry) {
  PromotionInputs in(1);
  auto promotion = in.seal();
  ASSERT_TRUE(promotion) << promotion.error().text();
  ASSERT_EQ(promotion->entries.size(), 1u);
  const PromotionEntry& entry = promotion->entries[0];
  EXPECT_EQ(entry.sequence, 0u);
  EXPECT_EQ(entry.generation, 0u);
  EXPECT_EQ(entry.logical_id, in.events[0].logical_id);
  EXPECT_EQ(entry.snapshot_id, in.events[0].snapshot_id);
  // 100 + 0 for the first event.
  EXPECT_EQ(entry.watermark, 100u);
  // Event 0 uses log kind 0, the empty log.
  EXPECT_EQ(entry.decision_log_id, in.log_ids[0]);
  EXPECT_EQ(entry.decision_replay_receipt_id, *decision_replay_receipt_content_id(in.receipts[0]));
  EXPECT_EQ(promotion->spec_id, in.spec_id);
  // The promotion records the identity of the subscription it was sealed from.
  EXPECT_EQ(promotion->closed_subscription_id, *subscription_content_id(in.subscription));
  EXPECT_TRUE(promotion->sealed);
  EXPECT_EQ(promotion->schema, "org.glenhaven.kova.training.continual-promotion-v1");
  EXPECT_TRUE(continual_promotion_content_id(*promotion));
}

TEST(ContinualPromotion, CorrectionsAndSeveralLogsAreAccepted) {
  PromotionInputs in(4, /*correct_first=*/true);
  auto promotion = in.seal();
  ASSERT_TRUE(promotion) << promotion.error().text();
  ASSERT_EQ(promotion->entries.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(promotion->entries[i].sequence, i);
    // Logs alternate with event parity: the empty log for even events, the one-record log for odd
    // ones.
    EXPECT_EQ(promotion->entries[i].decision_log_id, in.log_ids[i % 2]);
  }
  // The fourth event is the correction, so its entry keeps generation 1 and the first entry's
  // window.
  EXPECT_EQ(promotion->entries[3].generation, 1u);
  EXPECT_EQ(promotion->entries[3].logical_id, promotion->entries[0].logical_id);
}

// Each case breaks one input of a valid three-event promotion; the message
// names the first failing rule.
struct PromotionCase {
  const char* name;
  // A plain function pointer, so the table can hold only captureless lambdas.
  void (*mutate)(PromotionInputs&);
  std::string message;
};

class PromotionRules : public ::testing::TestWithParam<PromotionCase> {};

TEST_P(PromotionRules, RefusedWithTheFirstFailingRule) {
  PromotionInputs in(3);
  // One mutation is applied to an otherwise valid three-event setup before sealing.
  GetParam().mutate(in);
  auto promotion = in.seal();
  ASSERT_FALSE(promotion);
  EXPECT_EQ(promotion.error().text(), GetParam().message);
}

// Suffix for messages about event 1. Messages name the event's own sequence, which here equals its
// position.
const std::string kAtOne = " at sequence 1";

// Observed order: the empty-events rule, then the count match, then each event in turn, checked
// completely before the next. Within an event, the checks run snapshot id, then window membership,
// then the spec binding, then the log, then the log-to-snapshot match, then the receipt.
INSTANTIATE_TEST_SUITE_P(
    Rules, PromotionRules,
    ::testing::Values(
        PromotionCase{"NoEvents",
                      [](PromotionInputs& in) {
                        // Logs and receipts keep three each, so the empty-events rule is checked
                        // before the counts are compared.
                        in.subscription.events.clear();
                        in.snapshots.clear();
                      },
                      "continual promotion requires at least one micro-snapshot"},
        PromotionCase{"TooFewSnapshots", [](PromotionInputs& in) { in.snapshots.pop_back(); },
                      "continual promotion expected 3 snapshots, decision logs, and replay receipts, got 2 "
                      "snapshots, 3 decision logs, and 3 replay receipts"},
        PromotionCase{"TooManyReceipts", [](PromotionInputs& in) { in.receipts.push_back(in.receipts[0]); },
                      "continual promotion expected 3 snapshots, decision logs, and replay receipts, got 3 "
                      "snapshots, 3 decision logs, and 4 replay receipts"},
        PromotionCase{"SnapshotOfAnotherEvent", [](PromotionInputs& in) { std::swap(in.snapshots[1], in.snapshots[2]); },
                      "continual promotion snapshot does not match subscription" + kAtOne},
        PromotionCase{"UnsealedSnapshot", [](PromotionInputs& in) { in.snapshots[1].sealed = false; },
                      "training snapshot is not sealed"},
        PromotionCase{"SnapshotOfAnotherSpec",
                      [](PromotionInputs& in) {
                        // Rebuilt under spec 0xee with the same window, payload and log. The
                        // event's snapshot id is updated too, so only the spec binding is wrong.
                        in.snapshots[1] = window_snapshot(in.events[1].logical_id, 0x81, id(0xee), in.log_ids[1]);
                        in.subscription.events[1].snapshot_id = *snapshot_content_id(in.snapshots[1]);
                      },
                      "decision log does not match the declared training spec"},
        PromotionCase{"LogOfAnotherSpec", [](PromotionInputs& in) { in.logs[1].spec_id = id(0xee); },
                      "decision log does not match the declared training spec"},
        PromotionCase{"LogNotSealed", [](PromotionInputs& in) { in.logs[1].sealed = false; },
                      "training snapshot is not sealed"},
        PromotionCase{"LogRecordOnRankThree", [](PromotionInputs& in) { in.logs[1].records[0].rank = 3; },
                      "pre-activation decision was recorded on rank 3"},
        PromotionCase{"LogKnobNotAllowed", [](PromotionInputs& in) { in.logs[1].records[0].knob = "cache-budget"; },
                      "invalid adaptive knob cache-budget"},
        // Another spec has another identity: the snapshot's `spec_id` is
        // compared before any log is looked at.
        PromotionCase{"AnotherSpec", [](PromotionInputs& in) { in.spec.allowed_adaptive_knobs = {"cache-budget"}; },
                      "decision log does not match the declared training spec"},
        PromotionCase{"LogOfAnotherSnapshot", [](PromotionInputs& in) { std::swap(in.logs[0], in.logs[1]); },
                      "continual promotion decision log does not match snapshot at sequence 0"},
        PromotionCase{"ReceiptOfAnotherLog", [](PromotionInputs& in) { in.receipts[1] = in.receipts[0]; },
                      "continual promotion decision replay does not match snapshot" + kAtOne},
        PromotionCase{"ReceiptOfAnotherSpec", [](PromotionInputs& in) { in.receipts[1].spec_id = id(0xee); },
                      "continual promotion decision replay does not match snapshot" + kAtOne},
        PromotionCase{"ReceiptNotVerified", [](PromotionInputs& in) { in.receipts[1].verified = false; },
                      "invalid decision replay receipt"},
        PromotionCase{"SubscriptionNotSealed", [](PromotionInputs& in) { in.subscription.sealed = false; },
                      "training snapshot is not sealed"},
        // Event 1 breaks its receipt, event 2 its snapshot: event 1 decides.
        PromotionCase{"FirstFailingEventDecides",
                      [](PromotionInputs& in) {
                        // The receipt of event 1 is unverified, so event 1 fails before event 2 is
                        // reached.
                        in.receipts[1].verified = false;
                        // Snapshot 0 at position 2 would fail the snapshot rule for event 2, had
                        // event 2 been checked.
                        in.snapshots[2] = in.snapshots[0];
                      },
                      "invalid decision replay receipt"},
        // The event names a window its snapshot does not carry.
        PromotionCase{"ForeignLogicalWindow",
                      [](PromotionInputs& in) { in.subscription.events[1].logical_id = id(0x99); },
                      "continual promotion logical window does not match snapshot" + kAtOne},
        // Another event's window: a row of another snapshot is no row of this one.
        PromotionCase{"WindowOfAnotherEvent",
                      [](PromotionInputs& in) { in.subscription.events[1].logical_id = in.events[2].logical_id; },
                      "continual promotion logical window does not match snapshot" + kAtOne},
        // The snapshot rule comes first, the window rule before the spec and
        // log rules.
        PromotionCase{"SnapshotBeforeWindow",
                      [](PromotionInputs& in) {
                        std::swap(in.snapshots[1], in.snapshots[2]);
                        in.subscription.events[1].logical_id = id(0x99);
                      },
                      "continual promotion snapshot does not match subscription" + kAtOne},
        PromotionCase{"WindowBeforeSpecAndLog",
                      [](PromotionInputs& in) {
                        in.subscription.events[1].logical_id = id(0x99);
                        // Along with the window, event 1 also breaks its log spec and its receipt;
                        // only the window is reported.
                        in.logs[1].spec_id = id(0xee);
                        in.receipts[1].verified = false;
                      },
                      "continual promotion logical window does not match snapshot" + kAtOne},
        // Within one event the snapshot rule comes before the log rules.
        PromotionCase{"SnapshotBeforeLog",
                      [](PromotionInputs& in) {
                        std::swap(in.snapshots[1], in.snapshots[2]);
                        in.logs[1].spec_id = id(0xee);
                      },
                      "continual promotion snapshot does not match subscription" + kAtOne}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContinualPromotion, SequenceInMessagesIsTheEventsSequence) {
  // An event list that reached the promotion without the append rules
  // (sequence 9 at position 0) still names the event's own sequence; the
  // subscription check refuses it only afterwards.
  PromotionInputs in(1);
  // Sequence 9 at position 0, with a wrong snapshot id, gives a message that names sequence 9.
  in.subscription.events[0].sequence = 9;
  in.subscription.events[0].snapshot_id = id(0xee);
  EXPECT_EQ(in.seal().error().text(), "continual promotion snapshot does not match subscription at sequence 9");
  // With the snapshot id restored, the per-event rules pass and the append rules report the
  // position's expected 0.
  in.subscription.events[0].snapshot_id = in.events[0].snapshot_id;
  EXPECT_EQ(in.seal().error().text(), "micro-snapshot sequence is not consecutive: expected 0, got 9");
}

// The failure text of a promotion, or "sealed" when it was sealed.
std::string outcome(const TrainingResult<ContinualPromotion>& promotion) {
  // Reduces a result to one string, so success and failure are compared with a single EXPECT_EQ.
  return promotion ? std::string("sealed") : promotion.error().text();
}

TEST(ContinualPromotion, EveryEventsWindowMustBeARowOfItsSnapshot) {
  // A snapshot of three rows: the event may name any of them, and nothing
  // between or beyond them.
  PromotionInputs in(1);
  SnapshotSealingInput input;
  input.dataset_roots = {id(0xd0)};
  // Three copies of the setup's only row, differing only in window ids 0x20, 0x40 and 0x60.
  for (const std::uint8_t logical : {0x20, 0x40, 0x60}) {
    TrainingRow row = in.snapshots[0].rows[0];
    row.logical_id = id(logical);
    input.rows.push_back(row);
  }
  input.spec_id = in.spec_id;
  input.decision_log_id = in.log_ids[0];
  auto snapshot = build_snapshot_for_sealing(std::move(input));
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  in.snapshots[0] = *snapshot;
  // The event must point at the rebuilt snapshot's id, or the snapshot rule fails first.
  in.subscription.events[0].snapshot_id = *snapshot_content_id(*snapshot);
  for (const std::uint8_t logical : {0x20, 0x40, 0x60}) {
    in.subscription.events[0].logical_id = id(logical);
    auto promotion = in.seal();
    ASSERT_TRUE(promotion) << promotion.error().text();
    EXPECT_EQ(promotion->entries[0].logical_id, id(logical));
  }
  // Ids below, between and above the three rows are all refused, so a window lying between two
  // rows does not pass.
  for (const std::uint8_t logical : {0x10, 0x30, 0x50, 0x70}) {
    in.subscription.events[0].logical_id = id(logical);
    EXPECT_EQ(outcome(in.seal()), "continual promotion logical window does not match snapshot at sequence 0");
  }
}

TEST(ContinualPromotion, AForeignWindowIsFoundAtAnyOfTheMostEvents) {
  // 4,096 events (the bound): a foreign window at the last one is found
  // there, and foreign windows everywhere are refused at the first.
  PromotionInputs in(kMaxPromotionEvents);
  // The largest allowed count seals, windows past 0xef included.
  ASSERT_TRUE(in.seal());
  // A copy, so the unchanged inputs remain for the second check.
  PromotionInputs last = in;
  // id(0x01) is not the window of event 4095's snapshot, so only the last event fails.
  last.subscription.events.back().logical_id = id(0x01);
  EXPECT_EQ(outcome(last.seal()), "continual promotion logical window does not match snapshot at sequence 4095");
  // Flipping the last byte of every window makes each one foreign to its snapshot, and the first
  // event reports.
  for (SubscriptionEvent& e : in.subscription.events) e.logical_id.bytes[31] ^= 0x5a;
  EXPECT_EQ(outcome(in.seal()), "continual promotion logical window does not match snapshot at sequence 0");
}

TEST(ContinualPromotion, TooManyEventsAreRefusedBeforeAnySnapshotIsExamined) {
  // 4097 events with no snapshots, logs or receipts at all: the bound
  // answers before the lengths are compared.
  DatasetSubscription subscription;
  subscription.sealed = true;
  // All 4097 events are identical, so they would also break the append rules; the bound must
  // answer first.
  subscription.events.assign(4097, event(0, 0x11, 0x21, 0));
  auto promotion = seal_continual_promotion(subscription, promotion_spec(), {}, {}, {});
  ASSERT_FALSE(promotion);
  EXPECT_EQ(promotion.error().text(), "training acceptance input exceeds its resource bound");
  // At 4096 the bound passes and the empty lists fail the count rule, so the bound is exactly
  // kMaxPromotionEvents.
  subscription.events.resize(4096);
  promotion = seal_continual_promotion(subscription, promotion_spec(), {}, {}, {});
  EXPECT_EQ(promotion.error().text(),
            "continual promotion expected 4096 snapshots, decision logs, and replay receipts, got 0 snapshots, 0 "
            "decision logs, and 0 replay receipts");
}

TEST(ContinualPromotion, OversizedPromotionRecordIsRefusedBeforeEncoding) {
  ContinualPromotion promotion;
  // 60,000 default entries with consecutive sequences: a valid shape whose encoding would pass the
  // bound, refused before any JSON is produced.
  promotion.entries.resize(60000);
  for (std::size_t i = 0; i < promotion.entries.size(); ++i) promotion.entries[i].sequence = i;
  EXPECT_EQ(continual_promotion_canonical_json(promotion).error().text(),
            "training acceptance input exceeds its resource bound");
}

}  // namespace
}  // namespace kova::training
