// Decision logs and replay receipts.
//
// A decision record activates one closed execution decision of a training
// program at an activation barrier. Records are written by rank 0, made
// durable before their barrier and numbered from 0 without gaps; barriers
// never move backwards. The sealed log binds its records to one
// TrainingSpec and is identified by the domain hash of its canonical JSON
// under "org.glenhaven.kova.training.decision-log-v1".
//
// A replay receipt is the sealed evidence that a given list of records
// reproduces a sealed log under a given spec; its identity is the domain
// hash of its canonical JSON under
// "org.glenhaven.kova.training.decision-replay-receipt-v1".
//
// Replaying a log against a program (the plan in force at a barrier) lives
// in training/replay.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domains.h"
#include "core/ids.h"
#include "training/error.h"
#include "training/json.h"
#include "training/spec.h"

namespace kova::training {

inline constexpr std::string_view kDecisionLogSchema = domain::kDecisionLog;                       // 43 bytes
inline constexpr std::string_view kDecisionReplayReceiptSchema = domain::kDecisionReplayReceipt;  // 54 bytes

// One activation of an execution decision.
struct DecisionRecord {
  std::uint64_t activation_barrier = 0;    // non-decreasing along the log
  ContentId decision;                      // identity of the activated TrainingExecutionDecision
  bool durable_before_activation = false;  // must be true
  std::string knob;                        // allowed by the spec, and the decision's knob name
  std::uint32_t rank = 0;                  // must be 0
  std::uint64_t sequence = 0;              // position in the log, from 0

  bool operator==(const DecisionRecord&) const = default;
};

struct DecisionLog {
  std::vector<DecisionRecord> records;  // in sequence order; may be empty
  std::string schema{kDecisionLogSchema};
  bool sealed = true;
  ContentId spec_id;

  bool operator==(const DecisionLog&) const = default;
};

struct DecisionReplayReceipt {
  ContentId decision_log_id;
  std::uint64_t record_count = 0;
  std::string schema{kDecisionReplayReceiptSchema};
  ContentId spec_id;
  bool verified = true;

  bool operator==(const DecisionReplayReceipt&) const = default;
};

// The fewest canonical bytes one record can take inside a log (with its
// separating comma), and the most records whose log can still fit in 16 MiB.
// A longer record list is refused with "training acceptance input exceeds
// its resource bound" before any record is looked at.
inline constexpr std::size_t kMinDecisionRecordBytes = 169;
inline constexpr std::size_t kMaxDecisionLogRecords = kMaxCanonicalJsonBytes / kMinDecisionRecordBytes;

// ---------------------------------------------------------------------------
// Checks, each stopping at the first violated rule.

// Schema and `sealed` ("training snapshot is not sealed"), then record by
// record: consecutive sequence, rank 0, durable before activation, non-empty
// knob, non-decreasing barrier.
TrainingResult<void> check_decision_log_structure(const DecisionLog& log);

// The per-record rules of the structure check on `records`, then every knob
// allowed by the spec ("invalid adaptive knob <knob>").
TrainingResult<void> check_decision_records(const TrainingSpec& spec, std::span<const DecisionRecord> records);

// The spec identity equals the log's `spec_id` ("decision log does not match
// the declared training spec"), then the structure check, then the record
// check against the spec.
TrainingResult<void> check_decision_log(const DecisionLog& log, const TrainingSpec& spec);

// ---------------------------------------------------------------------------
// Sealing, canonical bytes, identity, decoding.

// A sealed log with its canonical JSON and identity, and the identity of the
// spec it is bound to: everything `seal_training_decision_log` returns.
struct SealedDecisionLog {
  DecisionLog log;
  std::string canonical_json;
  ContentId decision_log_id;
  ContentId spec_id;
};

// Checks the records against the spec, builds the log (records in the given
// order, the log schema, `sealed`, the spec identity), checks its structure
// and encodes it (at most 16 MiB). More than kMaxDecisionLogRecords records
// are refused first. The module function converts the spec, derives its
// identity (so that a bad spec is reported before any record is converted),
// bounds and converts the records, and returns what this function returns.
TrainingResult<SealedDecisionLog> seal_decision_log(const TrainingSpec& spec, std::vector<DecisionRecord> records);

// Structure check, then the canonical bytes (at most 16 MiB, else "training
// acceptance input exceeds its resource bound").
TrainingResult<std::string> decision_log_canonical_json(const DecisionLog& log);
// The same bytes hashed under "org.glenhaven.kova.training.decision-log-v1".
TrainingResult<ContentId> decision_log_content_id(const DecisionLog& log);

// Reads a log from its canonical bytes: at most 16 MiB, one training JSON
// document, the structure check, and the bytes must be exactly the log's
// canonical encoding ("training decision log is not canonical JSON").
TrainingResult<DecisionLog> decode_decision_log(std::string_view bytes);

// The spec identity equals the log's `spec_id`, the given records pass the
// record check against the spec, and they equal the log's records exactly
// ("decision replay identity mismatch"). Returns the log identity.
TrainingResult<ContentId> verify_decision_log(const DecisionLog& log, const TrainingSpec& spec,
                                              std::span<const DecisionRecord> records);

// ---------------------------------------------------------------------------
// Replay receipts.

// Verifies the log against the records and builds the receipt.
TrainingResult<DecisionReplayReceipt> make_decision_replay_receipt(const TrainingSpec& spec, const DecisionLog& log,
                                                                   std::span<const DecisionRecord> records);

// The receipt schema and `verified` true ("invalid decision replay receipt").
TrainingResult<void> check_decision_replay_receipt(const DecisionReplayReceipt& receipt);
// Receipt check, then its canonical bytes.
TrainingResult<std::string> decision_replay_receipt_canonical_json(const DecisionReplayReceipt& receipt);
// Receipt check, canonical bytes, hash under
// "org.glenhaven.kova.training.decision-replay-receipt-v1".
TrainingResult<ContentId> decision_replay_receipt_content_id(const DecisionReplayReceipt& receipt);

// A receipt with its canonical bytes and identity, from one encoding.
struct EncodedReplayReceipt {
  DecisionReplayReceipt receipt;
  std::string canonical_json;
  ContentId receipt_id;
};
TrainingResult<EncodedReplayReceipt> encode_decision_replay_receipt(const DecisionReplayReceipt& receipt);

// Replay against a sealed snapshot's named identities: the receipt of the
// records, whose log and spec identities must equal the snapshot's
// `decision_log_id` and `spec_id` ("decision replay identity mismatch").
TrainingResult<DecisionReplayReceipt> replay_against_snapshot_ids(const ContentId& snapshot_decision_log_id,
                                                                  const ContentId& snapshot_spec_id,
                                                                  const TrainingSpec& spec, const DecisionLog& log,
                                                                  std::span<const DecisionRecord> records);

// ---------------------------------------------------------------------------
// Parts inside larger records (snapshot version 4).

// Writes the log as stored (no check); callers check it first.
void write_decision_log(CanonicalWriter& writer, const DecisionLog& log);
// Reads a log from training JSON (every key required, a repeated key an
// error, other keys ignored). Reads only; callers run the checks.
TrainingResult<DecisionLog> read_decision_log(const JsonValue& value);

}  // namespace kova::training
