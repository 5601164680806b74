// The checks of a snapshot: row extents and encodings, label associations,
// payload consistency, and the whole record's shape by version.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "training/replay.h"
#include "training/snapshot_internal.h"

namespace kova::training {
namespace snapshot_detail {
namespace {

TrainingError extent_error(const ContentId& row) { return TrainingError::with(TrainingErrorKind::InvalidLogicalExtent, row); }

bool is_multi_byte(ElementType element) {
  switch (element) {
    case ElementType::I16:
    case ElementType::I24:
    case ElementType::I32:
    case ElementType::I64:
    case ElementType::U16:
    case ElementType::U32:
    case ElementType::U64:
    case ElementType::F16:
    case ElementType::F32:
    case ElementType::F64: return true;
    default: return false;
  }
}

// A row's payload with the description it is given; equal identities must
// agree on it.
struct PayloadTriple {
  ByteOrder byte_order;
  ElementType element;
  std::uint64_t logical_bytes;
  bool operator==(const PayloadTriple&) const = default;
};

// A row with an encoding names a non-empty stored form with capability bits
// and a stored payload other than its logical payload.
TrainingResult<void> check_encoding(const TrainingRow& row) {
  if (!row.encoding) return {};
  const TrainingRowEncoding& e = *row.encoding;
  if (e.capabilities == 0 || e.stored_bytes == 0 || e.stored_payload == row.payload)
    return training_fail(extent_error(row.logical_id));
  return {};
}

// One association against the sorted rows.
TrainingResult<void> check_association(const TrainingLabelPayloadAssociation& a, const std::vector<TrainingRow>& rows) {
  if (!is_valid_label_concept(a.concept_name))
    return training_fail(TrainingError::with(TrainingErrorKind::InvalidLabelPayloadConcept, a.concept_name));
  const auto row = std::lower_bound(rows.begin(), rows.end(), a.logical_id,
                                    [](const TrainingRow& r, const ContentId& id) { return id_less(r.logical_id, id); });
  if (row == rows.end() || row->logical_id != a.logical_id)
    return training_fail(TrainingError::with(TrainingErrorKind::LabelAssociationUnknownRow, a.logical_id));
  if ((a.presence == LabelPresence::Present) != a.payload.has_value())
    return training_fail(TrainingError::with(TrainingErrorKind::LabelPresenceConflict, a.logical_id));
  if (a.payload) {
    const TrainingAssociatedPayload& p = *a.payload;
    KOVA_TRY(check_row_extent(p.element, p.byte_order, p.shape, p.logical_bytes, a.logical_id));
  }
  return {};
}

template <class T, class Less>
bool strictly_increasing(const std::vector<T>& items, Less less) {
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!less(items[i - 1], items[i])) return false;
  return true;
}

}  // namespace

TrainingResult<void> check_rows(const std::vector<TrainingRow>& rows) {
  for (const TrainingRow& row : rows) {
    KOVA_TRY(check_row_extent(row.element, row.byte_order, row.shape, row.logical_bytes, row.logical_id));
    KOVA_TRY(check_encoding(row));
  }
  return {};
}

TrainingResult<void> check_associations(const std::vector<TrainingLabelPayloadAssociation>& associations,
                                        const std::vector<TrainingRow>& rows) {
  for (const auto& a : associations) KOVA_TRY(check_association(a, rows));
  return {};
}

// Rows first, then the associations that carry a payload: the first
// description of a payload identity binds every later use of it, and the
// earliest later use that differs is reported. Identities in a catalog are
// claims, not digests, so they are grouped by sorting (no hash table an
// adversary could flood). Each use is sorted as its identity's four
// big-endian words and its walk position, so that comparisons are plain
// integer compares and, within one identity, walk order is kept: the head of
// each group is its first use.
TrainingResult<void> check_payload_consistency(const std::vector<TrainingRow>& rows,
                                               const std::vector<TrainingLabelPayloadAssociation>& associations) {
  struct Use {
    const ContentId* payload;
    PayloadTriple triple;
  };
  std::vector<Use> uses;  // in walk order
  uses.reserve(rows.size() + associations.size());
  for (const TrainingRow& row : rows) uses.push_back({&row.payload, {row.byte_order, row.element, row.logical_bytes}});
  for (const auto& a : associations) {
    if (a.payload) uses.push_back({&a.payload->payload, {a.payload->byte_order, a.payload->element, a.payload->logical_bytes}});
  }
  struct Key {
    std::array<std::uint64_t, 4> words;  // the identity, big-endian words
    std::uint32_t at;                    // walk position
    // Word by word: std::array's own comparisons call memcmp.
    bool same_identity(const Key& other) const {
      return ((words[0] ^ other.words[0]) | (words[1] ^ other.words[1]) | (words[2] ^ other.words[2]) |
              (words[3] ^ other.words[3])) == 0;
    }
    bool operator<(const Key& other) const {
      for (std::size_t w = 0; w < 4; ++w)
        if (words[w] != other.words[w]) return words[w] < other.words[w];
      return at < other.at;
    }
  };
  std::vector<Key> order(uses.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    Key& key = order[i];
    for (std::size_t w = 0; w < 4; ++w) {
      std::uint64_t word;
      std::memcpy(&word, uses[i].payload->bytes.data() + 8 * w, 8);
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
      key.words[w] = word;
    }
    key.at = i;
  }
  std::sort(order.begin(), order.end());
  std::size_t first_conflict = uses.size();
  for (std::size_t head = 0; head < order.size();) {
    std::size_t next = head + 1;
    const Key& first = order[head];
    for (; next < order.size() && order[next].same_identity(first); ++next) {
      if (!(uses[order[next].at].triple == uses[first.at].triple))
        first_conflict = std::min<std::size_t>(first_conflict, order[next].at);
    }
    head = next;
  }
  if (first_conflict < uses.size())
    return training_fail(TrainingError::with(TrainingErrorKind::ConflictingDuplicatePayload, *uses[first_conflict].payload));
  return {};
}

TrainingResult<void> check_snapshot_parts(const TrainingSnapshot& s, ListChecks lists) {
  // 1. Sealed.
  if (!s.sealed) return training_fail(TrainingErrorKind::SnapshotNotSealed);

  // 2. The version's shape.
  const std::optional<unsigned> version = s.version();
  if (!version) return training_fail(invalid());
  const bool authority = s.spec || s.program || s.decision_log;
  bool shaped = false;
  switch (*version) {
    case 1: shaped = s.label_payloads.empty() && !authority; break;
    case 2: shaped = !s.label_payloads.empty() && !authority; break;
    case 3: shaped = s.spec && !s.program && !s.decision_log; break;
    case 4: shaped = s.spec && s.program && s.decision_log; break;
  }
  if (!shaped) return training_fail(invalid());

  // 3. The embedded spec: its stored knob list normalized, its identity,
  // its purpose. An invalid purpose has no identity, so it is reported as
  // itself.
  if (s.spec) {
    KOVA_ASSIGN_OR_RETURN(const std::vector<std::string> knobs, normalize_knobs(s.spec->allowed_adaptive_knobs));
    if (knobs != s.spec->allowed_adaptive_knobs) return training_fail(invalid());
    KOVA_ASSIGN_OR_RETURN(const ContentId spec_id, spec_content_id(*s.spec));
    if (spec_id != s.spec_id) return training_fail(invalid());
    if (!is_valid_authorized_purpose(s.spec->authorized_purpose))
      return training_fail(TrainingErrorKind::InvalidAuthorizedPurpose);
  }

  // 4. The executable authority of version 4.
  if (*version == 4) {
    KOVA_TRY(check_program_authority(*s.program, *s.spec));
    KOVA_TRY(check_decision_log(*s.decision_log, *s.spec));
    KOVA_TRY(replay_all_barriers(*s.program, *s.spec, *s.decision_log, s.profile));
    KOVA_ASSIGN_OR_RETURN(const ContentId log_id, decision_log_content_id(*s.decision_log));
    if (log_id != s.decision_log_id) return training_fail(invalid());
  }

  // 5. Roots, rows, associations, payloads.
  if (lists == ListChecks::AlreadyPassed) return {};
  if (s.dataset_roots.empty() || s.dataset_roots.size() > kMaxSnapshotEntries ||
      !strictly_increasing(s.dataset_roots, [](const ContentId& a, const ContentId& b) { return id_less(a, b); })) {
    return training_fail(invalid());
  }
  if (s.rows.empty() || s.rows.size() > kMaxSnapshotEntries ||
      !strictly_increasing(s.rows, [](const TrainingRow& a, const TrainingRow& b) { return id_less(a.logical_id, b.logical_id); })) {
    return training_fail(invalid());
  }
  KOVA_TRY(check_rows(s.rows));
  if (s.label_payloads.size() > kMaxSnapshotEntries || !strictly_increasing(s.label_payloads, association_less))
    return training_fail(invalid());
  KOVA_TRY(check_associations(s.label_payloads, s.rows));
  return check_payload_consistency(s.rows, s.label_payloads);
}


}  // namespace snapshot_detail

using namespace snapshot_detail;

TrainingResult<void> check_row_extent(ElementType element, ByteOrder byte_order, std::span<const std::uint64_t> shape,
                                      std::uint64_t logical_bytes, const ContentId& logical_id) {
  if (shape.empty() || logical_bytes == 0 || std::find(shape.begin(), shape.end(), 0) != shape.end())
    return training_fail(extent_error(logical_id));
  if (is_multi_byte(element)) {
    if (byte_order != ByteOrder::Little && byte_order != ByteOrder::Big) {
      return training_fail(TrainingError::with(
          TrainingErrorKind::InvalidByteOrder,
          std::string(element_display_name(element)) + " requires explicit little or big endian order"));
    }
  } else if (byte_order != ByteOrder::NotApplicable) {
    return training_fail(TrainingError::with(TrainingErrorKind::InvalidByteOrder,
                                             std::string(element_display_name(element)) +
                                                 " requires not-applicable byte order"));
  }
  const std::optional<std::uint64_t> width = element_width(element);
  if (!width) return {};  // utf8: the text length is not a multiple of anything
  std::uint64_t bytes = *width;
  for (const std::uint64_t dim : shape)
    if (__builtin_mul_overflow(bytes, dim, &bytes)) return training_fail(extent_error(logical_id));
  if (bytes != logical_bytes) return training_fail(extent_error(logical_id));
  return {};
}

TrainingResult<void> check_snapshot(const TrainingSnapshot& s) { return check_snapshot_parts(s, ListChecks::Run); }

}  // namespace kova::training
