/*
 * Checks building, checking, encoding, identity and decoding of sealed training snapshots across
 * four schema versions. The version follows from what the sealing input supplies: label payloads
 * give v2, a spec gives v3, and a spec with a program and a decision log gives v4. Helpers build
 * rows, label associations and one shared Authority: a spec, a program built from eleven semantic
 * descriptors, and a sealed decision log, with their identities. Expected canonical bytes are
 * written by hand, and identities are computed a second time through the BLAKE3 C API. Tables then
 * pin which rule refuses first, and with which text, in build_snapshot_for_sealing, check_snapshot
 * and decode_snapshot_catalog.
 */
#include <gtest/gtest.h>

#include <blake3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "training/decision_log.h"
#include "training/program.h"
#include "training/snapshot.h"

namespace kova::training {
namespace {

// Generic refusal. Shape, identity, ordering and bound failures all share it and do not name the
// culprit.
constexpr const char* kInvalid = "invalid sealed training snapshot";
// Given by decoding when the text parses but is not byte-for-byte its own canonical form, or when
// it is too long to parse at all.
constexpr const char* kNotCanonical = "training catalog is not canonical JSON";
// Given when a semantic document or the program's sampler does not agree with what the spec
// authorises, or when a descriptor nests too deep to encode.
constexpr const char* kMismatch = "training program does not match its semantic authority";

// 64 copies of one hex digit: the text of ContentId::filled(0xcc).
std::string hex(char digit) { return std::string(64, digit); }
// Shorthand: every byte of the identity equals `byte`.
ContentId id(std::uint8_t byte) { return ContentId::filled(byte); }

// A second BLAKE3 computation, straight through the C API: domain, 0x00,
// content.
std::string independent_digest(std::string_view domain, std::string_view content) {
  // Hashes domain, one zero byte, then content, into a 32-byte output.
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, domain.data(), domain.size());
  const char zero = 0;
  blake3_hasher_update(&h, &zero, 1);
  blake3_hasher_update(&h, content.data(), content.size());
  std::uint8_t out[32];
  blake3_hasher_finalize(&h, out, sizeof out);
  // Each byte becomes two lowercase hex digits, high nibble first, as in ContentId::hex().
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : out) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// A u8 row of `bytes` bytes; group, label and split are fixed.
TrainingRow u8_row(std::uint8_t logical, std::uint8_t payload, std::uint64_t bytes = 4) {
  // A u8 row: one dimension of `bytes` elements at one byte each, so shape and logical_bytes
  // agree.
  TrainingRow row;
  // U8 needs not-applicable byte order, as the extent table below shows.
  row.byte_order = ByteOrder::NotApplicable;
  row.element = ElementType::U8;
  row.group = id(0x11);
  row.label = id(0x22);
  row.logical_bytes = bytes;
  row.logical_id = id(logical);
  row.payload = id(payload);
  // Passing bytes = 0 gives shape {0} and zero length. The extent check refuses such a row, and
  // tests use it as a deliberately bad row.
  row.shape = {bytes};
  row.split = id(0x33);
  return row;
}

TrainingLabelPayloadAssociation present_label(std::uint8_t logical, std::string concept_name, std::uint8_t payload) {
  TrainingLabelPayloadAssociation a;
  a.concept_name = std::move(concept_name);
  a.logical_id = id(logical);
  a.presence = LabelPresence::Present;
  // A little-endian f32 payload of shape {2}: 2 elements × 4 bytes = 8 logical bytes, so its
  // extent checks out.
  a.payload = TrainingAssociatedPayload{ByteOrder::Little, ElementType::F32, 8, id(payload), {2}};
  return a;
}

// No payload is set. That only fits a presence other than Present: Present with no payload is
// refused as a conflict.
TrainingLabelPayloadAssociation absent_label(std::uint8_t logical, std::string concept_name, LabelPresence presence) {
  TrainingLabelPayloadAssociation a;
  a.concept_name = std::move(concept_name);
  a.logical_id = id(logical);
  a.presence = presence;
  return a;
}

// The smallest v1 input: one root, one row, and only identities for the spec and decision log,
// with no spec, program or log supplied.
SnapshotSealingInput legacy_input() {
  SnapshotSealingInput in;
  in.dataset_roots = {id(0xd0)};
  in.rows = {u8_row(0xa1, 0xe1)};
  in.profile = TrainingProfile::Balanced;
  in.spec_id = id(0x55);
  in.decision_log_id = id(0x66);
  return in;
}

// The canonical JSON of legacy_input()'s row (logical a1.., payload e1..).
std::string legacy_row_json() {
  // Keys in alphabetical order, as canonical encoding writes them.
  return R"({"byte_order":"not-applicable","element":"u8","group":")" + hex('1') + R"(","label":")" + hex('2') +
         R"(","logical_bytes":4,"logical_id":"a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1",)"
         R"("payload":"e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1","shape":[4],"split":")" +
         hex('3') + R"("})";
}

// ---------------------------------------------------------------------------
// Version 4 authority: eleven descriptors, a shuffle sampler, one node, one
// prefetch decision, and a log activating it at barrier 0.

const char* const kRoleNames[] = {"augmentation", "cohort", "feature", "fitted-state", "grouping", "label",
                                  "policy",       "preprocessing", "split", "view", "window"};

// The definition is the role's index, so each descriptor differs. The schema names the role
// through kRoleNames, which must follow the TrainingSemanticRole order.
std::string role_document(std::size_t role) {
  return R"({"definition":)" + std::to_string(role) + R"(,"schema":"org.glenhaven.kova.training.semantic.)" +
         kRoleNames[role] + R"(-v1"})";
}

// The one execution decision the program offers and the log activates.
const TrainingExecutionDecision kPrefetch8{PrefetchPolicy{PrefetchRows{8}}};
// Its canonical JSON. The decision identity is the digest of these bytes under the
// execution-decision domain.
constexpr std::string_view kPrefetch8Json = R"({"knob":"prefetch-depth","value":{"kind":"rows","rows":8}})";
// Embedded as a whole, not as an identity, inside a v4 program.
constexpr std::string_view kShuffleJson =
    R"({"schema":"org.glenhaven.kova.training.sampler-v1","sealed":true,"strategy":{"kind":"shuffle"}})";

struct Authority {
  TrainingSpec spec;  // knobs given unsorted and repeated
  TrainingProgram program;
  DecisionLog log;
  // Identity of `spec` as sealed into the snapshot and named by the log.
  ContentId spec_id;
  // Identity returned by seal_decision_log for `log`.
  ContentId log_id;
};

// Builds the descriptors in role order, fills the spec, then derives the program and seals the
// log. The spec must be complete before spec_content_id and seal_decision_log run, because both
// depend on it.
Authority authority() {
  Authority a;
  std::vector<TrainingSemanticDescriptor> descriptors;
  for (std::size_t role = 0; role < kSemanticRoleCount; ++role) {
    auto d = descriptor_from_document(static_cast<TrainingSemanticRole>(role), role_document(role));
    EXPECT_TRUE(d);
    descriptors.push_back(*d);
  }
  TrainingSampler sampler = *make_training_sampler(ShuffleSampling{});
  a.spec.authorized_purpose = "sleep staging";
  a.spec.seed = 9;
  a.spec.sampler = *sampler_content_id(sampler);
  // Listed in role order, so each descriptor's role indexes its own spec field.
  ContentId* fields[] = {&a.spec.augmentation, &a.spec.cohort, &a.spec.feature, &a.spec.fitted_state,
                         &a.spec.grouping,     &a.spec.label,  &a.spec.policy,  &a.spec.preprocessing,
                         &a.spec.split,        &a.spec.view,   &a.spec.window};
  // Each spec field holds the identity of the descriptor for that role. This is the link the
  // program is checked against.
  for (const auto& d : descriptors) *fields[static_cast<std::size_t>(d.role)] = *descriptor_content_id(d);
  // Unsorted and repeated on purpose. Building a v3 snapshot sorts the list and removes the
  // duplicate.
  a.spec.allowed_adaptive_knobs = {"prefetch-depth", "cache-budget", "prefetch-depth"};
  // One stochastic node (0x77) and the prefetch decision. The spec's seed and sampler identity
  // must match the sampler and descriptors passed here.
  a.program = *make_training_program(a.spec, descriptors, sampler, {id(0x77)}, {kPrefetch8});
  DecisionRecord record;
  record.activation_barrier = 0;
  // Refers to the decision by identity. The snapshot check resolves this against the program's
  // decisions.
  record.decision = *decision_content_id(kPrefetch8);
  record.knob = "prefetch-depth";
  record.durable_before_activation = true;
  // The log is tied to the spec. Sealing fills in rank and sequence, both 0 in the expected log
  // bytes, though the record never sets them.
  auto sealed = seal_decision_log(a.spec, {record});
  EXPECT_TRUE(sealed) << sealed.error().text();
  a.log = sealed->log;
  a.log_id = sealed->decision_log_id;
  // Computed from the spec as given, with unsorted knobs. The v3 test shows it equals the digest
  // of the normalised JSON.
  a.spec_id = *spec_content_id(a.spec);
  return a;
}

// The spec of authority() with its knobs normalized, written by hand.
std::string spec_json(const Authority& a) {
  // Knobs sorted and without repeats, keys in alphabetical order, and the seed written as a bare
  // number.
  std::string s = R"({"allowed_adaptive_knobs":["cache-budget","prefetch-depth"],"augmentation":")" +
                  a.spec.augmentation.hex() + R"(","authorized_purpose":"sleep staging","cohort":")" +
                  a.spec.cohort.hex() + R"(","feature":")" + a.spec.feature.hex() + R"(","fitted_state":")" +
                  a.spec.fitted_state.hex() + R"(","grouping":")" + a.spec.grouping.hex() + R"(","label":")" +
                  a.spec.label.hex() + R"(","policy":")" + a.spec.policy.hex() + R"(","preprocessing":")" +
                  a.spec.preprocessing.hex() + R"(","sampler":")" + a.spec.sampler.hex() + R"(","seed":9,"split":")" +
                  a.spec.split.hex() + R"(","view":")" + a.spec.view.hex() + R"(","window":")" + a.spec.window.hex() +
                  R"("})";
  return s;
}

// Supplies a spec without a program or log. The legacy decision-log identity (0x66) stays, and the
// result is v3.
SnapshotSealingInput v3_input(const Authority& a) {
  SnapshotSealingInput in = legacy_input();
  in.spec = a.spec;
  in.spec_id = a.spec_id;
  return in;
}

// Adds the program, the log and the log's real identity to the v3 input, giving v4.
SnapshotSealingInput v4_input(const Authority& a) {
  SnapshotSealingInput in = v3_input(a);
  in.program = a.program;
  in.decision_log = a.log;
  in.decision_log_id = a.log_id;
  return in;
}

TrainingSnapshot build(SnapshotSealingInput in) {
  // EXPECT and not ASSERT, so that on failure a default snapshot is returned and the calling test
  // goes on.
  auto s = build_snapshot_for_sealing(std::move(in));
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : TrainingSnapshot{};
}

// Returns "<success>" for a good result, so a table can compare outcomes and texts as one string.
std::string error_of(const TrainingResult<TrainingSnapshot>& r) { return r ? "<success>" : r.error().text(); }
std::string error_of(const TrainingResult<void>& r) { return r ? "<success>" : r.error().text(); }

// ---------------------------------------------------------------------------
// Canonical bytes and identities of one snapshot of each version.

TEST(SnapshotEncoding, VersionOneBytesAndIdentity) {
  const TrainingSnapshot s = build(legacy_input());
  // Roots, log identity, profile, rows, schema, sealed, spec identity.
  const std::string bytes = R"({"dataset_roots":[")" + std::string("d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0") +
                            R"("],"decision_log_id":")" + hex('6') + R"(","profile":"balanced","rows":[)" +
                            R"({"byte_order":"not-applicable","element":"u8","group":")" + hex('1') + R"(","label":")" +
                            hex('2') + R"(","logical_bytes":4,"logical_id":")" +
                            "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1" + R"(","payload":")" +
                            "e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1" +
                            R"(","shape":[4],"split":")" + hex('3') +
                            R"("}],"schema":"org.glenhaven.kova.training.snapshot-v1","sealed":true,"spec_id":")" +
                            hex('5') + R"("})";
  // encode_snapshot returns bytes and identity together. The two single-purpose calls below must
  // agree with it.
  const auto encoded = encode_snapshot(s);
  ASSERT_TRUE(encoded) << encoded.error().text();
  EXPECT_EQ(encoded->canonical_json, bytes);
  EXPECT_EQ(encoded->snapshot_id.hex(), independent_digest("org.glenhaven.kova.training.snapshot-v1", bytes));
  EXPECT_EQ(*snapshot_content_id(s), encoded->snapshot_id);
  EXPECT_EQ(*snapshot_canonical_json(s), bytes);
}

TEST(SnapshotEncoding, VersionTwoBytesAndIdentity) {
  SnapshotSealingInput in = legacy_input();
  // Rows and associations are given out of order; an encoded row keeps its
  // encoding object between `element` and `group`.
  TrainingRow encoded_row = u8_row(0xa2, 0xe2);
  // Fields in order: capabilities 5, stored bytes 3, stored element bytes, stored payload 0xf2..,
  // all nonzero or distinct from the row payload, as the encoding rules need.
  encoded_row.encoding = TrainingRowEncoding{5, 3, ElementType::Bytes, id(0xf2)};
  // Row a2 comes first here but a1 first in the output: rows are sorted by logical id.
  in.rows = {encoded_row, u8_row(0xa1, 0xe1)};
  // Both for row a1, given with sleep.stage first. The output puts event.onset first, so
  // associations for one row are ordered by concept.
  in.label_payloads = {absent_label(0xa1, "sleep.stage", LabelPresence::Withheld),
                       present_label(0xa1, "event.onset", 0xc1)};
  const TrainingSnapshot s = build(std::move(in));
  // The label payloads alone raise the version to v2.
  ASSERT_EQ(s.schema, "org.glenhaven.kova.training.snapshot-v2");
  const std::string row_a1 = std::string(R"({"byte_order":"not-applicable","element":"u8","group":")") + hex('1') +
                             R"(","label":")" + hex('2') + R"(","logical_bytes":4,"logical_id":")" +
                             "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1" + R"(","payload":")" +
                             "e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1" +
                             R"(","shape":[4],"split":")" + hex('3') + R"("})";
  const std::string row_a2 =
      std::string(R"({"byte_order":"not-applicable","element":"u8","encoding":{"capabilities":5,"stored_bytes":3,)") +
      R"("stored_element":"bytes","stored_payload":")" +
      "f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2" + R"("},"group":")" + hex('1') +
      R"(","label":")" + hex('2') + R"(","logical_bytes":4,"logical_id":")" +
      "a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2" + R"(","payload":")" +
      "e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2" + R"(","shape":[4],"split":")" + hex('3') +
      R"("})";
  // A withheld association is written with "payload":null, not left out.
  const std::string bytes =
      R"({"dataset_roots":["d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0"],"decision_log_id":")" +
      hex('6') + R"(","label_payloads":[{"concept":"event.onset","logical_id":")" +
      "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1" +
      R"(","payload":{"byte_order":"little","element":"f32","logical_bytes":8,"payload":")" +
      "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1" +
      R"(","shape":[2]},"presence":"present"},{"concept":"sleep.stage","logical_id":")" +
      "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1" +
      R"(","payload":null,"presence":"withheld"}],"profile":"balanced","rows":[)" + row_a1 + "," + row_a2 +
      R"(],"schema":"org.glenhaven.kova.training.snapshot-v2","sealed":true,"spec_id":")" + hex('5') + R"("})";
  const auto encoded = encode_snapshot(s);
  ASSERT_TRUE(encoded) << encoded.error().text();
  EXPECT_EQ(encoded->canonical_json, bytes);
  EXPECT_EQ(encoded->snapshot_id.hex(), independent_digest("org.glenhaven.kova.training.snapshot-v2", bytes));
}

TEST(SnapshotEncoding, VersionThreeStoresTheNormalizedSpec) {
  const Authority a = authority();
  SnapshotSealingInput in = v3_input(a);
  // A second profile, so that its spelling in the bytes ("ultra-compact") is checked.
  in.profile = TrainingProfile::UltraCompact;
  const TrainingSnapshot s = build(std::move(in));
  ASSERT_EQ(s.schema, "org.glenhaven.kova.training.snapshot-v3");
  // The stored list is sorted and free of duplicates; the identity is the
  // identity of the spec as given.
  EXPECT_EQ(s.spec->allowed_adaptive_knobs, (std::vector<std::string>{"cache-budget", "prefetch-depth"}));
  // The spec was given with unsorted, repeated knobs, yet its identity equals the digest of the
  // normalised JSON. So the identity is computed over the normalised form, and the input order
  // does not change it.
  EXPECT_EQ(s.spec_id.hex(), independent_digest("org.glenhaven.kova.training.spec-v1", spec_json(a)));
  const std::string bytes =
      R"({"dataset_roots":["d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0"],"decision_log_id":")" +
      hex('6') + R"(","profile":"ultra-compact","rows":[)" + legacy_row_json() +
      R"(],"schema":"org.glenhaven.kova.training.snapshot-v3","sealed":true,"spec":)" + spec_json(a) +
      R"(,"spec_id":")" + a.spec_id.hex() + R"("})";
  const auto encoded = encode_snapshot(s);
  ASSERT_TRUE(encoded) << encoded.error().text();
  EXPECT_EQ(encoded->canonical_json, bytes);
  EXPECT_EQ(encoded->snapshot_id.hex(), independent_digest("org.glenhaven.kova.training.snapshot-v3", bytes));
}

TEST(SnapshotEncoding, VersionFourEmbedsProgramAndLog) {
  const Authority a = authority();
  const TrainingSnapshot s = build(v4_input(a));
  ASSERT_EQ(s.schema, "org.glenhaven.kova.training.snapshot-v4");
  // The identity the sealed log record points at.
  const std::string decision_id = independent_digest("org.glenhaven.kova.training.execution-decision-v1", kPrefetch8Json);
  // The record carries rank 0 and sequence 0 from sealing, and the log names the spec by its
  // identity.
  const std::string log_json = R"({"records":[{"activation_barrier":0,"decision":")" + decision_id +
                               R"(","durable_before_activation":true,"knob":"prefetch-depth","rank":0,"sequence":0}],)"
                               R"("schema":"org.glenhaven.kova.training.decision-log-v1","sealed":true,"spec_id":")" +
                               a.spec_id.hex() + R"("})";
  EXPECT_EQ(a.log_id.hex(), independent_digest("org.glenhaven.kova.training.decision-log-v1", log_json));
  // Descriptors follow role order, each as {"role":name,"value":document}, with the document
  // embedded verbatim.
  std::string program_json = R"({"descriptors":[)";
  for (std::size_t role = 0; role < kSemanticRoleCount; ++role) {
    if (role > 0) program_json += ",";
    program_json += R"({"role":")" + std::string(kRoleNames[role]) + R"(","value":)" + role_document(role) + "}";
  }
  // The program embeds the sampler's full canonical JSON and lists its stochastic nodes by hex
  // identity.
  program_json += R"(],"execution_decisions":[)" + std::string(kPrefetch8Json) + R"(],"sampler":)" +
                  std::string(kShuffleJson) +
                  R"(,"schema":"org.glenhaven.kova.training.program-v1","sealed":true,"stochastic_nodes":[")" +
                  hex('7') + R"("]})";
  const std::string row = legacy_row_json();
  const std::string bytes =
      R"({"dataset_roots":["d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0"],"decision_log":)" +
      log_json + R"(,"decision_log_id":")" + a.log_id.hex() + R"(","profile":"balanced","program":)" + program_json +
      R"(,"rows":[)" + row + R"(],"schema":"org.glenhaven.kova.training.snapshot-v4","sealed":true,"spec":)" +
      spec_json(a) + R"(,"spec_id":")" + a.spec_id.hex() + R"("})";
  const auto encoded = encode_snapshot(s);
  ASSERT_TRUE(encoded) << encoded.error().text();
  EXPECT_EQ(encoded->canonical_json, bytes);
  // The snapshot identity is the digest of the canonical bytes under the snapshot's own schema
  // string.
  EXPECT_EQ(encoded->snapshot_id.hex(), independent_digest("org.glenhaven.kova.training.snapshot-v4", bytes));
  // The schema is the domain: the same bytes under another version's domain
  // give another identity.
  EXPECT_NE(encoded->snapshot_id.hex(), independent_digest("org.glenhaven.kova.training.snapshot-v3", bytes));
}

TEST(SnapshotEncoding, DecodeRoundTripsEveryVersion) {
  const Authority a = authority();
  SnapshotSealingInput v2 = legacy_input();
  v2.label_payloads = {present_label(0xa1, "event.onset", 0xc1)};
  // One input per version: legacy, legacy plus a present label, spec, and spec with program and
  // log.
  for (SnapshotSealingInput in : {legacy_input(), v2, v3_input(a), v4_input(a)}) {
    const TrainingSnapshot s = build(std::move(in));
    const std::string bytes = *snapshot_canonical_json(s);
    const auto decoded = decode_snapshot_catalog(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text();
    // Decoding must restore the same record, and encoding that record must give the same bytes
    // back.
    EXPECT_EQ(*decoded, s);
    EXPECT_EQ(*snapshot_canonical_json(*decoded), bytes);
  }
}

// ---------------------------------------------------------------------------
// Building for sealing.

TEST(SnapshotBuild, VersionFollowsWhatIsSupplied) {
  const Authority a = authority();
  // One row of the version table: which optional parts are supplied, and the expected outcome.
  struct Case {
    const char* label;
    bool labels, spec, program, log;
    // A schema suffix such as "v3" means success. Anything else is the expected refusal text, none
    // of which starts with "v".
    std::string outcome;  // schema suffix or message
  };
  const Case cases[] = {
      {"nothing", false, false, false, false, "v1"},
      {"labels", true, false, false, false, "v2"},
      {"program without spec", false, false, true, false, kInvalid},
      {"log without spec", true, false, false, true, kInvalid},
      {"program and log without spec", false, false, true, true, kInvalid},
      {"spec", false, true, false, false, "v3"},
      {"spec and labels", true, true, false, false, "v3"},
      {"spec, program, log", true, true, true, true, "v4"},
      {"spec and program without log", false, true, true, false, kInvalid},
      {"spec and log without program", false, true, false, true, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnapshotSealingInput in = legacy_input();
    // Redacted presence: an association without a payload.
    if (c.labels) in.label_payloads = {absent_label(0xa1, "sleep.stage", LabelPresence::Redacted)};
    // Spec and spec identity go together, so that the identity check passes.
    if (c.spec) {
      in.spec = a.spec;
      in.spec_id = a.spec_id;
    }
    if (c.program) in.program = a.program;
    // The log and its identity go together for the same reason.
    if (c.log) {
      in.decision_log = a.log;
      in.decision_log_id = a.log_id;
    }
    const auto s = build_snapshot_for_sealing(std::move(in));
    // Program and log must come with a spec, and each needs the other. Labels without a spec stay
    // at v2, but with a spec they fold into v3.
    if (c.outcome.starts_with("v")) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(s->schema, "org.glenhaven.kova.training.snapshot-" + c.outcome);
      EXPECT_TRUE(s->sealed);
    } else {
      EXPECT_EQ(error_of(s), c.outcome);
    }
  }
}

TEST(SnapshotBuild, SortsItsListsSoInputOrderDoesNotMatter) {
  SnapshotSealingInput forward = legacy_input();
  forward.dataset_roots = {id(0x01), id(0x02), id(0x03)};
  forward.rows = {u8_row(0xa1, 0xe1), u8_row(0xa2, 0xe2), u8_row(0xa3, 0xe1)};
  forward.label_payloads = {present_label(0xa1, "a.b", 0xc1), absent_label(0xa1, "a.c", LabelPresence::Withheld),
                            absent_label(0xa2, "a.b", LabelPresence::NotApplicable)};
  SnapshotSealingInput backward = forward;
  // Reverses roots, rows and associations. Both orders must seal to equal snapshots with equal
  // identities.
  std::reverse(backward.dataset_roots.begin(), backward.dataset_roots.end());
  std::reverse(backward.rows.begin(), backward.rows.end());
  std::reverse(backward.label_payloads.begin(), backward.label_payloads.end());
  const TrainingSnapshot a = build(std::move(forward));
  const TrainingSnapshot b = build(std::move(backward));
  EXPECT_EQ(a, b);
  EXPECT_EQ(*snapshot_content_id(a), *snapshot_content_id(b));
}

// Each case changes the legacy input so that two rules could fire. Only the expected message may
// come back, which pins the order in which rules run.
TEST(SnapshotBuild, RefusalsInRuleOrder) {
  struct Case {
    const char* label;
    void (*mutate)(SnapshotSealingInput&);
    std::string message;
  };
  const std::string a1 = id(0xa1).hex();
  // Roots come first, then rows, then per-row extents, then associations, then payload consistency
  // across rows and labels.
  const Case cases[] = {
      {"no roots", [](SnapshotSealingInput& in) { in.dataset_roots.clear(); }, kInvalid},
      {"duplicate root before an empty row list",
       [](SnapshotSealingInput& in) {
         // Duplicate roots are reported by name before the empty row list is seen, so roots are
         // checked before rows.
         in.dataset_roots = {id(0xd1), id(0xd0), id(0xd1)};
         in.rows.clear();
       },
       "duplicate dataset root " + id(0xd1).hex()},
      {"no rows", [](SnapshotSealingInput& in) { in.rows.clear(); }, kInvalid},
      {"duplicate row before a bad row",
       [](SnapshotSealingInput& in) {
         // Row a3 has zero length, yet the duplicate a2 is reported. Duplicates are found over the
         // whole list before any row is checked on its own.
         in.rows = {u8_row(0xa3, 0xe1, 0), u8_row(0xa2, 0xe1), u8_row(0xa2, 0xe2)};
       },
       "duplicate logical row " + id(0xa2).hex()},
      {"rows are checked in sorted order",
       [](SnapshotSealingInput& in) {
         // a9 has the wrong byte order for u8, but a2's zero length is reported, because a2 sorts
         // first and rows are checked in sorted order.
         TrainingRow late = u8_row(0xa9, 0xe9);
         late.byte_order = ByteOrder::Big;
         in.rows = {late, u8_row(0xa2, 0xe2, 0)};
       },
       "invalid logical extent for row " + id(0xa2).hex()},
      {"encoding without capabilities",
       [](SnapshotSealingInput& in) { in.rows[0].encoding = TrainingRowEncoding{0, 4, ElementType::U8, id(0xf1)}; },
       "invalid logical extent for row " + a1},
      {"encoding without stored bytes",
       [](SnapshotSealingInput& in) { in.rows[0].encoding = TrainingRowEncoding{1, 0, ElementType::U8, id(0xf1)}; },
       "invalid logical extent for row " + a1},
      {"encoding storing the logical payload",
       [](SnapshotSealingInput& in) { in.rows[0].encoding = TrainingRowEncoding{1, 4, ElementType::U8, id(0xe1)}; },
       "invalid logical extent for row " + a1},
      {"duplicate association before a bad concept",
       [](SnapshotSealingInput& in) {
         // Duplicates are judged by row and concept, not presence. The duplicate x.y is found
         // before the invalid concept "Bad".
         in.label_payloads = {absent_label(0xa1, "Bad", LabelPresence::Withheld),
                              absent_label(0xa1, "x.y", LabelPresence::Withheld),
                              absent_label(0xa1, "x.y", LabelPresence::Redacted)};
       },
       "duplicate label association x.y for row " + a1},
      {"associations are checked in sorted order",
       [](SnapshotSealingInput& in) {
         // Association a1 "ab" sorts before a9 and its concept lacks a dot, so its concept error
         // comes before a9's unknown row.
         in.label_payloads = {absent_label(0xa9, "a.b", LabelPresence::Withheld),
                              absent_label(0xa1, "ab", LabelPresence::Withheld)};
       },
       "invalid label payload concept ab"},
      {"unknown row",
       [](SnapshotSealingInput& in) { in.label_payloads = {absent_label(0xa9, "a.b", LabelPresence::Withheld)}; },
       "label payload association references unknown row " + id(0xa9).hex()},
      {"withheld with a payload",
       [](SnapshotSealingInput& in) {
         // Withheld presence with a payload attached conflicts with the presence.
         auto l = present_label(0xa1, "a.b", 0xc1);
         l.presence = LabelPresence::Withheld;
         in.label_payloads = {l};
       },
       "label payload presence conflicts with payload for row " + a1},
      {"present without a payload",
       [](SnapshotSealingInput& in) { in.label_payloads = {absent_label(0xa1, "a.b", LabelPresence::Present)}; },
       "label payload presence conflicts with payload for row " + a1},
      {"label payload extent",
       [](SnapshotSealingInput& in) {
         // The label payload's own extent and byte order are checked. Here f32 has no explicit
         // byte order.
         auto l = present_label(0xa1, "a.b", 0xc1);
         l.payload->byte_order = ByteOrder::NotApplicable;
         in.label_payloads = {l};
       },
       "invalid byte order F32 requires explicit little or big endian order"},
      {"two rows, one payload, two lengths",
       [](SnapshotSealingInput& in) { in.rows = {u8_row(0xa1, 0xe1, 4), u8_row(0xa2, 0xe1, 5)}; },
       "conflicting duplicate payload " + id(0xe1).hex()},
      {"a label payload described unlike the row that shares it",
       [](SnapshotSealingInput& in) { in.label_payloads = {present_label(0xa1, "a.b", 0xe1)}; },
       "conflicting duplicate payload " + id(0xe1).hex()},
      {"the association checks come before payload consistency",
       [](SnapshotSealingInput& in) {
         // Both faults exist, and the unknown-row association is reported.
         in.rows = {u8_row(0xa1, 0xe1, 4), u8_row(0xa2, 0xe1, 5)};
         in.label_payloads = {absent_label(0xa9, "a.b", LabelPresence::Withheld)};
       },
       "label payload association references unknown row " + id(0xa9).hex()},
      {"a legacy request with a program", [](SnapshotSealingInput& in) { in.program = TrainingProgram{}; }, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnapshotSealingInput in = legacy_input();
    c.mutate(in);
    EXPECT_EQ(error_of(build_snapshot_for_sealing(std::move(in))), c.message);
  }
}

TEST(SnapshotBuild, FirstConflictingUseInWalkOrderIsReported) {
  // Rows are walked in logical order, then the label payloads. Payload e2 is
  // first described by row a1 and contradicted by row a4; payload e9 is
  // contradicted earlier, by row a3: e9 is reported, although e2 is the
  // smaller identity.
  SnapshotSealingInput in = legacy_input();
  in.rows = {u8_row(0xa1, 0xe2, 4), u8_row(0xa2, 0xe9, 4), u8_row(0xa3, 0xe9, 5), u8_row(0xa4, 0xe2, 5)};
  EXPECT_EQ(error_of(build_snapshot_for_sealing(in)), "conflicting duplicate payload " + id(0xe9).hex());
  // A label payload contradicting a row comes after every row conflict.
  in.rows = {u8_row(0xa1, 0xe1, 4), u8_row(0xa2, 0xe9, 4), u8_row(0xa3, 0xe9, 6)};
  in.label_payloads = {present_label(0xa1, "a.b", 0xe1)};
  EXPECT_EQ(error_of(build_snapshot_for_sealing(in)), "conflicting duplicate payload " + id(0xe9).hex());
}

TEST(SnapshotBuild, PayloadIdentitiesSharingAPrefixStayCheap) {
  // Identities in a catalog are claims: thousands that differ only in their
  // last bytes must not degrade the payload check.
  SnapshotSealingInput in = legacy_input();
  in.rows.clear();
  // 20000 rows. Their logical identities share 28 leading bytes and carry i big-endian in the last
  // four.
  for (std::uint32_t i = 0; i < 20000; ++i) {
    TrainingRow row = u8_row(0xa0, 0xe0);
    row.logical_id.bytes[28] = static_cast<std::uint8_t>(i >> 24);
    row.logical_id.bytes[29] = static_cast<std::uint8_t>(i >> 16);
    row.logical_id.bytes[30] = static_cast<std::uint8_t>(i >> 8);
    row.logical_id.bytes[31] = static_cast<std::uint8_t>(i);
    // The payload differs from the logical id only in byte 0. Each payload is used once, so no
    // conflict exists and all 20000 rows must be accepted.
    row.payload = row.logical_id;
    row.payload.bytes[0] = 0xe0;
    in.rows.push_back(std::move(row));
  }
  const auto s = build_snapshot_for_sealing(std::move(in));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->rows.size(), 20000u);
}

TEST(SnapshotBuild, SharedPayloadWithOneDescriptionIsAccepted) {
  SnapshotSealingInput in = legacy_input();
  in.rows = {u8_row(0xa1, 0xe1), u8_row(0xa2, 0xe1)};
  auto label = present_label(0xa2, "a.b", 0xe1);
  // Same element, byte order and length as the rows' e1, but shape {2, 2} against {4}. It is
  // accepted, so a shape difference alone is not a conflict.
  label.payload = TrainingAssociatedPayload{ByteOrder::NotApplicable, ElementType::U8, 4, id(0xe1), {2, 2}};
  in.label_payloads = {label};
  EXPECT_TRUE(build_snapshot_for_sealing(std::move(in)));
}

TEST(SnapshotBuild, SpecRefusalsComeFromTheSpec) {
  const Authority a = authority();
  SnapshotSealingInput bad_knob = v3_input(a);
  // The knob text is named in the message. A padded purpose gets its own message.
  bad_knob.spec->allowed_adaptive_knobs = {"prefetch-depth", "Cache"};
  EXPECT_EQ(error_of(build_snapshot_for_sealing(std::move(bad_knob))), "invalid adaptive knob Cache");
  SnapshotSealingInput bad_purpose = v3_input(a);
  bad_purpose.spec->authorized_purpose = " padded";
  EXPECT_EQ(error_of(build_snapshot_for_sealing(std::move(bad_purpose))), "invalid authorized purpose");
  SnapshotSealingInput other_id = v3_input(a);
  // A spec identity not matching the spec, or a log identity not matching the log, gives only the
  // generic refusal.
  other_id.spec_id = id(0x01);
  EXPECT_EQ(error_of(build_snapshot_for_sealing(std::move(other_id))), kInvalid);
  SnapshotSealingInput other_log_id = v4_input(a);
  other_log_id.decision_log_id = id(0x01);
  EXPECT_EQ(error_of(build_snapshot_for_sealing(std::move(other_log_id))), kInvalid);
}

TEST(SnapshotBuild, ListsAreBoundedBeforeTheyAreSorted) {
  SnapshotSealingInput in = legacy_input();
  // If all these equal roots were sorted, they would report a duplicate. The generic refusal shows
  // the list length is refused first.
  in.dataset_roots.assign(1000001, id(0x01));  // all equal: sorting would report a duplicate
  EXPECT_EQ(error_of(build_snapshot_for_sealing(std::move(in))), kInvalid);
}

TEST(SnapshotBuild, DeepSemanticDocumentIsRefusedWhenEncoded) {
  // A definition whose deepest value sits at depth 64 of its own document is
  // a valid descriptor, but inside a snapshot it sits four levels deeper
  // (root, program, descriptors, descriptor, value): the snapshot cannot be
  // encoded, and nothing is returned.
  Authority a = authority();
  std::string deep = "0";
  // Wraps 0 in 63 arrays. Since the definition is at depth 1 of its document, the 0 sits at depth
  // 64.
  for (int i = 0; i < 63; ++i) deep = "[" + deep + "]";
  const std::string document =
      R"({"definition":)" + deep + R"(,"schema":"org.glenhaven.kova.training.semantic.window-v1"})";
  ASSERT_TRUE(semantic_content_id(TrainingSemanticRole::Window, document));
  auto window = descriptor_from_document(TrainingSemanticRole::Window, document);
  ASSERT_TRUE(window);
  // Window is the last role in role order, so it is the last descriptor.
  a.program.descriptors.back() = *window;
  // The spec and its identity are recomputed so the program still matches the spec.
  a.spec.window = *descriptor_content_id(*window);
  a.spec_id = *spec_content_id(a.spec);
  DecisionRecord record = a.log.records.front();
  // The log carries the spec identity, so it is sealed again against the new spec.
  auto sealed = seal_decision_log(a.spec, {record});
  ASSERT_TRUE(sealed);
  a.log = sealed->log;
  a.log_id = sealed->decision_log_id;
  // Building does not refuse it: build() expects success. Only encoding and identity find the
  // depth, below.
  const TrainingSnapshot s = build(v4_input(a));
  EXPECT_EQ(snapshot_content_id(s).error().text(), kMismatch);
  EXPECT_EQ(snapshot_canonical_json(s).error().text(), kMismatch);
}

// ---------------------------------------------------------------------------
// Row extent check.

TEST(SnapshotRowExtent, Table) {
  struct Case {
    // One row of the extent table.
    ElementType element;
    ByteOrder order;
    std::vector<std::uint64_t> shape;
    std::uint64_t bytes;
    std::string message;  // empty: accepted
  };
  // The row identity used in the extent message.
  const std::string r = id(0x42).hex();
  const std::string extent = "invalid logical extent for row " + r;
  // 2^32. Two such dimensions multiply to 2^64, which overflows 64 bits.
  const std::uint64_t big = 1ull << 32;
  // Fixed-width elements need length = product of shape × width, for example I24 {2, 5}: 10 × 3 =
  // 30, so 29 fails. Multi-byte numbers need little or big order. Single-byte and non-numeric
  // types need not-applicable, though I8 also takes not-applicable. Utf8 skips the product but
  // still needs a non-empty shape with no zero dimension and a nonzero length. The last case is
  // 2^29 × 8 = 2^32 elements × 8 bytes = 2^35 bytes, accepted.
  const Case cases[] = {
      {ElementType::I24, ByteOrder::Little, {2, 5}, 30, ""},
      {ElementType::I24, ByteOrder::Big, {2, 5}, 29, extent},
      {ElementType::U8, ByteOrder::Little, {4}, 4, "invalid byte order U8 requires not-applicable byte order"},
      {ElementType::F32, ByteOrder::NotApplicable, {1}, 4,
       "invalid byte order F32 requires explicit little or big endian order"},
      {ElementType::I16, ByteOrder::NotApplicable, {1}, 2,
       "invalid byte order I16 requires explicit little or big endian order"},
      {ElementType::Bool, ByteOrder::Big, {1}, 1, "invalid byte order Bool requires not-applicable byte order"},
      {ElementType::Bytes, ByteOrder::Little, {1}, 1, "invalid byte order Bytes requires not-applicable byte order"},
      {ElementType::Utf8, ByteOrder::Big, {1}, 1, "invalid byte order Utf8 requires not-applicable byte order"},
      {ElementType::I8, ByteOrder::NotApplicable, {3}, 3, ""},
      {ElementType::U64, ByteOrder::Big, {3}, 24, ""},
      {ElementType::F16, ByteOrder::Little, {3}, 6, ""},
      {ElementType::Utf8, ByteOrder::NotApplicable, {3}, 7, ""},  // no extent check for text
      {ElementType::Utf8, ByteOrder::NotApplicable, {}, 7, extent},
      {ElementType::Utf8, ByteOrder::NotApplicable, {3, 0}, 7, extent},
      {ElementType::Utf8, ByteOrder::NotApplicable, {3}, 0, extent},
      // Extent problems are reported before byte order problems.
      {ElementType::U8, ByteOrder::Little, {}, 4, extent},
      {ElementType::U64, ByteOrder::Little, {big, big}, 8, extent},  // product overflows
      {ElementType::U8, ByteOrder::NotApplicable, {big, big}, 0, extent},
      {ElementType::I64, ByteOrder::Little, {big / 8, 8}, big * 8, ""},
  };
  for (const Case& c : cases) {
    // The trace names element and length, since several cases share a message.
    SCOPED_TRACE(testing::Message() << element_name(c.element) << " " << c.bytes);
    const auto result = check_row_extent(c.element, c.order, c.shape, c.bytes, id(0x42));
    EXPECT_EQ(error_of(result), c.message.empty() ? "<success>" : c.message);
  }
}

TEST(SnapshotConcept, Table) {
  // From the table: a concept needs a dot that is neither first nor last. It starts with a
  // lowercase letter or digit and uses only lowercase letters, digits, '-', '_' and '.'. Repeated
  // dots are allowed, and at most 256 bytes fit.
  const std::pair<std::string, bool> cases[] = {
      {"a.b", true},          {"ab", false},     {".ab", false},   {"ab.", false},  {"Ab.c", false},
      {"0.x", true},          {"-a.b", false},   {"_a.b", false},  {"a-b_c.d", true}, {"a..b", true},
      {"a/b.c", false},       {"a b.c", false},  {"a.", false},    {"abc", false},
      {std::string(254, 'a') + ".b", true},  // 256 bytes
      {std::string(255, 'a') + ".b", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_label_concept(text), valid) << text;
}

// ---------------------------------------------------------------------------
// The snapshot check on built records, first failing rule first.

TEST(SnapshotCheck, Table) {
  // One built snapshot of each version serves as a base. Each case copies a base, breaks it, and
  // expects the first failing rule's text.
  const Authority a = authority();
  const TrainingSnapshot v1 = build(legacy_input());
  SnapshotSealingInput v2_in = legacy_input();
  v2_in.label_payloads = {present_label(0xa1, "a.b", 0xc1)};
  const TrainingSnapshot v2 = build(std::move(v2_in));
  const TrainingSnapshot v3 = build(v3_input(a));
  const TrainingSnapshot v4 = build(v4_input(a));
  struct Case {
    const char* label;
    const TrainingSnapshot* base;
    std::function<void(TrainingSnapshot&)> mutate;
    std::string message;
  };
  const std::string a1 = id(0xa1).hex();
  // Order shown by the cases: sealed; known schema; version against contents; spec knobs, spec
  // identity and purpose; program and log against the spec; log identity; roots; rows; row
  // extents; associations; payload consistency.
  const std::vector<Case> cases = {
      {"not sealed, before an unknown schema", &v1,
       [](TrainingSnapshot& s) {
         s.sealed = false;
         s.schema = "x";
       },
       "training snapshot is not sealed"},
      {"unknown schema", &v1, [](TrainingSnapshot& s) { s.schema = "org.glenhaven.kova.training.snapshot-v5"; }, kInvalid},
      {"v1 with a label", &v2, [](TrainingSnapshot& s) { s.schema = std::string(snapshot_schema(1)); }, kInvalid},
      {"v2 without labels", &v1, [](TrainingSnapshot& s) { s.schema = std::string(snapshot_schema(2)); }, kInvalid},
      {"v1 with a spec", &v3, [](TrainingSnapshot& s) { s.schema = std::string(snapshot_schema(1)); }, kInvalid},
      {"v3 without a spec", &v1, [](TrainingSnapshot& s) { s.schema = std::string(snapshot_schema(3)); }, kInvalid},
      {"v3 with a program", &v4, [](TrainingSnapshot& s) { s.schema = std::string(snapshot_schema(3)); }, kInvalid},
      {"v4 without a log", &v4, [](TrainingSnapshot& s) { s.decision_log.reset(); }, kInvalid},
      {"v4 without a program", &v4, [](TrainingSnapshot& s) { s.program.reset(); }, kInvalid},
      {"v4 shape before its knobs", &v4,
       [](TrainingSnapshot& s) {
         s.program.reset();
         s.spec->allowed_adaptive_knobs = {"Bad"};
       },
       kInvalid},
      {"bad knob before unsorted knobs", &v3,
       [](TrainingSnapshot& s) { s.spec->allowed_adaptive_knobs = {"prefetch-depth", "cache-budget", "Bad"}; },
       "invalid adaptive knob Bad"},
      {"unsorted knobs", &v3,
       [](TrainingSnapshot& s) { s.spec->allowed_adaptive_knobs = {"prefetch-depth", "cache-budget"}; }, kInvalid},
      {"repeated knobs", &v3,
       [](TrainingSnapshot& s) {
         s.spec->allowed_adaptive_knobs = {"cache-budget", "prefetch-depth", "prefetch-depth"};
       },
       kInvalid},
      {"other spec identity", &v3, [](TrainingSnapshot& s) { s.spec_id = id(0x01); }, kInvalid},
      {"invalid purpose", &v3, [](TrainingSnapshot& s) { s.spec->authorized_purpose = "x\t"; },
       "invalid authorized purpose"},
      {"program against another sampler", &v4,
       [](TrainingSnapshot& s) { s.program->sampler = *make_training_sampler(SequentialSampling{}); }, kMismatch},
      {"log of another spec", &v4, [](TrainingSnapshot& s) { s.decision_log->spec_id = id(0x01); },
       "decision log does not match the declared training spec"},
      {"log activating no program decision", &v4,
       [](TrainingSnapshot& s) { s.decision_log->records.front().decision = id(0x01); },
       "invalid or unresolved training execution decision"},
      {"other log identity", &v4, [](TrainingSnapshot& s) { s.decision_log_id = id(0x01); }, kInvalid},
      {"log identity before the roots", &v4,
       [](TrainingSnapshot& s) {
         s.decision_log_id = id(0x01);
         s.dataset_roots.clear();
       },
       kInvalid},
      {"no roots", &v1, [](TrainingSnapshot& s) { s.dataset_roots.clear(); }, kInvalid},
      {"repeated roots", &v1, [](TrainingSnapshot& s) { s.dataset_roots = {id(1), id(1)}; }, kInvalid},
      {"unsorted roots", &v1, [](TrainingSnapshot& s) { s.dataset_roots = {id(2), id(1)}; }, kInvalid},
      {"no rows", &v1, [](TrainingSnapshot& s) { s.rows.clear(); }, kInvalid},
      {"repeated rows are not named", &v1, [](TrainingSnapshot& s) { s.rows.push_back(s.rows.front()); }, kInvalid},
      {"unsorted rows before a bad row", &v1,
       [](TrainingSnapshot& s) { s.rows.insert(s.rows.begin(), u8_row(0xf0, 0xe1, 0)); }, kInvalid},
      {"row extent", &v1, [](TrainingSnapshot& s) { s.rows.front().logical_bytes = 5; },
       "invalid logical extent for row " + a1},
      {"row encoding", &v1,
       [](TrainingSnapshot& s) { s.rows.front().encoding = TrainingRowEncoding{1, 1, ElementType::U8, id(0xe1)}; },
       "invalid logical extent for row " + a1},
      {"repeated associations are not named", &v2,
       [](TrainingSnapshot& s) { s.label_payloads.push_back(s.label_payloads.front()); }, kInvalid},
      {"unsorted associations before a bad concept", &v2,
       [](TrainingSnapshot& s) { s.label_payloads.push_back(absent_label(0xa0, "A", LabelPresence::Withheld)); },
       kInvalid},
      {"association concept", &v2, [](TrainingSnapshot& s) { s.label_payloads.front().concept_name = "ab."; },
       "invalid label payload concept ab."},
      {"association row", &v2, [](TrainingSnapshot& s) { s.label_payloads.front().logical_id = id(0xa9); },
       "label payload association references unknown row " + id(0xa9).hex()},
      {"payload consistency", &v2, [](TrainingSnapshot& s) { s.label_payloads.front().payload->payload = id(0xe1); },
       "conflicting duplicate payload " + id(0xe1).hex()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TrainingSnapshot s = *c.base;
    // The base must pass first, so that each failure comes from the change.
    ASSERT_TRUE(check_snapshot(s));
    c.mutate(s);
    EXPECT_EQ(error_of(check_snapshot(s)), c.message);
    // Identity and encoding refuse what the check refuses.
    EXPECT_EQ(snapshot_content_id(s).error().text(), c.message);
  }
}

// ---------------------------------------------------------------------------
// Catalog decoding.

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  // Replaces only the first occurrence. If `from` is absent, the expectation fails and the text
  // comes back unchanged.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SnapshotDecode, RefusalsTable) {
  const Authority a = authority();
  SnapshotSealingInput v2_in = legacy_input();
  v2_in.label_payloads = {present_label(0xa1, "a.b", 0xc1)};
  const std::string v1 = *snapshot_canonical_json(build(legacy_input()));
  const std::string v2 = *snapshot_canonical_json(build(std::move(v2_in)));
  const std::string v3 = *snapshot_canonical_json(build(v3_input(a)));
  const std::string v4 = *snapshot_canonical_json(build(v4_input(a)));
  // The closing quote is included so each pattern matches only the end of the schema value.
  const std::string schema1 = "snapshot-v1\"", schema2 = "snapshot-v2\"", schema3 = "snapshot-v3\"",
                    schema4 = "snapshot-v4\"";
  struct Case {
    const char* label;
    std::string bytes;
    std::string message;
  };
  const std::string roots_key = R"({"dataset_roots":)";
  // Grouped by cause: not canonical though it parses, schema against contents, duplicate members,
  // messages from the reader, and then the check run on what was read.
  const std::vector<Case> cases = {
      // Not its own canonical form, although it reads.
      {"white space", replace_once(v1, ",\"profile\"", ", \"profile\""), kNotCanonical},
      {"trailing new line", v1 + "\n", kNotCanonical},
      {"keys out of order", replace_once(replace_once(v1, "\"sealed\":true,", ""), "\"schema\"", "\"sealed\":true,\"schema\""),
       kNotCanonical},
      {"unknown top-level key", replace_once(v1, "\"sealed\":true", "\"sealed\":true,\"sealer\":1"), kNotCanonical},
      {"unknown row key", replace_once(v1, "\"split\":", "\"size\":1,\"split\":"), kNotCanonical},
      {"empty label list written out", replace_once(v1, "\"profile\"", "\"label_payloads\":[],\"profile\""),
       kNotCanonical},
      {"plain text written with an escape", replace_once(v1, "balanced", "bal\\u0061nced"), kNotCanonical},
      {"shape entry written as a float", replace_once(v1, "\"shape\":[4]", "\"shape\":[4.0]"),
       "serialization error: invalid type: expected an unsigned 64-bit integer"},
      // A catalog whose schema lies about its version.
      {"v1 carrying a label", replace_once(v2, schema2, schema1), kInvalid},
      {"v2 without labels", replace_once(v1, schema1, schema2), kInvalid},
      {"v3 without a spec", replace_once(v1, schema1, schema3), kInvalid},
      {"v1 carrying a spec", replace_once(v3, schema3, schema1), kInvalid},
      {"v4 without program and log", replace_once(v3, schema3, schema4), kInvalid},
      {"v3 carrying program and log", replace_once(v4, schema4, schema3), kInvalid},
      {"v2 carrying program and log", replace_once(v4, schema4, schema2), kInvalid},
      // Members given twice are refused by the reader.
      {"root member twice", replace_once(v1, "\"sealed\":true", "\"sealed\":true,\"sealed\":true"),
       "serialization error: duplicate field `sealed`"},
      {"row member twice", replace_once(v1, "\"shape\":[4]", "\"shape\":[4],\"shape\":[4]"),
       "serialization error: duplicate field `shape`"},
      {"label member twice", replace_once(v2, "\"presence\":\"present\"", "\"presence\":\"present\",\"presence\":\"present\""),
       "serialization error: duplicate field `presence`"},
      // Reader messages.
      {"upper-case identity", replace_once(v1, hex('6'), std::string(64, 'A')),
       "serialization error: invalid 64-digit lowercase content key"},
      {"unknown element", replace_once(v1, "\"u8\"", "\"u7\""), "serialization error: unknown element type u7"},
      {"unknown byte order", replace_once(v1, "not-applicable", "middle"),
       "serialization error: invalid byte order middle"},
      {"unknown presence", replace_once(v2, "\"present\"", "\"here\""),
       "serialization error: invalid label payload presence here"},
      {"unknown profile", replace_once(v1, "balanced", "fast"), "serialization error: unknown training profile fast"},
      {"missing rows", replace_once(v1, "\"rows\"", "\"rowz\""), "serialization error: missing field `rows`"},
      {"not JSON", "{", "serialization error: "},
      // The check runs on what was read.
      {"not sealed", replace_once(v1, "\"sealed\":true", "\"sealed\":false"), "training snapshot is not sealed"},
      {"v3 spec with unsorted knobs", replace_once(v3, R"(["cache-budget","prefetch-depth"])", R"(["prefetch-depth","cache-budget"])"),
       kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto decoded = decode_snapshot_catalog(c.bytes);
    ASSERT_FALSE(decoded);
    // Only this case compares a prefix, because the reader's detail after the prefix is not fixed
    // here.
    if (c.message == "serialization error: ")
      EXPECT_TRUE(decoded.error().text().starts_with(c.message)) << decoded.error().text();
    else
      EXPECT_EQ(decoded.error().text(), c.message);
  }
}

TEST(SnapshotDecode, BoundsComeFirst) {
  // Seventeen MiB of white space after a valid catalog: refused by length
  // before parsing.
  std::string v1 = *snapshot_canonical_json(build(legacy_input()));
  // 17 MiB exceeds the 16 MiB bound, so the length alone refuses it before any parsing, with the
  // not-canonical message.
  std::string long_text = v1 + std::string(17u << 20, ' ');
  EXPECT_EQ(decode_snapshot_catalog(long_text).error().text(), kNotCanonical);
  // A rows list of 1,000,001 elements fits in 16 MiB as `{}`: the list bound
  // refuses it before a single element is read.
  std::string rows = "[";
  // 1000001 elements at about 3 bytes each, roughly 3 MB, well under 16 MiB.
  for (int i = 0; i < 1000001; ++i) rows += i ? ",{}" : "{}";
  rows += "]";
  std::string many = v1;
  // Skips the 7 characters of "rows": to reach the list itself.
  const std::size_t from = many.find("\"rows\":") + 7;
  // The rows list ends just before the schema key, which follows it in key order.
  const std::size_t to = many.find(",\"schema\"");
  many.replace(from, to - from, rows);
  ASSERT_LE(many.size(), 16u << 20);
  // The generic refusal, not a missing-field error, shows the element count is checked before any
  // element is decoded.
  EXPECT_EQ(decode_snapshot_catalog(many).error().text(), kInvalid);
  // At the bound the elements are read, and the first one fails.
  rows = "[{}" + std::string() + "]";
  many = v1;
  many.replace(from, to - from, rows);
  // The first element is decoded and fails on byte_order, the first row key in alphabetical order.
  EXPECT_EQ(decode_snapshot_catalog(many).error().text(), "serialization error: missing field `byte_order`");
}

}  // namespace
}  // namespace kova::training
