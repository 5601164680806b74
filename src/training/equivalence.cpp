#include "training/equivalence.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/hash.h"
#include "training/plan.h"

namespace kova::training {
namespace {

TrainingError not_equivalent() { return TrainingError(TrainingErrorKind::SourceEquivalenceUnavailable); }

// One root takes 66 bytes ("<64 hex>") and a comma; the array adds its two
// brackets and has one comma fewer than roots.
constexpr std::size_t kRootBytes = 2 + 2 * ContentId::kSize + 1;
constexpr std::size_t kMaxRootSetRoots = (kMaxCanonicalJsonBytes - 1) / kRootBytes;

// Nesting below the top of the `rows` array of a snapshot (row object, shape
// array or encoding object, number) and of its `label_payloads` array
// (association, payload descriptor, shape array, number).
constexpr std::size_t kRowsInnerDepth = 3;
constexpr std::size_t kLabelPayloadsInnerDepth = 4;

TrainingResult<std::string> encode_root_set(std::span<const ContentId> roots) {
  // The encoding is exactly 67 * n + 1 bytes; refuse what the canonical
  // bound would refuse before copying anything.
  if (roots.size() > kMaxRootSetRoots) return training_fail(TrainingError::program_mismatch());
  std::vector<ContentId> sorted(roots.begin(), roots.end());
  std::sort(sorted.begin(), sorted.end());
  const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
  if (repeated != sorted.end()) return training_fail(TrainingError::with(TrainingErrorKind::DuplicateDatasetRoot, *repeated));
  std::string out;
  out.reserve(kRootBytes * sorted.size() + 1);
  CanonicalWriter w(out);
  w.begin_array();
  for (const ContentId& root : sorted) w.content_id(root);
  w.end_array();
  KOVA_TRY(w.finish());
  return out;
}

// The logical-window array from the canonical JSON of a checked snapshot:
// its `rows` and `label_payloads` are taken from that one encoding (the
// snapshot's own writer), re-rendered canonically, so a row is written the
// same way in both records.
TrainingResult<std::string> encode_logical_windows(const TrainingSnapshot& snapshot, std::string_view snapshot_json) {
  KOVA_ASSIGN_OR_RETURN(const JsonDocument document, JsonDocument::parse(snapshot_json));
  KOVA_ASSIGN_OR_RETURN(const JsonFields fields, read_fields(document.root(), {"rows"}, "TrainingSnapshot"));
  KOVA_ASSIGN_OR_RETURN(const std::string rows, fields[0].canonical());
  std::string label_payloads = "[]";
  if (!snapshot.label_payloads.empty()) {
    KOVA_ASSIGN_OR_RETURN(const JsonFields labels,
                          read_fields(document.root(), {"label_payloads"}, "TrainingSnapshot"));
    KOVA_ASSIGN_OR_RETURN(label_payloads, labels[0].canonical());
  }
  std::string out;
  out.reserve(rows.size() + label_payloads.size() + 2 * 66 + 32);
  CanonicalWriter w(out);
  w.begin_array();
  w.content_id(snapshot.spec_id);
  w.string(profile_name(snapshot.profile));
  w.content_id(snapshot.decision_log_id);
  w.raw(rows, kRowsInnerDepth);
  w.raw(label_payloads, kLabelPayloadsInnerDepth);
  w.end_array();
  KOVA_TRY(w.finish());
  KOVA_TRY(check_canonical_size(out));
  return out;
}

// Identity, count and encoding of one side's dataset roots. A checked
// snapshot's roots are already ascending and unique.
struct RootSet {
  ContentId id;
  std::uint64_t count = 0;
};

TrainingResult<RootSet> root_set_of(const TrainingSnapshot& snapshot) {
  KOVA_ASSIGN_OR_RETURN(const ContentId id, dataset_root_set_content_id(snapshot.dataset_roots));
  return RootSet{id, snapshot.dataset_roots.size()};
}

// The physical payload of a row: the stored form when it has an encoding.
const ContentId& physical_payload(const TrainingRow& row) {
  return row.encoding ? row.encoding->stored_payload : row.payload;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// --- Sets -------------------------------------------------------------------

TrainingResult<std::string> dataset_root_set_canonical_json(std::span<const ContentId> roots) {
  return encode_root_set(roots);
}

TrainingResult<ContentId> dataset_root_set_content_id(std::span<const ContentId> roots) {
  KOVA_ASSIGN_OR_RETURN(const std::string bytes, encode_root_set(roots));
  return bounded_content_id(domain::kDatasetRootSet, bytes);
}

TrainingResult<std::string> logical_window_set_canonical_json(const TrainingSnapshot& snapshot) {
  KOVA_ASSIGN_OR_RETURN(const std::string snapshot_json, snapshot_canonical_json(snapshot));
  return encode_logical_windows(snapshot, snapshot_json);
}

TrainingResult<ContentId> logical_window_set_content_id(const TrainingSnapshot& snapshot) {
  KOVA_ASSIGN_OR_RETURN(const std::string bytes, logical_window_set_canonical_json(snapshot));
  return bounded_content_id(domain::kLogicalWindowSet, bytes);
}

// --- Verification -------------------------------------------------------------

TrainingResult<SourceEquivalenceReceipt> verify_source_equivalence(const EquivalenceSource& first,
                                                                   const EquivalenceSource& second) {
  const TrainingSnapshot& a = first.snapshot;
  const TrainingSnapshot& b = second.snapshot;
  if (a.spec_id != b.spec_id || a.profile != b.profile) return training_fail(not_equivalent());
  if (a.decision_log_id != b.decision_log_id) return training_fail(not_equivalent());
  // Counts before elements; the field-wise equality of the records covers
  // every row field, the encoding (absent on both sides or equal) included.
  if (a.rows.size() != b.rows.size()) return training_fail(not_equivalent());
  for (std::size_t i = 0; i < a.rows.size(); ++i)
    if (!(a.rows[i] == b.rows[i])) return training_fail(not_equivalent());
  if (a.label_payloads.size() != b.label_payloads.size()) return training_fail(not_equivalent());
  for (std::size_t i = 0; i < a.label_payloads.size(); ++i)
    if (!(a.label_payloads[i] == b.label_payloads[i])) return training_fail(not_equivalent());

  // One artifact given twice as the same object has one set of frames: its
  // bytes equal themselves, and a reader that reuses one buffer per object
  // must not be asked for two views at once.
  if (&first.payloads != &second.payloads) {
    // Rows may share a physical payload; each distinct one is compared once,
    // so many rows naming one large frame cost one comparison, not one per
    // row. The rows are equal, so both stores are asked for the same frames.
    std::vector<ContentId> payloads;
    payloads.reserve(a.rows.size());
    for (const TrainingRow& row : a.rows) payloads.push_back(physical_payload(row));
    std::sort(payloads.begin(), payloads.end());
    payloads.erase(std::unique(payloads.begin(), payloads.end()), payloads.end());
    for (const ContentId& payload : payloads) {
      KOVA_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> first_bytes, first.payloads.stored_bytes(payload));
      KOVA_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> second_bytes,
                            second.payloads.stored_bytes(payload));
      if (!same_bytes(first_bytes, second_bytes)) return training_fail(not_equivalent());
    }
  }

  KOVA_ASSIGN_OR_RETURN(const EncodedSnapshot first_encoded, encode_snapshot(a));
  KOVA_ASSIGN_OR_RETURN(const EncodedSnapshot second_encoded, encode_snapshot(b));
  KOVA_ASSIGN_OR_RETURN(const std::string windows, encode_logical_windows(a, first_encoded.canonical_json));
  KOVA_ASSIGN_OR_RETURN(const ContentId windows_id, bounded_content_id(domain::kLogicalWindowSet, windows));
  KOVA_ASSIGN_OR_RETURN(const RootSet first_roots, root_set_of(a));
  KOVA_ASSIGN_OR_RETURN(const RootSet second_roots, root_set_of(b));

  SourceEquivalenceReceipt receipt;
  receipt.first_dataset_root_count = first_roots.count;
  receipt.first_dataset_roots_id = first_roots.id;
  receipt.first_snapshot_id = first_encoded.snapshot_id;
  receipt.logical_windows_id = windows_id;
  receipt.row_count = a.rows.size();
  receipt.second_dataset_root_count = second_roots.count;
  receipt.second_dataset_roots_id = second_roots.id;
  receipt.second_snapshot_id = second_encoded.snapshot_id;
  receipt.verified = true;
  return receipt;
}

// --- Receipt --------------------------------------------------------------------

TrainingResult<void> check_source_equivalence_receipt(const SourceEquivalenceReceipt& receipt) {
  if (receipt.schema != kSourceEquivalenceReceiptSchema || !receipt.verified || receipt.row_count == 0)
    return training_fail(TrainingErrorKind::InvalidSourceEquivalenceReceipt);
  return {};
}

TrainingResult<std::string> source_equivalence_receipt_canonical_json(const SourceEquivalenceReceipt& receipt) {
  KOVA_TRY(check_source_equivalence_receipt(receipt));
  std::string out;
  CanonicalWriter w(out);
  w.begin_object();
  w.key("first_dataset_root_count").u64(receipt.first_dataset_root_count);
  w.key("first_dataset_roots_id").content_id(receipt.first_dataset_roots_id);
  w.key("first_snapshot_id").content_id(receipt.first_snapshot_id);
  w.key("logical_windows_id").content_id(receipt.logical_windows_id);
  w.key("row_count").u64(receipt.row_count);
  w.key("schema").string(receipt.schema);
  w.key("second_dataset_root_count").u64(receipt.second_dataset_root_count);
  w.key("second_dataset_roots_id").content_id(receipt.second_dataset_roots_id);
  w.key("second_snapshot_id").content_id(receipt.second_snapshot_id);
  w.key("verified").boolean(receipt.verified);
  w.end_object();
  KOVA_TRY(w.finish());
  return out;
}

TrainingResult<EncodedEquivalenceReceipt> encode_source_equivalence_receipt(const SourceEquivalenceReceipt& receipt) {
  KOVA_ASSIGN_OR_RETURN(std::string bytes, source_equivalence_receipt_canonical_json(receipt));
  KOVA_ASSIGN_OR_RETURN(const ContentId identity, bounded_content_id(domain::kSourceEquivalenceReceipt, bytes));
  return EncodedEquivalenceReceipt{std::move(bytes), identity};
}

TrainingResult<ContentId> source_equivalence_receipt_content_id(const SourceEquivalenceReceipt& receipt) {
  KOVA_ASSIGN_OR_RETURN(const EncodedEquivalenceReceipt encoded, encode_source_equivalence_receipt(receipt));
  return encoded.receipt_id;
}

}  // namespace kova::training
