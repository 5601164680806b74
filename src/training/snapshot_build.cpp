// Building a snapshot for sealing from what the caller supplies: bounds,
// order, duplicates, the version from what is given, then the record's
// checks and its canonical JSON and identity.
#include <algorithm>
#include <utility>

#include "core/hash.h"
#include "training/snapshot_internal.h"

namespace kova::training {

using namespace snapshot_detail;

namespace {

// Building for sealing without the final snapshot check.
TrainingResult<TrainingSnapshot> build_unchecked(SnapshotSealingInput in) {
  // Bounds first: nothing is sorted or walked above them.
  if (in.dataset_roots.size() > kMaxSnapshotEntries || in.rows.size() > kMaxSnapshotEntries ||
      in.label_payloads.size() > kMaxSnapshotEntries) {
    return training_fail(invalid());
  }

  // 1. Roots.
  if (in.dataset_roots.empty()) return training_fail(invalid());
  std::sort(in.dataset_roots.begin(), in.dataset_roots.end());
  const auto root = std::adjacent_find(in.dataset_roots.begin(), in.dataset_roots.end());
  if (root != in.dataset_roots.end()) return training_fail(TrainingError::with(TrainingErrorKind::DuplicateDatasetRoot, *root));

  // 2. Rows.
  if (in.rows.empty()) return training_fail(invalid());
  // Rows usually arrive in order; a row is large, so an ordered list is
  // only checked, never moved.
  const auto row_less = [](const TrainingRow& a, const TrainingRow& b) { return id_less(a.logical_id, b.logical_id); };
  if (!std::is_sorted(in.rows.begin(), in.rows.end(), row_less)) std::sort(in.rows.begin(), in.rows.end(), row_less);
  const auto row = std::adjacent_find(in.rows.begin(), in.rows.end(), [](const TrainingRow& a, const TrainingRow& b) {
    return a.logical_id == b.logical_id;
  });
  if (row != in.rows.end()) return training_fail(TrainingError::with(TrainingErrorKind::DuplicateLogicalRow, row->logical_id));

  // 3. Every row.
  KOVA_TRY(check_rows(in.rows));

  // 4. Label associations.
  std::sort(in.label_payloads.begin(), in.label_payloads.end(), association_less);
  const auto label = std::adjacent_find(in.label_payloads.begin(), in.label_payloads.end(), same_association_key);
  if (label != in.label_payloads.end()) {
    return training_fail(TrainingError(TrainingErrorKind::DuplicateLabelAssociation,
                                       {label->concept_name, label->logical_id.hex()}));
  }
  KOVA_TRY(check_associations(in.label_payloads, in.rows));
  KOVA_TRY(check_payload_consistency(in.rows, in.label_payloads));

  // 5. The version follows what is supplied. A program without its log (or
  // the reverse) cannot be embedded, and is never dropped silently.
  const bool program = in.program.has_value();
  const bool log = in.decision_log.has_value();
  unsigned version;
  if (!in.spec) {
    if (program || log) return training_fail(invalid());
    version = in.label_payloads.empty() ? 1 : 2;
  } else {
    if (program != log) return training_fail(invalid());
    version = program ? 4 : 3;
    // The stored spec carries its knob list normalized; its identity is
    // unchanged by that.
    KOVA_ASSIGN_OR_RETURN(in.spec->allowed_adaptive_knobs, normalize_knobs(in.spec->allowed_adaptive_knobs));
  }

  // 6. Seal and check.
  TrainingSnapshot s;
  s.dataset_roots = std::move(in.dataset_roots);
  s.decision_log = std::move(in.decision_log);
  s.decision_log_id = in.decision_log_id;
  s.label_payloads = std::move(in.label_payloads);
  s.profile = in.profile;
  s.program = std::move(in.program);
  s.rows = std::move(in.rows);
  s.schema = std::string(snapshot_schema(version));
  s.sealed = true;
  s.spec = std::move(in.spec);
  s.spec_id = in.spec_id;
  return s;
}

}  // namespace

TrainingResult<TrainingSnapshot> build_snapshot_for_sealing(SnapshotSealingInput in) {
  KOVA_ASSIGN_OR_RETURN(TrainingSnapshot s, build_unchecked(std::move(in)));
  KOVA_TRY(check_snapshot_parts(s, ListChecks::AlreadyPassed));
  return s;
}

TrainingResult<SnapshotForSealing> build_and_encode_snapshot_for_sealing(SnapshotSealingInput in) {
  SnapshotForSealing out;
  KOVA_ASSIGN_OR_RETURN(out.snapshot, build_snapshot_for_sealing(std::move(in)));
  if (rows_cannot_fit(out.snapshot, kMaxCanonicalJsonBytes)) return out;
  KOVA_ASSIGN_OR_RETURN(out.encoded.canonical_json, write_checked(out.snapshot));
  if (out.encoded.canonical_json.size() > kMaxCanonicalJsonBytes) {
    out.encoded.canonical_json = std::string();
    return out;
  }
  out.encoded.snapshot_id = content_id(out.snapshot.schema, out.encoded.canonical_json);
  out.fits = true;
  return out;
}

}  // namespace kova::training
