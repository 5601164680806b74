// What the files of the training snapshot share: its bounds, the checks
// that building for sealing runs on its own lists, the writer, and the two
// readers of a catalog. Only the snapshot's own files (and its fuzz target)
// include this; callers use training/snapshot.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "training/snapshot.h"

namespace kova::training::snapshot_detail {

// Most dataset roots, rows or label associations one snapshot may list: the
// BCS2 index bound of the bundle that stores it. Lists are checked against
// it before they are sorted, walked or read.
inline constexpr std::size_t kMaxSnapshotEntries = kMaxListEntries;

// The fewest canonical bytes a row can take, separator included:
// {"byte_order":"big","element":"i16","group":"..","label":"..",
// "logical_bytes":2,"logical_id":"..","payload":"..","shape":[1],"split":".."}
// is 448 bytes, and rows are separated by one comma. Used to refuse a record
// whose canonical form cannot fit in 16 MiB before writing it.
inline constexpr std::size_t kMinRowBytes = 449;

inline TrainingError invalid() { return TrainingError(TrainingErrorKind::InvalidSealedSnapshot); }

// ---------------------------------------------------------------------------
// Checks (snapshot_check.cpp)

// Label associations are ordered and keyed by row, then concept.
inline bool association_less(const TrainingLabelPayloadAssociation& a, const TrainingLabelPayloadAssociation& b) {
  if (a.logical_id != b.logical_id) return a.logical_id < b.logical_id;
  return a.concept_name < b.concept_name;
}

inline bool same_association_key(const TrainingLabelPayloadAssociation& a, const TrainingLabelPayloadAssociation& b) {
  return a.logical_id == b.logical_id && a.concept_name == b.concept_name;
}

// Every row's extent and encoding.
TrainingResult<void> check_rows(const std::vector<TrainingRow>& rows);
// Every association against the sorted rows.
TrainingResult<void> check_associations(const std::vector<TrainingLabelPayloadAssociation>& associations,
                                        const std::vector<TrainingRow>& rows);
// Equal payload identities agree on their description.
TrainingResult<void> check_payload_consistency(const std::vector<TrainingRow>& rows,
                                               const std::vector<TrainingLabelPayloadAssociation>& associations);

// Which parts of the snapshot check to run. Building for sealing has checked
// every row, association and payload use on the very lists it stores (with
// messages that name duplicates), and the check on the built record could
// only repeat those verdicts.
enum class ListChecks : bool { Run, AlreadyPassed };

TrainingResult<void> check_snapshot_parts(const TrainingSnapshot& s, ListChecks lists);

// ---------------------------------------------------------------------------
// Writing (snapshot_writer.cpp)

class TextDrain;

// Writes a checked snapshot. With a drain, the text is counted and
// discarded as it is written, list entry by list entry.
void write_snapshot(CanonicalWriter& w, const TrainingSnapshot& s, TextDrain* drain = nullptr);

// A record whose rows alone cannot fit in `bound` canonical bytes.
inline bool rows_cannot_fit(const TrainingSnapshot& s, std::size_t bound) {
  return s.rows.size() > (bound + 1) / kMinRowBytes;
}

// The canonical JSON of a checked record.
TrainingResult<std::string> write_checked(const TrainingSnapshot& s);

// ---------------------------------------------------------------------------
// Reading (snapshot_reader.cpp, snapshot_fast_reader.cpp)

// The general reader over a parsed document.
TrainingResult<TrainingSnapshot> read_snapshot(const JsonValue& value);

// The snapshot, when `bytes` is in the exact canonical layout; nothing
// otherwise (the general reader then decides).
std::optional<TrainingSnapshot> read_canonical_snapshot(std::string_view bytes);

}  // namespace kova::training::snapshot_detail
