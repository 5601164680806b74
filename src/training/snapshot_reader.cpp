// The general reader of a snapshot over a parsed document, and the decoding
// of a sealed catalog, which takes the exact-layout reader's record where it
// can and otherwise reads, checks and writes back for comparison.
#include <utility>

#include "training/snapshot_internal.h"

namespace kova::training {
namespace snapshot_detail {
namespace {

// Reads the element count before taking the elements, so a list longer than kMaxSnapshotEntries is
// refused as an invalid sealed snapshot without its values being copied out.
TrainingResult<std::vector<JsonValue>> bounded_array(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const std::size_t size, value.array_size());
  if (size > kMaxSnapshotEntries) return training_fail(invalid());
  return value.array();
}

// An empty array gives an empty shape; any dimension that is not a u64 fails the whole shape.
TrainingResult<std::vector<std::uint64_t>> read_shape(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const std::vector<JsonValue> dims, value.array());
  std::vector<std::uint64_t> shape;
  shape.reserve(dims.size());
  for (const JsonValue& dim : dims) {
    KOVA_ASSIGN_OR_RETURN(const std::uint64_t d, dim.u64());
    shape.push_back(d);
  }
  return shape;
}

// read_row reads the fields by their position in this list (f[0] is byte_order, f[9] is split), so
// the list and those indexes must change together.
constexpr std::string_view kRowKeys[] = {"byte_order",    "element",    "encoding", "group", "label",
                                         "logical_bytes", "logical_id", "payload",  "shape", "split"};
constexpr std::string_view kRowOptionalKeys[] = {"encoding"};

TrainingResult<TrainingRow> read_row(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const auto f, read_fields_with_optional(value, kRowKeys, kRowOptionalKeys, "TrainingRow"));
  TrainingRow row;
  KOVA_ASSIGN_OR_RETURN(row.byte_order, f[0]->byte_order());
  KOVA_ASSIGN_OR_RETURN(row.element, f[1]->element());
  // The encoding object is read only when its key is present; otherwise row.encoding stays empty,
  // and the writer then leaves the key out.
  if (f[2]) {
    KOVA_ASSIGN_OR_RETURN(
        const JsonFields e,
        read_fields(*f[2], {"capabilities", "stored_bytes", "stored_element", "stored_payload"}, "TrainingRowEncoding"));
    TrainingRowEncoding encoding;
    KOVA_ASSIGN_OR_RETURN(encoding.capabilities, e[0].u64());
    KOVA_ASSIGN_OR_RETURN(encoding.stored_bytes, e[1].u64());
    KOVA_ASSIGN_OR_RETURN(encoding.stored_element, e[2].element());
    KOVA_ASSIGN_OR_RETURN(encoding.stored_payload, e[3].content_id());
    row.encoding = encoding;
  }
  KOVA_ASSIGN_OR_RETURN(row.group, f[3]->content_id());
  KOVA_ASSIGN_OR_RETURN(row.label, f[4]->content_id());
  KOVA_ASSIGN_OR_RETURN(row.logical_bytes, f[5]->u64());
  KOVA_ASSIGN_OR_RETURN(row.logical_id, f[6]->content_id());
  KOVA_ASSIGN_OR_RETURN(row.payload, f[7]->content_id());
  KOVA_ASSIGN_OR_RETURN(row.shape, read_shape(*f[8]));
  KOVA_ASSIGN_OR_RETURN(row.split, f[9]->content_id());
  return row;
}

TrainingResult<TrainingLabelPayloadAssociation> read_association(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const JsonFields f, read_fields(value, {"concept", "logical_id", "payload", "presence"},
                                                        "TrainingLabelPayloadAssociation"));
  TrainingLabelPayloadAssociation a;
  KOVA_ASSIGN_OR_RETURN(const std::string_view concept_name, f[0].string());
  a.concept_name = std::string(concept_name);
  KOVA_ASSIGN_OR_RETURN(a.logical_id, f[1].content_id());
  // A JSON null payload leaves a.payload empty, which the writer writes back as null.
  if (!f[2].is_null()) {
    KOVA_ASSIGN_OR_RETURN(const JsonFields p, read_fields(f[2], {"byte_order", "element", "logical_bytes", "payload", "shape"},
                                                          "TrainingAssociatedPayload"));
    TrainingAssociatedPayload payload;
    KOVA_ASSIGN_OR_RETURN(payload.byte_order, p[0].byte_order());
    KOVA_ASSIGN_OR_RETURN(payload.element, p[1].element());
    KOVA_ASSIGN_OR_RETURN(payload.logical_bytes, p[2].u64());
    KOVA_ASSIGN_OR_RETURN(payload.payload, p[3].content_id());
    KOVA_ASSIGN_OR_RETURN(payload.shape, read_shape(p[4]));
    a.payload = std::move(payload);
  }
  // The presence becomes its index in kPresenceNames, and the cast needs that table to follow the
  // LabelPresence order.
  KOVA_ASSIGN_OR_RETURN(const std::size_t presence, f[3].name_index(kPresenceNames, kInvalidPresenceWhat));
  a.presence = static_cast<LabelPresence>(presence);
  return a;
}

constexpr std::string_view kSnapshotKeys[] = {"dataset_roots", "decision_log", "decision_log_id", "label_payloads",
                                              "profile",       "program",      "rows",            "schema",
                                              "sealed",        "spec",         "spec_id"};
// The writer omits an empty label_payloads list, so a catalog holding "label_payloads":[] is read
// here but fails the byte comparison in decode_snapshot_catalog.
constexpr std::string_view kSnapshotOptionalKeys[] = {"decision_log", "label_payloads", "program", "spec"};

}  // namespace

// Only reads the structure; none of the snapshot's rules are checked here, which is left to the
// caller.
TrainingResult<TrainingSnapshot> read_snapshot(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const auto f,
                        read_fields_with_optional(value, kSnapshotKeys, kSnapshotOptionalKeys, "TrainingSnapshot"));
  TrainingSnapshot s;
  {
    KOVA_ASSIGN_OR_RETURN(const std::vector<JsonValue> roots, bounded_array(*f[0]));
    s.dataset_roots.reserve(roots.size());
    for (const JsonValue& root : roots) {
      KOVA_ASSIGN_OR_RETURN(const ContentId id, root.content_id());
      s.dataset_roots.push_back(id);
    }
  }
  // f[1] and the other optional keys come back null when absent, leaving the matching member
  // unset.
  if (f[1]) {
    KOVA_ASSIGN_OR_RETURN(s.decision_log, read_decision_log(*f[1]));
  }
  KOVA_ASSIGN_OR_RETURN(s.decision_log_id, f[2]->content_id());
  if (f[3]) {
    KOVA_ASSIGN_OR_RETURN(const std::vector<JsonValue> items, bounded_array(*f[3]));
    s.label_payloads.reserve(items.size());
    for (const JsonValue& item : items) {
      KOVA_ASSIGN_OR_RETURN(TrainingLabelPayloadAssociation a, read_association(item));
      s.label_payloads.push_back(std::move(a));
    }
  }
  // The profile is stored as its position in kProfileNames, so that table must follow the
  // TrainingProfile order.
  KOVA_ASSIGN_OR_RETURN(const std::size_t profile, f[4]->name_index(kProfileNames, kUnknownProfileWhat));
  s.profile = static_cast<TrainingProfile>(profile);
  if (f[5]) {
    KOVA_ASSIGN_OR_RETURN(s.program, read_program(*f[5]));
  }
  {
    KOVA_ASSIGN_OR_RETURN(const std::vector<JsonValue> rows, bounded_array(*f[6]));
    s.rows.reserve(rows.size());
    for (const JsonValue& item : rows) {
      KOVA_ASSIGN_OR_RETURN(TrainingRow row, read_row(item));
      s.rows.push_back(std::move(row));
    }
  }
  KOVA_ASSIGN_OR_RETURN(const std::string_view schema, f[7]->string());
  s.schema = std::string(schema);
  KOVA_ASSIGN_OR_RETURN(s.sealed, f[8]->boolean());
  if (f[9]) {
    KOVA_ASSIGN_OR_RETURN(s.spec, read_spec(*f[9]));
  }
  KOVA_ASSIGN_OR_RETURN(s.spec_id, f[10]->content_id());
  return s;
}

}  // namespace snapshot_detail

using namespace snapshot_detail;

// Refuses oversized input first, then tries the exact-layout reader, and only when that gives
// nothing parses, reads, checks and writes back for comparison; either way the same check_snapshot
// verdict applies.
TrainingResult<TrainingSnapshot> decode_snapshot_catalog(std::string_view bytes) {
  // No canonical training document is longer than 16 MiB.
  if (bytes.size() > kMaxCanonicalJsonBytes) return training_fail(TrainingErrorKind::CatalogNotCanonical);
  // A catalog in the exact canonical layout is read from its bytes, and
  // writing it back would give those bytes again: only the check remains.
  if (std::optional<TrainingSnapshot> canonical = read_canonical_snapshot(bytes)) {
    // The layout proves only the form of the bytes, so the record still passes the same snapshot
    // check as on the general path.
    KOVA_TRY(check_snapshot(*canonical));
    return std::move(*canonical);
  }
  // A parse failure is returned as the parser's own error.
  KOVA_ASSIGN_OR_RETURN(const JsonDocument document, JsonDocument::parse(bytes));
  KOVA_ASSIGN_OR_RETURN(TrainingSnapshot s, read_snapshot(document.root()));
  // The check runs before writing, as write_snapshot expects a checked snapshot.
  KOVA_TRY(check_snapshot(s));
  std::string canonical;
  // The accepted output equals the input byte for byte, so its size is the expected capacity.
  canonical.reserve(bytes.size());
  CanonicalWriter w(canonical);
  write_snapshot(w, s);
  KOVA_TRY(w.finish());
  // Any byte that differs, such as added white space or an empty list written out, makes the
  // catalog not canonical even though it was read and checked.
  if (canonical != bytes) return training_fail(TrainingErrorKind::CatalogNotCanonical);
  return s;
}

}  // namespace kova::training
