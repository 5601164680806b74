/*
 * Checks, seals, encodes, decodes and hashes decision logs, and builds replay receipts for them.
 * check_record_rules holds the per-record rules shared by the structural check and the spec check;
 * check_decision_records adds the spec's knob allowance on top. Sealing bounds the count, checks
 * records against the spec, assembles the log, rechecks its structure, then encodes and hashes one
 * byte string. Decoding parses the input, reads fields by fixed key lists, checks structure, and
 * re-encodes the log to demand byte-identical input. Receipts come from verify_log, which ties
 * spec, log and replayed records together. replay_against_snapshot_ids also matches the identities
 * a snapshot carries.
 */
#include "training/decision_log.h"

#include <algorithm>
#include <utility>

#include "core/result.h"

namespace kova::training {

namespace {

using K = TrainingErrorKind;

// Keys in canonical byte order; read_decision_log reads record[0] through record[5] in this order,
// so the list and those indices must change together.
constexpr std::string_view kRecordKeys[] = {"activation_barrier", "decision", "durable_before_activation",
                                            "knob",               "rank",     "sequence"};
// Likewise, fields[0] to fields[3] in read_decision_log are records, schema, sealed and spec_id.
constexpr std::string_view kLogKeys[] = {"records", "schema", "sealed", "spec_id"};

// One error kind serves both the record-count bound and the 16 MiB byte bound.
TrainingError resource_bound() { return TrainingError(K::AcceptanceResourceBound); }

// A record list too long for any log of at most 16 MiB: refused before any
// record is looked at.
TrainingResult<void> check_record_count(std::size_t count) {
  if (count > kMaxDecisionLogRecords) return training_fail(resource_bound());
  return {};
}

// The per-record rules of a log, record by record: consecutive sequence,
// rank 0, durable, non-empty knob, non-decreasing barrier.
TrainingResult<void> check_record_rules(std::span<const DecisionRecord> records) {
  // The checks run in a fixed order for each record: sequence, rank, durability, knob, then
  // barrier; the first failure found is reported. Records with sequences 0 and 2 fail at i = 1
  // with (1, 2). Equal barriers pass, but 5 followed by 4 fails with (5, 4). An empty list passes.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DecisionRecord& record = records[i];
    if (record.sequence != i) {
      return training_fail(TrainingError::with(K::DecisionSequenceNotConsecutive, i, record.sequence));
    }
    if (record.rank != 0) return training_fail(TrainingError::with(K::PreActivationDecisionOnRank, record.rank));
    if (!record.durable_before_activation) return training_fail(K::DecisionNotDurable);
    // An empty knob is reported with an empty name.
    if (record.knob.empty()) return training_fail(TrainingError::with(K::InvalidAdaptiveKnob, std::string_view{}));
    if (i > 0 && record.activation_barrier < records[i - 1].activation_barrier) {
      return training_fail(TrainingError::with(K::ActivationBarrierRegressed, records[i - 1].activation_barrier,
                                               record.activation_barrier));
    }
  }
  return {};
}

void write_record(CanonicalWriter& writer, const DecisionRecord& record) {
  writer.begin_object();
  // Key order matches kRecordKeys, so each record is written in its canonical form.
  writer.key("activation_barrier").u64(record.activation_barrier);
  writer.key("decision").content_id(record.decision);
  writer.key("durable_before_activation").boolean(record.durable_before_activation);
  writer.key("knob").string(record.knob);
  writer.key("rank").u64(record.rank);
  writer.key("sequence").u64(record.sequence);
  writer.end_object();
}

// Canonical bytes of a log that passed the structure check.
TrainingResult<std::string> encode_checked_log(const DecisionLog& log) {
  std::string bytes;
  CanonicalWriter writer(bytes);
  write_decision_log(writer, log);
  // A writer failure is returned as is; the size bound applies only to bytes that finished.
  KOVA_TRY(writer.finish());
  if (bytes.size() > kMaxCanonicalJsonBytes) return training_fail(resource_bound());
  return bytes;
}

TrainingResult<ContentId> hash_log(std::string_view canonical) {
  return bounded_content_id(domain::kDecisionLog, canonical);
}

struct VerifiedIds {
  ContentId decision_log_id;
  ContentId spec_id;
};

// Steps run in this order: spec identity against the log, count bound, records against the spec,
// then the replayed records against the log's records. std::ranges::equal demands the same length
// and order, and any difference is an identity mismatch. Last comes the log identity, which
// rechecks the structure and encodes the log.
TrainingResult<VerifiedIds> verify_log(const DecisionLog& log, const TrainingSpec& spec,
                                       std::span<const DecisionRecord> records) {
  KOVA_ASSIGN_OR_RETURN(const ContentId spec_id, spec_content_id(spec));
  if (spec_id != log.spec_id) return training_fail(K::DecisionLogSpecMismatch);
  KOVA_TRY(check_record_count(records.size()));
  KOVA_TRY(check_decision_records(spec, records));
  if (!std::ranges::equal(records, log.records)) return training_fail(K::DecisionReplayIdentityMismatch);
  KOVA_ASSIGN_OR_RETURN(const ContentId log_id, decision_log_content_id(log));
  return VerifiedIds{log_id, spec_id};
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks.

TrainingResult<void> check_decision_log_structure(const DecisionLog& log) {
  // A wrong schema and an unsealed log both report SnapshotNotSealed.
  if (log.schema != kDecisionLogSchema || !log.sealed) return training_fail(K::SnapshotNotSealed);
  return check_record_rules(log.records);
}

TrainingResult<void> check_decision_records(const TrainingSpec& spec, std::span<const DecisionRecord> records) {
  KOVA_TRY(check_record_rules(records));
  // An empty list returns before KnobAllowance::of runs, so it passes whatever that would decide
  // for the spec.
  if (records.empty()) return {};
  KOVA_ASSIGN_OR_RETURN(const KnobAllowance allowance, KnobAllowance::of(spec));
  for (const DecisionRecord& record : records) {
    if (!allowance.allows(record.knob)) return training_fail(TrainingError::with(K::InvalidAdaptiveKnob, record.knob));
  }
  return {};
}

TrainingResult<void> check_decision_log(const DecisionLog& log, const TrainingSpec& spec) {
  // The spec identity is compared before the structure, so a log for another spec reports the
  // mismatch even if it is also malformed.
  KOVA_ASSIGN_OR_RETURN(const ContentId spec_id, spec_content_id(spec));
  if (spec_id != log.spec_id) return training_fail(K::DecisionLogSpecMismatch);
  KOVA_TRY(check_decision_log_structure(log));
  return check_decision_records(spec, log.records);
}

// ---------------------------------------------------------------------------
// Sealing, canonical bytes, identity, decoding.

TrainingResult<SealedDecisionLog> seal_decision_log(const TrainingSpec& spec, std::vector<DecisionRecord> records) {
  // The count bound comes first, so an overlong list is refused before any record is examined. The
  // spec check runs before the log exists.
  KOVA_TRY(check_record_count(records.size()));
  KOVA_TRY(check_decision_records(spec, records));
  KOVA_ASSIGN_OR_RETURN(const ContentId spec_id, spec_content_id(spec));
  SealedDecisionLog sealed;
  sealed.log.records = std::move(records);
  sealed.log.schema = std::string(kDecisionLogSchema);
  sealed.log.sealed = true;
  sealed.log.spec_id = spec_id;
  // The structure check re-runs on the assembled log, so a sealed result always passes
  // check_decision_log_structure.
  KOVA_TRY(check_decision_log_structure(sealed.log));
  KOVA_ASSIGN_OR_RETURN(sealed.canonical_json, encode_checked_log(sealed.log));
  // The identity is hashed from the same bytes stored in `canonical_json`, so the two always
  // agree.
  KOVA_ASSIGN_OR_RETURN(sealed.decision_log_id, hash_log(sealed.canonical_json));
  sealed.spec_id = spec_id;
  return sealed;
}

TrainingResult<std::string> decision_log_canonical_json(const DecisionLog& log) {
  // Count bound first, so an overlong list is refused before its records are walked.
  KOVA_TRY(check_record_count(log.records.size()));
  KOVA_TRY(check_decision_log_structure(log));
  return encode_checked_log(log);
}

TrainingResult<ContentId> decision_log_content_id(const DecisionLog& log) {
  // The identity is the hash of exactly the bytes decision_log_canonical_json returns.
  KOVA_ASSIGN_OR_RETURN(const std::string bytes, decision_log_canonical_json(log));
  return hash_log(bytes);
}

TrainingResult<DecisionLog> decode_decision_log(std::string_view bytes) {
  // The input size is bounded before any parsing happens.
  if (bytes.size() > kMaxCanonicalJsonBytes) return training_fail(resource_bound());
  KOVA_ASSIGN_OR_RETURN(const JsonDocument document, JsonDocument::parse(bytes));
  KOVA_ASSIGN_OR_RETURN(DecisionLog log, read_decision_log(document.root()));
  KOVA_TRY(check_decision_log_structure(log));
  // The typed log written back must be the input itself: this refuses
  // white space, other key orders, unknown keys, escapes the canonical form
  // does not use, and number forms other than plain decimal.
  std::string canonical;
  // A matching encoding has the input's length, so one reserve covers it.
  canonical.reserve(bytes.size());
  CanonicalWriter writer(canonical);
  write_decision_log(writer, log);
  // A writer failure is also reported as not canonical.
  if (!writer.finish() || canonical != bytes) return training_fail(K::DecisionLogNotCanonical);
  return log;
}

TrainingResult<ContentId> verify_decision_log(const DecisionLog& log, const TrainingSpec& spec,
                                              std::span<const DecisionRecord> records) {
  KOVA_ASSIGN_OR_RETURN(const VerifiedIds ids, verify_log(log, spec, records));
  return ids.decision_log_id;
}

// ---------------------------------------------------------------------------
// Replay receipts.

TrainingResult<DecisionReplayReceipt> make_decision_replay_receipt(const TrainingSpec& spec, const DecisionLog& log,
                                                                   std::span<const DecisionRecord> records) {
  // `record_count` is records.size(), which equals the log's own record count because verify_log
  // compared the two lists.
  KOVA_ASSIGN_OR_RETURN(const VerifiedIds ids, verify_log(log, spec, records));
  DecisionReplayReceipt receipt;
  receipt.decision_log_id = ids.decision_log_id;
  receipt.record_count = records.size();
  receipt.schema = std::string(kDecisionReplayReceiptSchema);
  receipt.spec_id = ids.spec_id;
  receipt.verified = true;
  return receipt;
}

TrainingResult<void> check_decision_replay_receipt(const DecisionReplayReceipt& receipt) {
  // Only the schema and the `verified` flag are checked here; the identities and count are not.
  if (receipt.schema != kDecisionReplayReceiptSchema || !receipt.verified) {
    return training_fail(K::InvalidDecisionReplayReceipt);
  }
  return {};
}

TrainingResult<std::string> decision_replay_receipt_canonical_json(const DecisionReplayReceipt& receipt) {
  KOVA_TRY(check_decision_replay_receipt(receipt));
  std::string bytes;
  CanonicalWriter writer(bytes);
  // Keys go in byte order: decision_log_id, record_count, schema, spec_id, verified.
  writer.begin_object();
  writer.key("decision_log_id").content_id(receipt.decision_log_id);
  writer.key("record_count").u64(receipt.record_count);
  writer.key("schema").string(receipt.schema);
  writer.key("spec_id").content_id(receipt.spec_id);
  writer.key("verified").boolean(receipt.verified);
  writer.end_object();
  KOVA_TRY(writer.finish());
  return bytes;
}

TrainingResult<EncodedReplayReceipt> encode_decision_replay_receipt(const DecisionReplayReceipt& receipt) {
  KOVA_ASSIGN_OR_RETURN(std::string bytes, decision_replay_receipt_canonical_json(receipt));
  // The identity is hashed from the returned bytes, so the encoding and the identity come from one
  // write.
  KOVA_ASSIGN_OR_RETURN(const ContentId id, bounded_content_id(domain::kDecisionReplayReceipt, bytes));
  return EncodedReplayReceipt{receipt, std::move(bytes), id};
}

TrainingResult<ContentId> decision_replay_receipt_content_id(const DecisionReplayReceipt& receipt) {
  // Builds the full encoding and keeps only the identity.
  KOVA_ASSIGN_OR_RETURN(const EncodedReplayReceipt encoded, encode_decision_replay_receipt(receipt));
  return encoded.receipt_id;
}

TrainingResult<DecisionReplayReceipt> replay_against_snapshot_ids(const ContentId& snapshot_decision_log_id,
                                                                  const ContentId& snapshot_spec_id,
                                                                  const TrainingSpec& spec, const DecisionLog& log,
                                                                  std::span<const DecisionRecord> records) {
  // Every verify_log failure is reported before the snapshot comparison. A difference in either
  // identity gives DecisionReplayIdentityMismatch.
  KOVA_ASSIGN_OR_RETURN(DecisionReplayReceipt receipt, make_decision_replay_receipt(spec, log, records));
  if (receipt.decision_log_id != snapshot_decision_log_id || receipt.spec_id != snapshot_spec_id) {
    return training_fail(K::DecisionReplayIdentityMismatch);
  }
  return receipt;
}

// ---------------------------------------------------------------------------
// Parts inside larger records.

void write_decision_log(CanonicalWriter& writer, const DecisionLog& log) {
  // Top-level keys in byte order, matching kLogKeys. Nothing is checked here: callers check the
  // structure first.
  writer.begin_object();
  writer.key("records").begin_array();
  for (const DecisionRecord& record : log.records) write_record(writer, record);
  writer.end_array();
  writer.key("schema").string(log.schema);
  writer.key("sealed").boolean(log.sealed);
  writer.key("spec_id").content_id(log.spec_id);
  writer.end_object();
}

TrainingResult<DecisionLog> read_decision_log(const JsonValue& value) {
  // Fields are taken by position in kLogKeys. Rank is read with the 32-bit accessor, and the other
  // numbers with the 64-bit one.
  KOVA_ASSIGN_OR_RETURN(const JsonFields fields, read_fields(value, kLogKeys, "DecisionLog"));
  DecisionLog log;
  KOVA_ASSIGN_OR_RETURN(const std::vector<JsonValue> records, fields[0].array());
  log.records.reserve(records.size());
  for (const JsonValue& item : records) {
    KOVA_ASSIGN_OR_RETURN(const JsonFields record, read_fields(item, kRecordKeys, "DecisionRecord"));
    DecisionRecord entry;
    KOVA_ASSIGN_OR_RETURN(entry.activation_barrier, record[0].u64());
    KOVA_ASSIGN_OR_RETURN(entry.decision, record[1].content_id());
    KOVA_ASSIGN_OR_RETURN(entry.durable_before_activation, record[2].boolean());
    KOVA_ASSIGN_OR_RETURN(const std::string_view knob, record[3].string());
    entry.knob = std::string(knob);
    KOVA_ASSIGN_OR_RETURN(entry.rank, record[4].u32());
    KOVA_ASSIGN_OR_RETURN(entry.sequence, record[5].u64());
    log.records.push_back(std::move(entry));
  }
  KOVA_ASSIGN_OR_RETURN(const std::string_view schema, fields[1].string());
  log.schema = std::string(schema);
  KOVA_ASSIGN_OR_RETURN(log.sealed, fields[2].boolean());
  KOVA_ASSIGN_OR_RETURN(log.spec_id, fields[3].content_id());
  // No log rules are checked here; decode_decision_log runs the structure check on the result.
  return log;
}

}  // namespace kova::training
