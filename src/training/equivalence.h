// Source equivalence of two sealed snapshots.
//
// Two snapshots are source-equivalent when they expose exactly the same
// logical windows (rows and label associations, field for field) under the
// same spec, profile and decision log, and deliver byte-identical payloads,
// whatever dataset roots they were cut from. Two identities make the
// comparison portable:
//  - the dataset-root set identity: the roots ascending, as a canonical JSON
//    array of hex strings, hashed under
//    "org.glenhaven.kova.training.dataset-root-set-v1";
//  - the logical-window set identity: the canonical JSON array
//    [spec_id, profile, decision_log_id, rows, label_payloads] hashed under
//    "org.glenhaven.kova.training.logical-window-set-v1".
// A verified equivalence is sealed as a receipt identified under
// "org.glenhaven.kova.training.source-equivalence-receipt-v1", which is also
// its `schema`.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/domains.h"
#include "core/ids.h"
#include "training/error.h"
#include "training/json.h"
#include "training/snapshot.h"

namespace kova::training {

inline constexpr std::string_view kSourceEquivalenceReceiptSchema = domain::kSourceEquivalenceReceipt;

// Canonical JSON of a set of dataset roots: the roots sorted ascending, as
// an array of 64-digit hex strings. A root given twice fails with "duplicate
// dataset root <root>". A list whose encoding would pass the 16 MiB bound of
// canonical training JSON fails as that bound does ("training program does
// not match its semantic authority"), before it is copied or sorted.
TrainingResult<std::string> dataset_root_set_canonical_json(std::span<const ContentId> roots);
TrainingResult<ContentId> dataset_root_set_content_id(std::span<const ContentId> roots);

// Canonical JSON and identity of the logical windows a snapshot exposes. The
// snapshot passes the snapshot check first.
TrainingResult<std::string> logical_window_set_canonical_json(const TrainingSnapshot& snapshot);
TrainingResult<ContentId> logical_window_set_content_id(const TrainingSnapshot& snapshot);

struct SourceEquivalenceReceipt {
  std::uint64_t first_dataset_root_count = 0;
  ContentId first_dataset_roots_id;
  ContentId first_snapshot_id;
  ContentId logical_windows_id;
  std::uint64_t row_count = 0;  // non-zero
  std::string schema{kSourceEquivalenceReceiptSchema};
  std::uint64_t second_dataset_root_count = 0;
  ContentId second_dataset_roots_id;
  ContentId second_snapshot_id;
  bool verified = true;
  bool operator==(const SourceEquivalenceReceipt&) const = default;
};

// The stored bytes of an opened artifact's payload frames.
class StoredPayloads {
 public:
  virtual ~StoredPayloads() = default;
  // The stored bytes of the frame whose identity is `payload`. The view
  // stays valid until the next call on the same object.
  virtual TrainingResult<std::span<const std::uint8_t>> stored_bytes(const ContentId& payload) = 0;
};

// An opened artifact as equivalence sees it: its snapshot record and its
// payload frames.
struct EquivalenceSource {
  const TrainingSnapshot& snapshot;
  StoredPayloads& payloads;
};

// Proves that two opened artifacts expose the same logical windows and
// seals the receipt; any difference fails with "training stores do not
// expose source-equivalent windows" without saying which. Failures of the
// identities and of reading stored bytes propagate unchanged. The receipt
// is order-sensitive: first and second are recorded as given.
TrainingResult<SourceEquivalenceReceipt> verify_source_equivalence(const EquivalenceSource& first,
                                                                   const EquivalenceSource& second);

// The receipt schema (57 bytes), `verified` true and a non-zero row count;
// otherwise "invalid source equivalence receipt".
TrainingResult<void> check_source_equivalence_receipt(const SourceEquivalenceReceipt& receipt);
// Check, then canonical JSON.
TrainingResult<std::string> source_equivalence_receipt_canonical_json(const SourceEquivalenceReceipt& receipt);
// Check, encode, hash under
// "org.glenhaven.kova.training.source-equivalence-receipt-v1".
TrainingResult<ContentId> source_equivalence_receipt_content_id(const SourceEquivalenceReceipt& receipt);
// Both from one encoding.
struct EncodedEquivalenceReceipt {
  std::string canonical_json;
  ContentId receipt_id;
};
TrainingResult<EncodedEquivalenceReceipt> encode_source_equivalence_receipt(const SourceEquivalenceReceipt& receipt);

}  // namespace kova::training
