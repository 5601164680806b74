/*
 * Exercises the training decision log end to end: canonical JSON bytes and BLAKE3 identities of
 * logs and replay receipts, the order in which structure, spec and knob rules report failures,
 * decoding of non-canonical or malformed input, size bounds, and replay of logged decisions into
 * execution plans and against snapshots. A fixture builds one spec from every semantic role, a
 * shuffle sampler and the spec's identity, and helpers seal logs and build programs from it. Most
 * checks compare exact error text through message_of, so the order in which rules fire is what the
 * cases pin down. An independent BLAKE3 routine recomputes identities so they are not checked only
 * against the code under test.
 */
#include <gtest/gtest.h>

#include <blake3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "training/decision_log.h"
#include "training/replay.h"
#include "training/snapshot.h"

namespace kova::training {
namespace {

// Expected error texts. Cases compare them byte for byte, so any wording change in the library has
// to be mirrored here.
constexpr const char* kNotSealed = "training snapshot is not sealed";
constexpr const char* kSpecMismatch = "decision log does not match the declared training spec";
constexpr const char* kReplayMismatch = "decision replay identity mismatch";
constexpr const char* kNotCanonical = "training decision log is not canonical JSON";
constexpr const char* kBound = "training acceptance input exceeds its resource bound";
constexpr const char* kUnresolved = "invalid or unresolved training execution decision";
constexpr const char* kBadReceipt = "invalid decision replay receipt";

// An identity recomputed with the BLAKE3 C API directly: domain, one zero
// byte, content; written as 64 lower-case hex digits.
std::string oracle_id(std::string_view domain, std::string_view content) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, domain.data(), domain.size());
  const char zero = 0;
  blake3_hasher_update(&hasher, &zero, 1);
  blake3_hasher_update(&hasher, content.data(), content.size());
  std::uint8_t digest[32];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  // Each digest byte becomes two digits, high nibble first, so byte 0xab is written "ab" and 32
  // bytes give 64 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// Produces the hex form that ContentId::filled gives for a byte whose two nibbles are equal, as
// CanonicalBytesAndIdentity shows with 0x11 and "1111…".
std::string repeated_hex(char digit) { return std::string(64, digit); }

// Builds a record that is durable and on rank 0, so it passes those structure rules unless a case
// edits it. Sequence and barrier are taken as given, so callers must keep sequences consecutive
// and barriers non-decreasing themselves.
DecisionRecord record(std::uint64_t sequence, std::uint64_t barrier, const ContentId& decision, std::string knob) {
  DecisionRecord r;
  r.activation_barrier = barrier;
  r.decision = decision;
  r.durable_before_activation = true;
  r.knob = std::move(knob);
  r.rank = 0;
  r.sequence = sequence;
  return r;
}

// ---------------------------------------------------------------------------
// Fixture: a spec, a program naming it, and decisions the program closes.

std::string document(TrainingSemanticRole role) {
  // Builds a small JSON document for a role, holding the role's enum value and its semantic
  // domain. descriptor_from_document then turns it into a descriptor.
  return R"({"definition":)" + std::to_string(static_cast<int>(role)) + R"(,"schema":")" +
         std::string(semantic_role_domain(role)) + R"("})";
}

std::vector<TrainingSemanticDescriptor> all_descriptors() {
  std::vector<TrainingSemanticDescriptor> out;
  // Each role in kSemanticRoles yields one descriptor. The result is dereferenced directly, so a
  // refused document would end the fixture setup.
  for (TrainingSemanticRole role : kSemanticRoles) out.push_back(*descriptor_from_document(role, document(role)));
  return out;
}

TrainingSpec spec_for(const std::vector<TrainingSemanticDescriptor>& descriptors, const TrainingSampler& sampler) {
  TrainingSpec spec;
  spec.authorized_purpose = "sleep staging research";
  spec.seed = 11;
  spec.sampler = *sampler_content_id(sampler);
  // Indexed by each descriptor's role value, so this array's order has to match the numeric order
  // of the role enumeration. A swapped entry would put an identity into the wrong spec field.
  ContentId* fields[] = {&spec.augmentation, &spec.cohort, &spec.feature, &spec.fitted_state,
                         &spec.grouping,     &spec.label,  &spec.policy,  &spec.preprocessing,
                         &spec.split,        &spec.view,   &spec.window};
  for (const auto& d : descriptors) *fields[static_cast<std::size_t>(d.role)] = *descriptor_content_id(d);
  // Unsorted and repeated on purpose: allowance normalizes the list.
  spec.allowed_adaptive_knobs = {"prefetch-depth", "closure", "cache-budget", "row-grouping",
                                 "payload-access", "closure", "x.custom_knob"};
  return spec;
}

// Fixed decisions reused throughout. Two of them set prefetch depth to different values, so a
// later record can override an earlier one and the test can see which applied.
const TrainingExecutionDecision kPrefetch8{PrefetchPolicy{PrefetchRows{8}}};
const TrainingExecutionDecision kPrefetch32{PrefetchPolicy{PrefetchRows{32}}};
const TrainingExecutionDecision kExternal{ClosurePolicy::AllowVerifiedExternalReferences};
const TrainingExecutionDecision kNoBudget{CacheBudget{0}};
const TrainingExecutionDecision kFourRows{RowGrouping{FixedRows{4}}};
const TrainingExecutionDecision kMaterialize{PayloadAccessPolicy::Materialize};

// Identity that log records use to name a decision; program replay matches records to program
// decisions by this value.
ContentId id_of(const TrainingExecutionDecision& d) { return *decision_content_id(d); }

// The members initialize in declaration order: spec needs descriptors and sampler, and spec_id
// needs spec. Reordering them would read uninitialized members.
class DecisionLogTest : public ::testing::Test {
 protected:
  std::vector<TrainingSemanticDescriptor> descriptors = all_descriptors();
  TrainingSampler sampler = *make_training_sampler(ShuffleSampling{});
  TrainingSpec spec = spec_for(descriptors, sampler);
  ContentId spec_id = *spec_content_id(spec);

  // Every program uses the fixture's spec, descriptors and sampler, so only the decision list
  // varies. The sampler is changed later only to break authority on purpose.
  TrainingProgram program_with(std::vector<TrainingExecutionDecision> decisions) {
    auto program = make_training_program(spec, descriptors, sampler, {ContentId::filled(1)}, std::move(decisions));
    EXPECT_TRUE(program) << program.error().text();
    return *program;
  }

  // Seals through the same spec as the program, so the log's spec_id equals the fixture's spec_id.
  DecisionLog sealed_log(std::vector<DecisionRecord> records) {
    auto sealed = seal_decision_log(spec, std::move(records));
    EXPECT_TRUE(sealed) << sealed.error().text();
    return sealed->log;
  }
};

// Collapses a result to "ok" or its error text, so success and each failure can be compared as one
// string in case tables.
template <class T>
std::string message_of(const TrainingResult<T>& result) {
  return result ? std::string("ok") : result.error().text();
}

// ---------------------------------------------------------------------------
// Canonical bytes and identities.

TEST(DecisionLogBytes, SchemasHaveTheirLengths) {
  // Pins the schema lengths, so an edit to either constant fails here before the byte-level tests
  // report it.
  EXPECT_EQ(kDecisionLogSchema.size(), 43u);
  EXPECT_EQ(kDecisionReplayReceiptSchema.size(), 54u);
}

// The expected text has no whitespace and lists keys in lexicographic order, both at top level and
// inside each record. Decoding must give back an equal log, so encode and decode round-trip.
TEST(DecisionLogBytes, CanonicalBytesAndIdentity) {
  DecisionLog log;
  log.spec_id = ContentId::filled(0xab);
  log.records = {record(0, 10, ContentId::filled(0x11), "prefetch-depth"),
                 record(1, 20, ContentId::filled(0x22), "closure")};
  const std::string expected =
      R"({"records":[{"activation_barrier":10,"decision":")" + repeated_hex('1') +
      R"(","durable_before_activation":true,"knob":"prefetch-depth","rank":0,"sequence":0},)"
      R"({"activation_barrier":20,"decision":")" + repeated_hex('2') +
      R"(","durable_before_activation":true,"knob":"closure","rank":0,"sequence":1}],)"
      R"("schema":"org.glenhaven.kova.training.decision-log-v1","sealed":true,"spec_id":")" +
      "abababababababababababababababababababababababababababababababab" R"("})";
  auto bytes = decision_log_canonical_json(log);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, expected);
  auto id = decision_log_content_id(log);
  ASSERT_TRUE(id);
  // The identity is BLAKE3 over the log schema string, one zero byte, then the canonical JSON, as
  // oracle_id builds it.
  EXPECT_EQ(id->hex(), oracle_id("org.glenhaven.kova.training.decision-log-v1", expected));

  auto decoded = decode_decision_log(expected);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, log);
}

// An empty records array still encodes, hashes and decodes, so a log with no decisions is a valid
// sealed object.
TEST(DecisionLogBytes, EmptyLog) {
  DecisionLog log;
  log.spec_id = ContentId::filled(0x01);
  const std::string bytes =
      R"({"records":[],"schema":"org.glenhaven.kova.training.decision-log-v1","sealed":true,"spec_id":")"
      "0101010101010101010101010101010101010101010101010101010101010101" R"("})";
  EXPECT_EQ(*decision_log_canonical_json(log), bytes);
  EXPECT_EQ(decision_log_content_id(log)->hex(), oracle_id("org.glenhaven.kova.training.decision-log-v1", bytes));
  EXPECT_EQ(*decode_decision_log(bytes), log);
}

TEST(DecisionLogBytes, ReplayReceiptBytesAndIdentity) {
  DecisionReplayReceipt receipt;
  receipt.decision_log_id = ContentId::filled(0xcd);
  receipt.record_count = 2;
  receipt.spec_id = ContentId::filled(0xef);
  std::string log_hex, spec_hex;
  // 32 repetitions give the 64 hex digits of a ContentId filled with one byte.
  for (int i = 0; i < 32; ++i) {
    log_hex += "cd";
    spec_hex += "ef";
  }
  const std::string expected = R"({"decision_log_id":")" + log_hex +
                               R"(","record_count":2,"schema":"org.glenhaven.kova.training.decision-replay-receipt-v1",)"
                               R"("spec_id":")" + spec_hex + R"(","verified":true})";
  auto encoded = encode_decision_replay_receipt(receipt);
  ASSERT_TRUE(encoded) << encoded.error().text();
  EXPECT_EQ(encoded->canonical_json, expected);
  EXPECT_EQ(encoded->receipt_id.hex(),
            oracle_id("org.glenhaven.kova.training.decision-replay-receipt-v1", expected));
  EXPECT_EQ(*decision_replay_receipt_canonical_json(receipt), expected);
  // The standalone canonical and identity functions must agree with
  // encode_decision_replay_receipt, so receipts have one byte form.
  EXPECT_EQ(*decision_replay_receipt_content_id(receipt), encoded->receipt_id);
}

TEST(DecisionLogBytes, ReceiptCheck) {
  DecisionReplayReceipt receipt;
  // A default receipt passes, so the default schema and verified flag are already valid.
  EXPECT_EQ(message_of(check_decision_replay_receipt(receipt)), "ok");
  DecisionReplayReceipt unverified = receipt;
  unverified.verified = false;
  DecisionReplayReceipt short_schema = receipt;
  short_schema.schema.pop_back();
  DecisionReplayReceipt log_schema = receipt;
  log_schema.schema = kDecisionLogSchema;
  // An unverified flag, a schema one byte short, and the log's schema in place of the receipt's
  // each fail. The same message comes from the check, the canonical encoder and the identity
  // function.
  for (const auto& bad : {unverified, short_schema, log_schema}) {
    EXPECT_EQ(message_of(check_decision_replay_receipt(bad)), kBadReceipt);
    EXPECT_EQ(message_of(decision_replay_receipt_canonical_json(bad)), kBadReceipt);
    EXPECT_EQ(message_of(decision_replay_receipt_content_id(bad)), kBadReceipt);
  }
}

// ---------------------------------------------------------------------------
// Sealing, verification, receipts.

TEST_F(DecisionLogTest, SealBindsTheRecordsToTheSpec) {
  std::vector<DecisionRecord> records = {record(0, 5, id_of(kPrefetch8), "prefetch-depth"),
                                         record(1, 5, id_of(kExternal), "closure")};
  // The records are passed by value and compared afterwards, which shows that sealing keeps them
  // unchanged and in order.
  auto sealed = seal_decision_log(spec, records);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->spec_id, spec_id);
  EXPECT_EQ(sealed->log.spec_id, spec_id);
  EXPECT_EQ(sealed->log.schema, kDecisionLogSchema);
  EXPECT_TRUE(sealed->log.sealed);
  EXPECT_EQ(sealed->log.records, records);
  EXPECT_EQ(sealed->canonical_json, *decision_log_canonical_json(sealed->log));
  EXPECT_EQ(sealed->decision_log_id.hex(),
            oracle_id("org.glenhaven.kova.training.decision-log-v1", sealed->canonical_json));
  EXPECT_EQ(*decode_decision_log(sealed->canonical_json), sealed->log);

  // A receipt comes only when the given records equal the sealed ones. Its count is the record
  // count and its identities come from the log and the spec.
  auto receipt = make_decision_replay_receipt(spec, sealed->log, records);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->decision_log_id, sealed->decision_log_id);
  EXPECT_EQ(receipt->spec_id, spec_id);
  EXPECT_EQ(receipt->record_count, 2u);
  EXPECT_TRUE(receipt->verified);
  EXPECT_EQ(*verify_decision_log(sealed->log, spec, records), sealed->decision_log_id);

  // Against a snapshot's named identities.
  EXPECT_EQ(*replay_against_snapshot_ids(sealed->decision_log_id, spec_id, spec, sealed->log, records), *receipt);
  // A snapshot naming a different log identity, or a different spec identity, is refused with the
  // replay mismatch even when the log and records are valid.
  EXPECT_EQ(message_of(replay_against_snapshot_ids(ContentId::filled(9), spec_id, spec, sealed->log, records)),
            kReplayMismatch);
  EXPECT_EQ(message_of(replay_against_snapshot_ids(sealed->decision_log_id, ContentId::filled(9), spec, sealed->log,
                                                   records)),
            kReplayMismatch);
}

TEST_F(DecisionLogTest, EmptyLogSealsAndReplaysWithZeroRecords) {
  auto sealed = seal_decision_log(spec, {});
  ASSERT_TRUE(sealed) << sealed.error().text();
  auto receipt = make_decision_replay_receipt(spec, sealed->log, {});
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->record_count, 0u);
  // The program must then have no execution decisions.
  EXPECT_EQ(message_of(check_program_replay(program_with({}), spec, sealed->log)), "ok");
  EXPECT_EQ(message_of(check_program_replay(program_with({kPrefetch8}), spec, sealed->log)), kUnresolved);
}

// Both specs hold the same knob set, listed in a different order and without the duplicate.
// Identical log bytes show that the spec identity inside the log does not depend on list order or
// repetition.
TEST_F(DecisionLogTest, KnobOrderOfTheSpecDoesNotChangeTheLog) {
  TrainingSpec reordered = spec;
  reordered.allowed_adaptive_knobs = {"x.custom_knob", "row-grouping", "prefetch-depth", "payload-access",
                                      "closure",       "cache-budget"};
  std::vector<DecisionRecord> records = {record(0, 1, id_of(kPrefetch8), "prefetch-depth")};
  auto a = seal_decision_log(spec, records);
  auto b = seal_decision_log(reordered, records);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->canonical_json, b->canonical_json);
  EXPECT_EQ(a->decision_log_id, b->decision_log_id);
}

// ---------------------------------------------------------------------------
// Messages, first failing rule first.

struct RecordsCase {
  // Label reported on failure, an edit applied to good_records(), and the exact expected message,
  // or "ok".
  const char* label;
  std::function<void(std::vector<DecisionRecord>&)> edit;
  std::string message;
};

// Three good records; each case breaks them and names the message the
// structure check (or, for knobs, the record check) gives.
std::vector<DecisionRecord> good_records() {
  // Sequences 0..2 with barriers 5, 5, 9: equal barriers are allowed, and the last record has room
  // for a regression case below 5.
  return {record(0, 5, ContentId::filled(1), "prefetch-depth"), record(1, 5, ContentId::filled(2), "closure"),
          record(2, 9, ContentId::filled(3), "cache-budget")};
}

// Messages embed the expected and found values. For example, moving record 1 to sequence 2 reports
// "expected 1, got 2". An empty knob gives "invalid adaptive knob " with the trailing space where
// the name would be.
const std::vector<RecordsCase> kStructureCases = {
    {"sequence gap", [](auto& r) { r[1].sequence = 2; }, "decision sequence is not consecutive: expected 1, got 2"},
    {"first sequence", [](auto& r) { r[0].sequence = 1; }, "decision sequence is not consecutive: expected 0, got 1"},
    {"rank", [](auto& r) { r[2].rank = 3; }, "pre-activation decision was recorded on rank 3"},
    {"largest rank", [](auto& r) { r[0].rank = 4294967295u; },
     "pre-activation decision was recorded on rank 4294967295"},
    {"not durable", [](auto& r) { r[1].durable_before_activation = false; },
     "decision was not durable before its activation barrier"},
    {"empty knob", [](auto& r) { r[2].knob.clear(); }, "invalid adaptive knob "},
    {"barrier regressed", [](auto& r) { r[2].activation_barrier = 4; }, "activation barrier regressed from 5 to 4"},
    // Within one record: sequence before rank before durability before knob
    // before barrier.
    {"sequence before rank", [](auto& r) { r[1].sequence = 7, r[1].rank = 1; },
     "decision sequence is not consecutive: expected 1, got 7"},
    {"rank before durability", [](auto& r) { r[1].rank = 1, r[1].durable_before_activation = false; },
     "pre-activation decision was recorded on rank 1"},
    {"durability before knob", [](auto& r) { r[1].durable_before_activation = false, r[1].knob.clear(); },
     "decision was not durable before its activation barrier"},
    {"knob before barrier", [](auto& r) { r[1].knob.clear(), r[1].activation_barrier = 0; },
     "invalid adaptive knob "},
    // Record by record: an earlier record's failure wins.
    {"earlier record first", [](auto& r) { r[1].activation_barrier = 1, r[2].sequence = 0; },
     "activation barrier regressed from 5 to 1"},
    {"equal barriers pass", [](auto& r) { r[2].activation_barrier = 5; }, "ok"},
};

// The structure check needs no spec, so the knob cases that need the allowed list are tested
// separately.
TEST(DecisionLogMessages, StructureCheck) {
  for (const RecordsCase& c : kStructureCases) {
    DecisionLog log;
    log.records = good_records();
    c.edit(log.records);
    EXPECT_EQ(message_of(check_decision_log_structure(log)), c.message) << c.label;
  }
  // Schema and `sealed` come before every record rule.
  DecisionLog log;
  log.records = good_records();
  // Record 0 is broken on purpose. Every edit below must still report the schema or sealed
  // failure, which shows those rules run before any record rule.
  log.records[0].sequence = 5;
  for (auto edit : std::initializer_list<std::function<void(DecisionLog&)>>{
           [](DecisionLog& l) { l.schema.back() = '2'; }, [](DecisionLog& l) { l.schema += ' '; },
           [](DecisionLog& l) { l.schema = kDecisionReplayReceiptSchema; }, [](DecisionLog& l) { l.sealed = false; }}) {
    DecisionLog bad = log;
    edit(bad);
    // A trailing space, a changed last byte, the receipt schema, or sealed=false each give
    // kNotSealed from the check and from the identity function.
    EXPECT_EQ(message_of(check_decision_log_structure(bad)), kNotSealed);
    EXPECT_EQ(message_of(decision_log_content_id(bad)), kNotSealed);
  }
  // A default-constructed log has the right schema, is sealed and has no records, so it passes.
  EXPECT_EQ(message_of(check_decision_log_structure(DecisionLog{})), "ok");
}

// The spec-aware check reports the same structure messages as the standalone check, so it runs the
// structure rules first.
TEST_F(DecisionLogTest, RecordCheckAgainstTheSpec) {
  for (const RecordsCase& c : kStructureCases) {
    auto records = good_records();
    c.edit(records);
    EXPECT_EQ(message_of(check_decision_records(spec, records)), c.message) << c.label;
  }
  struct KnobCase {
    const char* label;
    std::function<void(std::vector<DecisionRecord>&)> edit;
    std::string message;
  };
  // Knob names must match an allowed entry byte for byte: no case folding and no trimming. A name
  // listed in the spec but not built in is accepted.
  const KnobCase cases[] = {
      {"not listed", [](auto& r) { r[1].knob = "prefetch"; }, "invalid adaptive knob prefetch"},
      {"case differs", [](auto& r) { r[0].knob = "Closure"; }, "invalid adaptive knob Closure"},
      {"trailing space", [](auto& r) { r[0].knob = "closure "; }, "invalid adaptive knob closure "},
      {"custom knob listed", [](auto& r) { r[2].knob = "x.custom_knob"; }, "ok"},
      {"first bad knob wins", [](auto& r) { r[1].knob = "b", r[2].knob = "c"; }, "invalid adaptive knob b"},
      // Every record passes the structure rules before any knob is looked up.
      {"structure before knobs", [](auto& r) { r[0].knob = "nope", r[2].rank = 2; },
       "pre-activation decision was recorded on rank 2"},
  };
  for (const KnobCase& c : cases) {
    auto records = good_records();
    c.edit(records);
    EXPECT_EQ(message_of(check_decision_records(spec, records)), c.message) << c.label;
    // Sealing runs the same record check and fails with the same text, so no log can be sealed
    // with an invalid record.
    EXPECT_EQ(message_of(seal_decision_log(spec, records)), c.message) << c.label;
  }
  // The spec's own knob list is checked when a knob is looked up.
  TrainingSpec bad_spec = spec;
  // An invalid entry in the spec's own allowed list fails as soon as any record's knob is looked
  // up, though no record names it. With no records nothing is looked up, so the same spec passes.
  bad_spec.allowed_adaptive_knobs.push_back("Upper");
  EXPECT_EQ(message_of(check_decision_records(bad_spec, good_records())), "invalid adaptive knob Upper");
  EXPECT_EQ(message_of(check_decision_records(bad_spec, {})), "ok");
}

TEST_F(DecisionLogTest, LogCheckAgainstTheSpec) {
  DecisionLog log = sealed_log(good_records());
  EXPECT_EQ(message_of(check_decision_log(log, spec)), "ok");
  // The spec identity comes first, then structure, then knobs.
  DecisionLog other_spec = log;
  other_spec.spec_id = ContentId::filled(7);
  other_spec.sealed = false;
  EXPECT_EQ(message_of(check_decision_log(other_spec, spec)), kSpecMismatch);
  DecisionLog unsealed = log;
  unsealed.sealed = false;
  unsealed.records[0].knob = "nope";
  EXPECT_EQ(message_of(check_decision_log(unsealed, spec)), kNotSealed);
  DecisionLog bad_knob = log;
  bad_knob.records[0].knob = "nope";
  EXPECT_EQ(message_of(check_decision_log(bad_knob, spec)), "invalid adaptive knob nope");
  // A spec whose identity cannot be derived fails as the spec does.
  TrainingSpec bad_purpose = spec;
  // A purpose with a leading space cannot yield a spec identity, so the log check fails with the
  // spec's own error instead of a mismatch.
  bad_purpose.authorized_purpose = " x";
  EXPECT_EQ(message_of(check_decision_log(log, bad_purpose)), "invalid authorized purpose");
}

TEST_F(DecisionLogTest, VerifyAgainstRecords) {
  const auto records = good_records();
  DecisionLog log = sealed_log(records);
  struct Case {
    const char* label;
    std::function<void(std::vector<DecisionRecord>&)> edit;
    std::string message;
  };
  // Given records must equal the sealed ones exactly. A changed barrier, decision or allowed knob,
  // or one record added or removed, all give the replay mismatch. Records that break a rule report
  // that rule instead.
  const Case cases[] = {
      {"same records", [](auto&) {}, "ok"},
      {"later last barrier", [](auto& r) { r[2].activation_barrier = 10; }, kReplayMismatch},
      {"other decision", [](auto& r) { r[0].decision = ContentId::filled(9); }, kReplayMismatch},
      {"other allowed knob", [](auto& r) { r[0].knob = "row-grouping"; }, kReplayMismatch},
      {"one record fewer", [](auto& r) { r.pop_back(); }, kReplayMismatch},
      {"one record more", [](auto& r) { r.push_back(record(3, 9, ContentId::filled(4), "closure")); },
       kReplayMismatch},
      {"none", [](auto& r) { r.clear(); }, kReplayMismatch},
      // The record check runs before the comparison.
      {"record check first", [](auto& r) { r[1].rank = 1; }, "pre-activation decision was recorded on rank 1"},
      {"knob check first", [](auto& r) { r[1].knob = "nope"; }, "invalid adaptive knob nope"},
  };
  for (const Case& c : cases) {
    auto given = records;
    c.edit(given);
    EXPECT_EQ(message_of(verify_decision_log(log, spec, given)), c.message) << c.label;
    // Building a receipt runs the same verification and yields the same messages.
    EXPECT_EQ(message_of(make_decision_replay_receipt(spec, log, given)), c.message) << c.label;
  }
  // The spec identity is compared before the records are looked at.
  DecisionLog other = log;
  other.spec_id = ContentId::filled(5);
  auto broken = records;
  broken[0].rank = 9;
  // Record 0 has rank 9, but the spec mismatch is reported, so the spec identity is compared
  // before any record rule.
  EXPECT_EQ(message_of(verify_decision_log(other, spec, broken)), kSpecMismatch);
  // Given records that equal a log which itself is unsealed: the identity
  // step reports it.
  DecisionLog unsealed = log;
  unsealed.sealed = false;
  // Records equal to the log pass the comparison, but deriving the unsealed log's identity fails
  // with kNotSealed.
  EXPECT_EQ(message_of(verify_decision_log(unsealed, spec, records)), kNotSealed);
}

struct DecodeCase {
  const char* label;
  std::function<std::string(const std::string&)> edit;
  // When prefix is set, only the start of the message is compared, because the parser's wording
  // after it is not pinned.
  std::string message;  // exact, or the start of a serialization error
  bool prefix = false;
};

// Replaces only the first match. It fails the test when nothing matches, so a case whose pattern
// drifted cannot pass on unedited input.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(DecisionLogTest, DecodeMessages) {
  auto sealed = seal_decision_log(spec, good_records());
  ASSERT_TRUE(sealed);
  const std::string canonical = sealed->canonical_json;
  // Input that parses into a log but differs from its re-encoding gives kNotCanonical. Input the
  // parser itself refuses (bad numbers, upper-case hex, missing or repeated keys, rank above 32
  // bits, truncation, wrong root) gives a serialization error. The three final cases show that the
  // structure check runs before the byte comparison.
  const DecodeCase cases[] = {
      {"canonical", [](const std::string& s) { return s; }, "ok"},
      {"space after a comma", [](const std::string& s) { return replace_first(s, ",", ", "); }, kNotCanonical},
      {"trailing newline", [](const std::string& s) { return s + "\n"; }, kNotCanonical},
      {"keys reordered",
       [](const std::string& s) { return replace_first(s, R"("rank":0,"sequence":0)", R"("sequence":0,"rank":0)"); },
       kNotCanonical},
      {"unknown key", [](const std::string& s) { return replace_first(s, R"({"records")", R"({"extra":1,"records")"); },
       kNotCanonical},
      {"escaped knob",
       [](const std::string& s) { return replace_first(s, R"("knob":"closure")", R"("knob":"\u0063losure")"); },
       kNotCanonical},
      {"barrier with a leading zero",
       [](const std::string& s) { return replace_first(s, R"("activation_barrier":9)", R"("activation_barrier":09)"); },
       "serialization error: ", true},
      {"barrier as a float",
       [](const std::string& s) {
         // 9 is the third record's barrier, so this edit touches only that record.
         return replace_first(s, R"("activation_barrier":9)", R"("activation_barrier":9.0)");
       },
       "serialization error: ", true},
      {"upper-case decision",
       [](const std::string& s) { return replace_first(s, R"("decision":"01)", R"("decision":"0A)"); },
       "serialization error: ", true},
      {"missing key", [](const std::string& s) { return replace_first(s, R"("sealed":true,)", ""); },
       "serialization error: ", true},
      {"repeated key", [](const std::string& s) { return replace_first(s, R"("sealed":true,)", R"("sealed":true,"sealed":true,)"); },
       "serialization error: ", true},
      {"rank beyond 32 bits",
       [](const std::string& s) { return replace_first(s, R"("rank":0,"sequence":1)", R"("rank":4294967296,"sequence":1)"); },
       "serialization error: ", true},
      {"not JSON", [](const std::string& s) { return s.substr(0, s.size() - 1); }, "serialization error: ", true},
      {"empty", [](const std::string&) { return std::string(); }, "serialization error: ", true},
      {"array root", [](const std::string&) { return std::string("[]"); }, "serialization error: ", true},
      {"deeply nested", [](const std::string&) { return std::string(100000, '[') + std::string(100000, ']'); },
       "serialization error: ", true},
      // The structure check runs before the canonical comparison.
      {"unsealed and spaced",
       [](const std::string& s) { return replace_first(replace_first(s, R"("sealed":true)", R"("sealed":false)"), ",", ", "); },
       kNotSealed},
      {"sequence gap and spaced",
       [](const std::string& s) { return replace_first(replace_first(s, R"("sequence":2)", R"("sequence":3)"), ",", ", "); },
       "decision sequence is not consecutive: expected 2, got 3"},
      {"schema one byte off",
       [](const std::string& s) { return replace_first(s, "decision-log-v1", "decision-log-v2"); }, kNotSealed},
  };
  for (const DecodeCase& c : cases) {
    // Each edit is applied to the same canonical bytes, so cases do not affect each other.
    const std::string message = message_of(decode_decision_log(c.edit(canonical)));
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.message)) << c.label << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.label;
    }
  }
  // The content-key reader names its rule.
  const std::string upper = replace_first(canonical, sealed->log.spec_id.hex(), [&] {
    std::string hex = sealed->log.spec_id.hex();
    for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return hex;
  }());
  // Upper-casing the spec identity is refused by the content-key reader, whose message names the
  // lower-case 64-digit rule.
  EXPECT_NE(message_of(decode_decision_log(upper)).find("invalid 64-digit lowercase content key"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Bounds, checked before records are looked at.

TEST_F(DecisionLogTest, MillionRecordLogIsRefusedBeforeIteration) {
  // Every record is broken (sequence 0 repeated, rank 1): the bound is what
  // answers, before any record rule runs.
  DecisionRecord broken = record(0, 0, ContentId::filled(1), "closure");
  broken.rank = 1;
  std::vector<DecisionRecord> million(1000000, broken);
  // 1,000,000 records exceed kMaxDecisionLogRecords, so sealing, encoding and hashing all refuse
  // before looking at any record.
  EXPECT_EQ(message_of(seal_decision_log(spec, million)), kBound);
  DecisionLog log;
  log.spec_id = spec_id;
  log.records = million;
  EXPECT_EQ(message_of(decision_log_canonical_json(log)), kBound);
  EXPECT_EQ(message_of(decision_log_content_id(log)), kBound);
  // Verification: the spec identity is compared first, then the count bound.
  EXPECT_EQ(message_of(verify_decision_log(log, spec, million)), kBound);
  EXPECT_EQ(message_of(make_decision_replay_receipt(spec, log, million)), kBound);
}

TEST_F(DecisionLogTest, CountBoundIsTheFewestBytesARecordCanTake) {
  // The shortest record a log can hold, with its separating comma.
  const std::string shortest =
      R"({"activation_barrier":0,"decision":")" + repeated_hex('1') +
      R"(","durable_before_activation":true,"knob":"a","rank":0,"sequence":0},)";
  // The string is 169 bytes. 99,273 whole copies fit in 16,777,216 bytes, which is the count bound
  // pinned on the next line.
  EXPECT_EQ(shortest.size(), kMinDecisionRecordBytes);
  EXPECT_EQ(kMaxDecisionLogRecords, 99273u);
  // One record past the count bound is refused; at the bound the records are
  // looked at (here the first one breaks a rule).
  std::vector<DecisionRecord> records(kMaxDecisionLogRecords + 1, record(0, 0, ContentId::filled(1), "closure"));
  EXPECT_EQ(message_of(seal_decision_log(spec, records)), kBound);
  records.pop_back();
  records[0].rank = 4;
  EXPECT_EQ(message_of(seal_decision_log(spec, records)), "pre-activation decision was recorded on rank 4");
}

TEST_F(DecisionLogTest, EncodingAbove16MiBIsRefused) {
  // 60,000 records with a 128-byte knob are well under the count bound but
  // encode to about 18 MB.
  const std::string knob = "k" + std::string(127, 'n');
  TrainingSpec wide = spec;
  wide.allowed_adaptive_knobs.push_back(knob);
  std::vector<DecisionRecord> records;
  records.reserve(60000);
  // Sequence and barrier both equal i, so each record is valid and the knob is allowed in the wide
  // spec. Each record is about 300 bytes, so the encoded size, not the count, breaks the bound.
  for (std::uint64_t i = 0; i < 60000; ++i) records.push_back(record(i, i, ContentId::filled(1), knob));
  EXPECT_EQ(message_of(seal_decision_log(wide, records)), kBound);
  // Decoding input above 16 MiB is refused before it is parsed.
  EXPECT_EQ(message_of(decode_decision_log(std::string(kMaxCanonicalJsonBytes + 1, ' '))), kBound);
  // At exactly 16 MiB it is parsed (and refused as JSON that is no log).
  EXPECT_TRUE(message_of(decode_decision_log(std::string(kMaxCanonicalJsonBytes, ' '))).starts_with(
      "serialization error: "));
}

// ---------------------------------------------------------------------------
// Program replay, plans at barriers.

TEST_F(DecisionLogTest, ProgramReplayCheck) {
  // The program declares two decisions. Replay requires each to be activated by some record, and
  // each record to name a program decision with that decision's own knob.
  const TrainingProgram program = program_with({kPrefetch8, kExternal});
  const ContentId prefetch = id_of(kPrefetch8);
  const ContentId external = id_of(kExternal);
  struct Case {
    const char* label;
    std::vector<DecisionRecord> records;
    std::string message;
  };
  // Activating a decision twice is allowed. A missing activation, a decision outside the program,
  // a mismatched knob, or no records at all are each unresolved.
  const Case cases[] = {
      {"both activated", {record(0, 1, prefetch, "prefetch-depth"), record(1, 2, external, "closure")}, "ok"},
      {"one activated twice",
       {record(0, 1, prefetch, "prefetch-depth"), record(1, 2, external, "closure"),
        record(2, 3, prefetch, "prefetch-depth")},
       "ok"},
      {"a decision never activated", {record(0, 1, prefetch, "prefetch-depth")}, kUnresolved},
      {"unknown decision",
       {record(0, 1, prefetch, "prefetch-depth"), record(1, 2, id_of(kPrefetch32), "prefetch-depth")},
       kUnresolved},
      {"knob of another decision",
       {record(0, 1, prefetch, "prefetch-depth"), record(1, 2, external, "cache-budget")}, kUnresolved},
      {"no records", {}, kUnresolved},
  };
  for (const Case& c : cases) {
    DecisionLog log = sealed_log(c.records);
    EXPECT_EQ(message_of(check_program_replay(program, spec, log)), c.message) << c.label;
  }
  // Records with no decisions in the program.
  DecisionLog one = sealed_log({record(0, 1, prefetch, "prefetch-depth")});
  EXPECT_EQ(message_of(check_program_replay(program_with({}), spec, one)), kUnresolved);
  // A closure knob on a cache-budget decision.
  const TrainingProgram budget = program_with({kNoBudget});
  EXPECT_EQ(message_of(check_program_replay(budget, spec, sealed_log({record(0, 0, id_of(kNoBudget), "closure")}))),
            kUnresolved);
  // The authority check comes first, then the log check.
  TrainingProgram foreign = program;
  foreign.sampler = *make_training_sampler(SequentialSampling{});
  DecisionLog other_spec = one;
  other_spec.spec_id = ContentId::filled(3);
  EXPECT_EQ(message_of(check_program_replay(foreign, spec, other_spec)),
            "training program does not match its semantic authority");
  EXPECT_EQ(message_of(check_program_replay(program, spec, other_spec)), kSpecMismatch);
  DecisionLog rank = one;
  rank.records[0].rank = 2;
  // With authority and spec in order, the log's record rules run next.
  EXPECT_EQ(message_of(check_program_replay(program, spec, rank)), "pre-activation decision was recorded on rank 2");
}

// The expected plan, built field by field from the profile table rather than
// by the replay code.
ExecutionPlan balanced_with(std::optional<std::uint32_t> prefetch_rows, std::optional<ClosurePolicy> closure,
                            std::optional<std::uint32_t> fixed_rows = std::nullopt) {
  ExecutionPlan plan;
  plan.cache_budget = 268435456;
  plan.closure = closure.value_or(ClosurePolicy::AllowVerifiedExternalReferences);
  plan.payload_access = PayloadAccessPolicy::PreferMmap;
  plan.prefetch = PrefetchRows{prefetch_rows.value_or(16)};
  plan.profile = TrainingProfile::Balanced;
  plan.row_grouping = fixed_rows ? RowGrouping{FixedRows{*fixed_rows}} : RowGrouping{TargetBytes{16777216}};
  return plan;
}

TEST_F(DecisionLogTest, PlanAtBarrier) {
  const TrainingProgram program = program_with({kPrefetch8, kPrefetch32, kFourRows});
  // Two prefetch decisions at barriers 10 and 20, row grouping at 20 too.
  DecisionLog log = sealed_log({record(0, 10, id_of(kPrefetch8), "prefetch-depth"),
                                record(1, 20, id_of(kPrefetch32), "prefetch-depth"),
                                record(2, 20, id_of(kFourRows), "row-grouping")});
  struct Case {
    std::uint64_t barrier;
    ExecutionPlan plan;
    std::size_t applied;
  };
  // Barriers below 10 apply nothing. At 10 and 19 only the first prefetch applies. At 20 both
  // later records apply, and the later prefetch record (32) replaces 8.
  const Case cases[] = {
      {0, balanced_with(std::nullopt, std::nullopt), 0},
      {9, balanced_with(std::nullopt, std::nullopt), 0},
      {10, balanced_with(8, std::nullopt), 1},
      {15, balanced_with(8, std::nullopt), 1},
      {19, balanced_with(8, std::nullopt), 1},
      {20, balanced_with(32, std::nullopt, 4), 3},
      {UINT64_MAX, balanced_with(32, std::nullopt, 4), 3},
  };
  for (const Case& c : cases) {
    auto plan = plan_at_barrier(program, spec, log, TrainingProfile::Balanced, c.barrier);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(*plan, c.plan) << c.barrier;
    // Equal canonical JSON as well as equal plans, so the two agree in encoded form too.
    EXPECT_EQ(*plan_canonical_json(*plan), *plan_canonical_json(c.plan)) << c.barrier;
    // Counts records with barrier at most the given one: 0 at 9, 1 from 10 to 19, 3 from 20 on.
    EXPECT_EQ(applied_record_count(log, c.barrier), c.applied) << c.barrier;
  }
  EXPECT_EQ(message_of(replay_all_barriers(program, spec, log, TrainingProfile::Balanced)), "ok");
}

TEST(DecisionLogReplay, AppliedRecordCountCountsLeadingRecordsOnly) {
  DecisionLog log;
  for (std::uint64_t barrier : {0, 0, 3, 3, 7}) {
    log.records.push_back(record(log.records.size(), barrier, ContentId::filled(1), "closure"));
  }
  // Barriers {0,0,3,3,7}: at 2 the first two records count, at 6 the first four, at 7 and beyond
  // all five.
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 2}, {2, 2}, {3, 4}, {6, 4}, {7, 5}, {UINT64_MAX, 5}};
  for (const auto& [barrier, count] : cases) EXPECT_EQ(applied_record_count(log, barrier), count) << barrier;
  EXPECT_EQ(applied_record_count(DecisionLog{}, 0), 0u);
  // Counting stops at the first later record, even in an unchecked log.
  log.records[1].activation_barrier = 9;
  EXPECT_EQ(applied_record_count(log, 3), 1u);
}

TEST_F(DecisionLogTest, ReplayAllBarriersMatchesIndependentPlans) {
  // Every barrier of a longer log, under every profile: the replayed plan
  // equals the profile defaults with the test's own running overrides, or
  // both refuse.
  const std::vector<TrainingExecutionDecision> decisions = {kPrefetch8, kPrefetch32, kFourRows,
                                                            kExternal,  kNoBudget,   kMaterialize};
  const TrainingProgram program = program_with(decisions);
  // Kept in non-decreasing barrier order and mirrored into sequential records. At barrier 9 the
  // second prefetch record follows Materialize and replaces the 32-row depth set at 4.
  const std::vector<std::pair<std::uint64_t, const TrainingExecutionDecision*>> activations = {
      {0, &kPrefetch8}, {4, &kFourRows},   {4, &kPrefetch32}, {9, &kMaterialize},
      {9, &kPrefetch8}, {12, &kNoBudget},  {30, &kExternal}};
  std::vector<DecisionRecord> records;
  for (const auto& [barrier, decision] : activations) {
    // Each record's knob is the one its decision reports, so the records match the program's
    // decisions.
    records.push_back(record(records.size(), barrier, id_of(*decision), std::string(knob_name(decision->knob()))));
  }
  DecisionLog log = sealed_log(records);

  for (TrainingProfile profile : {TrainingProfile::Speed, TrainingProfile::Balanced, TrainingProfile::Memory,
                                  TrainingProfile::Compact, TrainingProfile::UltraCompact, TrainingProfile::Stream}) {
    bool every_plan_compiles = true;
    for (std::uint64_t barrier : {0, 3, 4, 8, 9, 11, 12, 29, 30, 31}) {
      // Independent model: the defaults, then each applied decision
      // assigned to its field, then the plan rules checked by hand.
      ExecutionPlan expected = profile_defaults(profile);
      std::size_t applied = 0;
      for (const auto& [at, decision] : activations) {
        // Stops at the first later activation, which is valid only because the list is sorted by
        // barrier. This matches the leading-records rule of applied_record_count.
        if (at > barrier) break;
        ++applied;
        // Each applied decision overwrites the one plan field its type governs. Later ones win, as
        // in replay.
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, RowGrouping>) expected.row_grouping = v;
              if constexpr (std::is_same_v<V, PrefetchPolicy>) expected.prefetch = v;
              if constexpr (std::is_same_v<V, PayloadAccessPolicy>) expected.payload_access = v;
              if constexpr (std::is_same_v<V, CacheBudget>) expected.cache_budget = v.bytes;
              if constexpr (std::is_same_v<V, ClosurePolicy>) expected.closure = v;
            },
            decision->value);
      }
      // Two refusal rules checked by hand. Materialize with a zero cache budget is refused under
      // every profile, which happens from barrier 12 on here. External references are refused
      // under Compact and UltraCompact. So every profile has a failing barrier and
      // replay_all_barriers is expected to be unresolved for all six.
      const bool refused =
          (expected.payload_access == PayloadAccessPolicy::Materialize && expected.cache_budget == 0) ||
          ((profile == TrainingProfile::Compact || profile == TrainingProfile::UltraCompact) &&
           expected.closure == ClosurePolicy::AllowVerifiedExternalReferences);
      auto plan = plan_at_barrier(program, spec, log, profile, barrier);
      EXPECT_EQ(applied_record_count(log, barrier), applied);
      if (refused) {
        every_plan_compiles = false;
        EXPECT_EQ(message_of(plan), kUnresolved) << profile_name(profile) << " at " << barrier;
      } else {
        ASSERT_TRUE(plan) << profile_name(profile) << " at " << barrier << ": " << plan.error().text();
        EXPECT_EQ(*plan, expected) << profile_name(profile) << " at " << barrier;
      }
    }
    // Replaying all barriers succeeds only if every barrier's plan compiles, so one refused
    // barrier fails the whole replay.
    EXPECT_EQ(message_of(replay_all_barriers(program, spec, log, profile)), every_plan_compiles ? "ok" : kUnresolved)
        << profile_name(profile);
  }
}

TEST_F(DecisionLogTest, ReplayAllBarriersFailsOnALaterBarrierOnly) {
  // Under `compact`, allowing external references breaks the plan from
  // barrier 20 on; the plan at 10 still compiles.
  const TrainingProgram program = program_with({kPrefetch8, kExternal});
  DecisionLog log = sealed_log({record(0, 10, id_of(kPrefetch8), "prefetch-depth"),
                                record(1, 20, id_of(kExternal), "closure")});
  // At barrier 10 only the prefetch record applies, so the Compact plan compiles. From 20 the
  // closure decision applies and Compact refuses it.
  EXPECT_TRUE(plan_at_barrier(program, spec, log, TrainingProfile::Compact, 10));
  EXPECT_EQ(message_of(plan_at_barrier(program, spec, log, TrainingProfile::Compact, 20)), kUnresolved);
  EXPECT_EQ(message_of(replay_all_barriers(program, spec, log, TrainingProfile::Compact)), kUnresolved);
  EXPECT_EQ(message_of(replay_all_barriers(program, spec, log, TrainingProfile::Balanced)), "ok");
  // A zero budget under `compact` (which materializes) breaks barrier 0.
  const TrainingProgram budget = program_with({kNoBudget});
  // Applies at barrier 0. Under Compact the zero budget combines with materialized access and is
  // refused; under Speed it compiles.
  DecisionLog at_zero = sealed_log({record(0, 0, id_of(kNoBudget), "cache-budget")});
  EXPECT_EQ(message_of(replay_all_barriers(budget, spec, at_zero, TrainingProfile::Compact)), kUnresolved);
  EXPECT_EQ(message_of(replay_all_barriers(budget, spec, at_zero, TrainingProfile::Speed)), "ok");
}

TEST_F(DecisionLogTest, ReplayOfALongLogIsOneWalk) {
  // 70,000 records alternating two decisions over 35,000 barriers replay in
  // one pass (a plan per barrier, each record applied once).
  const TrainingProgram program = program_with({kPrefetch8, kPrefetch32});
  std::vector<DecisionRecord> records;
  records.reserve(70000);
  for (std::uint64_t i = 0; i < 70000; ++i) {
    // Record i has barrier i/2, so each barrier holds an 8-row record followed by a 32-row record.
    // 70,000 records stay under the 99,273 count bound.
    records.push_back(record(i, i / 2, id_of(i % 2 ? kPrefetch32 : kPrefetch8), "prefetch-depth"));
  }
  DecisionLog log = sealed_log(std::move(records));
  EXPECT_EQ(message_of(replay_all_barriers(program, spec, log, TrainingProfile::Stream)), "ok");
  auto plan = plan_at_barrier(program, spec, log, TrainingProfile::Stream, 34999);
  ASSERT_TRUE(plan);
  // Barrier 34999 holds records 69998 (8 rows) and 69999 (32 rows), so the later one sets prefetch
  // to 32.
  EXPECT_EQ(plan->prefetch, PrefetchPolicy{PrefetchRows{32}});
  // Records 0 through 69997 have barriers up to 34998, giving 69,998.
  EXPECT_EQ(applied_record_count(log, 34998), 69998u);
}

// ---------------------------------------------------------------------------
// Snapshot replay.

TEST_F(DecisionLogTest, SnapshotReplay) {
  const std::vector<DecisionRecord> records = {record(0, 3, id_of(kPrefetch8), "prefetch-depth")};
  auto sealed = seal_decision_log(spec, records);
  ASSERT_TRUE(sealed);
  // One 4-byte U8 row, enough for a snapshot to be built around the identities under test.
  TrainingRow row;
  row.element = ElementType::U8;
  row.byte_order = ByteOrder::NotApplicable;
  row.shape = {4};
  row.logical_bytes = 4;
  row.logical_id = ContentId::filled(0x10);
  row.payload = ContentId::filled(0x20);

  // Builds the identity-only input; v4 adds the spec, program and log on top of it. The shared
  // lambda gives both snapshots the same rows, roots and identities.
  auto base_input = [&] {
    SnapshotSealingInput input;
    input.dataset_roots = {ContentId::filled(0x30)};
    input.rows = {row};
    input.profile = TrainingProfile::Balanced;
    input.spec_id = spec_id;
    input.decision_log_id = sealed->decision_log_id;
    return input;
  };
  // Version 4 embeds the log; version 1 only names its identity. Replay
  // compares the identities either way.
  SnapshotSealingInput v4_input = base_input();
  v4_input.spec = spec;
  v4_input.program = program_with({kPrefetch8});
  v4_input.decision_log = sealed->log;
  auto v4 = build_snapshot_for_sealing(std::move(v4_input));
  ASSERT_TRUE(v4) << v4.error().text();
  auto v1 = build_snapshot_for_sealing(base_input());
  ASSERT_TRUE(v1) << v1.error().text();

  // Both snapshot versions yield the same receipt, so replay compares the named identities and
  // does not need the embedded log.
  for (const TrainingSnapshot* snapshot : {&*v4, &*v1}) {
    auto receipt = replay_snapshot_decisions(*snapshot, spec, sealed->log, records);
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(receipt->decision_log_id, sealed->decision_log_id);
    EXPECT_EQ(receipt->spec_id, spec_id);
    EXPECT_EQ(receipt->record_count, 1u);
  }

  // A snapshot naming another log or another spec.
  SnapshotSealingInput other_log = base_input();
  other_log.decision_log_id = ContentId::filled(0x44);
  SnapshotSealingInput other_spec = base_input();
  other_spec.spec_id = ContentId::filled(0x45);
  // Each input names one wrong identity, so the snapshot builds but replay reports the mismatch.
  for (auto* input : {&other_log, &other_spec}) {
    auto snapshot = build_snapshot_for_sealing(std::move(*input));
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(message_of(replay_snapshot_decisions(*snapshot, spec, sealed->log, records)), kReplayMismatch);
  }
  // The receipt is built first: its own failures come before the comparison.
  auto unnamed = build_snapshot_for_sealing([&] {
    SnapshotSealingInput input = base_input();
    input.decision_log_id = ContentId::filled(0x44);
    return input;
  }());
  ASSERT_TRUE(unnamed);
  auto later = records;
  later[0].activation_barrier = 4;
  // Records with a later barrier fail while the receipt is built, even against v4, whose
  // identities are right.
  EXPECT_EQ(message_of(replay_snapshot_decisions(*v4, spec, sealed->log, later)), kReplayMismatch);
  TrainingSpec other = spec;
  other.seed = 12;
  // The snapshot names another log, which would be a mismatch, but seed 12 changes the spec
  // identity. The receipt step reports the spec mismatch first.
  EXPECT_EQ(message_of(replay_snapshot_decisions(*unnamed, other, sealed->log, records)), kSpecMismatch);
}

}  // namespace
}  // namespace kova::training
