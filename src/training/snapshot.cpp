#include "training/snapshot.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/hash.h"
#include "core/limits.h"
#include "training/json_scan.h"
#include "training/replay.h"

namespace kova::training {
namespace {

// Most dataset roots, rows or label associations one snapshot may list: the
// BCS2 index bound of the bundle that stores it. Lists are checked against
// it before they are sorted, walked or read.
constexpr std::size_t kMaxSnapshotEntries = kMaxListEntries;

// The fewest canonical bytes a row can take, separator included:
// {"byte_order":"big","element":"i16","group":"..","label":"..",
// "logical_bytes":2,"logical_id":"..","payload":"..","shape":[1],"split":".."}
// is 448 bytes, and rows are separated by one comma. Used to refuse a record
// whose canonical form cannot fit in 16 MiB before writing it.
constexpr std::size_t kMinRowBytes = 449;

constexpr std::array<std::string_view, kElementTypeCount> kElementDisplayNames = {
    "I8", "I16", "I24", "I32", "I64", "U8", "U16", "U32", "U64", "F16", "F32", "F64", "Bool", "Utf8", "Bytes"};

TrainingError invalid() { return TrainingError(TrainingErrorKind::InvalidSealedSnapshot); }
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

bool association_less(const TrainingLabelPayloadAssociation& a, const TrainingLabelPayloadAssociation& b) {
  if (a.logical_id != b.logical_id) return a.logical_id < b.logical_id;
  return a.concept_name < b.concept_name;
}

bool same_association_key(const TrainingLabelPayloadAssociation& a, const TrainingLabelPayloadAssociation& b) {
  return a.logical_id == b.logical_id && a.concept_name == b.concept_name;
}

// A row with an encoding names a non-empty stored form with capability bits
// and a stored payload other than its logical payload.
TrainingResult<void> check_encoding(const TrainingRow& row) {
  if (!row.encoding) return {};
  const TrainingRowEncoding& e = *row.encoding;
  if (e.capabilities == 0 || e.stored_bytes == 0 || e.stored_payload == row.payload)
    return training_fail(extent_error(row.logical_id));
  return {};
}

TrainingResult<void> check_rows(const std::vector<TrainingRow>& rows) {
  for (const TrainingRow& row : rows) {
    KOVA_TRY(check_row_extent(row.element, row.byte_order, row.shape, row.logical_bytes, row.logical_id));
    KOVA_TRY(check_encoding(row));
  }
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

template <class T, class Less>
bool strictly_increasing(const std::vector<T>& items, Less less) {
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!less(items[i - 1], items[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Writing

void write_shape(CanonicalWriter& w, const std::vector<std::uint64_t>& shape) {
  w.begin_array();
  for (const std::uint64_t dim : shape) w.u64(dim);
  w.end_array();
}

// A row's canonical text, appended to `out` directly rather than member by
// member through the writer: a snapshot may hold a million rows, and every
// key, name and number of a row is plain (nothing to escape) and its keys
// come in one fixed, sorted order.
void append_row(std::string& out, const TrainingRow& row) {
  using namespace std::string_view_literals;
  const auto u64 = [&out](std::uint64_t value) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
  };
  out.append("{\"byte_order\":\""sv).append(byte_order_name(row.byte_order));
  out.append("\",\"element\":\""sv).append(element_name(row.element)).push_back('"');
  if (row.encoding) {
    const TrainingRowEncoding& e = *row.encoding;
    out.append(",\"encoding\":{\"capabilities\":"sv);
    u64(e.capabilities);
    out.append(",\"stored_bytes\":"sv);
    u64(e.stored_bytes);
    out.append(",\"stored_element\":\""sv).append(element_name(e.stored_element));
    out.append("\",\"stored_payload\":"sv);
    append_content_id(out, e.stored_payload);
    out.append("}"sv);
  }
  out.append(",\"group\":"sv);
  append_content_id(out, row.group);
  out.append(",\"label\":"sv);
  append_content_id(out, row.label);
  out.append(",\"logical_bytes\":"sv);
  u64(row.logical_bytes);
  out.append(",\"logical_id\":"sv);
  append_content_id(out, row.logical_id);
  out.append(",\"payload\":"sv);
  append_content_id(out, row.payload);
  out.append(",\"shape\":["sv);
  for (std::size_t i = 0; i < row.shape.size(); ++i) {
    if (i != 0) out.push_back(',');
    u64(row.shape[i]);
  }
  out.append("],\"split\":"sv);
  append_content_id(out, row.split);
  out.push_back('}');
}

void write_association(CanonicalWriter& w, const TrainingLabelPayloadAssociation& a) {
  w.begin_object();
  w.key("concept").string(a.concept_name);
  w.key("logical_id").content_id(a.logical_id);
  w.key("payload");
  if (a.payload) {
    const TrainingAssociatedPayload& p = *a.payload;
    w.begin_object();
    w.key("byte_order").string(byte_order_name(p.byte_order));
    w.key("element").string(element_name(p.element));
    w.key("logical_bytes").u64(p.logical_bytes);
    w.key("payload").content_id(p.payload);
    w.key("shape");
    write_shape(w, p.shape);
    w.end_object();
  } else {
    w.null();
  }
  w.key("presence").string(label_presence_name(a.presence));
  w.end_object();
}

// Counts and discards the text a writer has appended to `out` so far, so
// that a record is measured with the writer that writes it without holding
// its whole text. The writer only appends to its string and keeps no view
// of it (its keys are literals or members of the record), so the string may
// be emptied between two values.
class TextDrain {
 public:
  explicit TextDrain(std::string& out) : out_(out) {}
  // Counts the text once it has grown past a small buffer.
  void maybe_flush() {
    if (out_.size() >= kBuffer) flush();
  }
  void flush() {
    written_ += out_.size();
    out_.clear();
  }
  std::uint64_t written() const { return written_ + out_.size(); }

 private:
  static constexpr std::size_t kBuffer = 1 << 16;
  std::string& out_;
  std::uint64_t written_ = 0;
};

// Writes a checked snapshot. With a drain, the text is counted and
// discarded as it is written, list entry by list entry.
void write_snapshot(CanonicalWriter& w, const TrainingSnapshot& s, TextDrain* drain = nullptr) {
  const auto entry_written = [drain] {
    if (drain != nullptr) drain->maybe_flush();
  };
  w.begin_object();
  w.key("dataset_roots").begin_array();
  for (const ContentId& root : s.dataset_roots) {
    w.content_id(root);
    entry_written();
  }
  w.end_array();
  if (s.decision_log) {
    w.key("decision_log");
    write_decision_log(w, *s.decision_log);
    entry_written();
  }
  w.key("decision_log_id").content_id(s.decision_log_id);
  if (!s.label_payloads.empty()) {
    w.key("label_payloads").begin_array();
    for (const auto& a : s.label_payloads) {
      write_association(w, a);
      entry_written();
    }
    w.end_array();
  }
  w.key("profile").string(profile_name(s.profile));
  if (s.program) {
    w.key("program");
    write_program(w, *s.program);
    entry_written();
  }
  w.key("rows").begin_array();
  std::string text;  // one row at a time
  for (const TrainingRow& row : s.rows) {
    text.clear();
    append_row(text, row);
    // The row object and its encoding or shape: two levels.
    w.raw(text, 2);
    entry_written();
  }
  w.end_array();
  w.key("schema").string(s.schema);
  w.key("sealed").boolean(s.sealed);
  if (s.spec) {
    w.key("spec");
    write_spec(w, *s.spec);
  }
  w.key("spec_id").content_id(s.spec_id);
  w.end_object();
}

// ---------------------------------------------------------------------------
// Reading

TrainingResult<std::vector<JsonValue>> bounded_array(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const std::size_t size, value.array_size());
  if (size > kMaxSnapshotEntries) return training_fail(invalid());
  return value.array();
}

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

constexpr std::string_view kRowKeys[] = {"byte_order",    "element",    "encoding", "group", "label",
                                         "logical_bytes", "logical_id", "payload",  "shape", "split"};
constexpr std::string_view kRowOptionalKeys[] = {"encoding"};

TrainingResult<TrainingRow> read_row(const JsonValue& value) {
  KOVA_ASSIGN_OR_RETURN(const auto f, read_fields_with_optional(value, kRowKeys, kRowOptionalKeys, "TrainingRow"));
  TrainingRow row;
  KOVA_ASSIGN_OR_RETURN(row.byte_order, f[0]->byte_order());
  KOVA_ASSIGN_OR_RETURN(row.element, f[1]->element());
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
  KOVA_ASSIGN_OR_RETURN(const std::size_t presence, f[3].name_index(kPresenceNames, kInvalidPresenceWhat));
  a.presence = static_cast<LabelPresence>(presence);
  return a;
}

constexpr std::string_view kSnapshotKeys[] = {"dataset_roots", "decision_log", "decision_log_id", "label_payloads",
                                              "profile",       "program",      "rows",            "schema",
                                              "sealed",        "spec",         "spec_id"};
constexpr std::string_view kSnapshotOptionalKeys[] = {"decision_log", "label_payloads", "program", "spec"};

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

// ---------------------------------------------------------------------------
// Reading a catalog that is already canonical
//
// A sealed catalog is the snapshot's own canonical JSON, so its layout is
// known byte for byte: members in key order, rows and associations with
// fixed keys, no white space. The readers below take the record straight
// from those bytes and succeed only when every byte is where the canonical
// writer puts it. What they accept therefore reads, through the general
// reader, as the same record, and writes back as exactly the same bytes;
// anything else returns false and is decoded by the general path, which
// decides and words every refusal.

// A plain string naming a value of a name table (element types, byte orders).
template <typename T, typename Lookup>
bool read_canonical_name(CanonicalCursor& in, T& out, Lookup lookup) {
  std::string_view name;
  if (!in.plain_string(name)) return false;
  const std::optional<T> value = lookup(name);
  if (!value) return false;
  out = *value;
  return true;
}

bool read_canonical_element(CanonicalCursor& in, ElementType& out) {
  return read_canonical_name(in, out, element_from_name);
}

bool read_canonical_byte_order(CanonicalCursor& in, ByteOrder& out) {
  return read_canonical_name(in, out, byte_order_from_name);
}

bool read_canonical_shape(CanonicalCursor& in, std::vector<std::uint64_t>& shape) {
  if (!in.byte('[')) return false;
  if (in.byte(']')) return true;
  for (;;) {
    std::uint64_t dim;
    if (!in.u64(dim)) return false;
    shape.push_back(dim);
    if (in.byte(']')) return true;
    if (!in.byte(',')) return false;
  }
}

bool read_canonical_row(CanonicalCursor& in, TrainingRow& row) {
  if (!in.literal("{\"byte_order\":") || !read_canonical_byte_order(in, row.byte_order) ||
      !in.literal(",\"element\":") || !read_canonical_element(in, row.element)) {
    return false;
  }
  if (in.literal(",\"encoding\":{\"capabilities\":")) {
    TrainingRowEncoding e;
    if (!in.u64(e.capabilities) || !in.literal(",\"stored_bytes\":") || !in.u64(e.stored_bytes) ||
        !in.literal(",\"stored_element\":") || !read_canonical_element(in, e.stored_element) ||
        !in.literal(",\"stored_payload\":") || !in.content_key(e.stored_payload) || !in.byte('}')) {
      return false;
    }
    row.encoding = e;
  }
  return in.literal(",\"group\":") && in.content_key(row.group) && in.literal(",\"label\":") &&
         in.content_key(row.label) && in.literal(",\"logical_bytes\":") && in.u64(row.logical_bytes) &&
         in.literal(",\"logical_id\":") && in.content_key(row.logical_id) && in.literal(",\"payload\":") &&
         in.content_key(row.payload) && in.literal(",\"shape\":") && read_canonical_shape(in, row.shape) &&
         in.literal(",\"split\":") && in.content_key(row.split) && in.byte('}');
}

bool read_canonical_association(CanonicalCursor& in, TrainingLabelPayloadAssociation& a) {
  std::string_view concept_name;
  if (!in.literal("{\"concept\":") || !in.plain_string(concept_name) || !in.literal(",\"logical_id\":") ||
      !in.content_key(a.logical_id) || !in.literal(",\"payload\":")) {
    return false;
  }
  a.concept_name = std::string(concept_name);
  if (!in.literal("null")) {
    TrainingAssociatedPayload p;
    if (!in.literal("{\"byte_order\":") || !read_canonical_byte_order(in, p.byte_order) ||
        !in.literal(",\"element\":") || !read_canonical_element(in, p.element) ||
        !in.literal(",\"logical_bytes\":") || !in.u64(p.logical_bytes) || !in.literal(",\"payload\":") ||
        !in.content_key(p.payload) || !in.literal(",\"shape\":") || !read_canonical_shape(in, p.shape) ||
        !in.byte('}')) {
      return false;
    }
    a.payload = std::move(p);
  }
  std::string_view presence_name;
  if (!in.literal(",\"presence\":") || !in.plain_string(presence_name)) return false;
  const std::optional<LabelPresence> presence = parse_label_presence(presence_name);
  if (!presence) return false;
  a.presence = *presence;
  return in.byte('}');
}

// A record the snapshot embeds (spec, program, decision log): its bytes are
// parsed and read on their own, and accepted only when its writer, at the
// same depth below the catalog root as in the catalog, writes exactly those
// bytes back.
template <class T, class Read, class Write>
bool read_canonical_embedded(CanonicalCursor& in, std::string_view key, Read read, Write write,
                             std::optional<T>& out) {
  std::string_view text;
  if (!in.value_extent(text)) return false;
  auto document = JsonDocument::parse(text);
  if (!document) return false;
  auto value = read(document->root());
  if (!value) return false;
  std::string written;
  written.reserve(text.size() + key.size() + 5);
  CanonicalWriter w(written);
  w.begin_object();
  w.key(key);
  write(w, *value);
  w.end_object();
  if (!w.finish()) return false;
  // `written` is {"<key>":<record>}.
  const std::size_t prefix = key.size() + 4;
  if (written.size() != prefix + text.size() + 1 || std::string_view(written).substr(prefix, text.size()) != text)
    return false;
  out = std::move(*value);
  return true;
}

template <class T, class Read>
bool read_canonical_list(CanonicalCursor& in, std::vector<T>& items, Read read) {
  if (in.byte(']')) return true;
  for (;;) {
    if (items.size() == kMaxSnapshotEntries) return false;
    T& item = items.emplace_back();
    if (!read(in, item)) return false;
    if (in.byte(']')) return true;
    if (!in.byte(',')) return false;
  }
}

// The snapshot, when `bytes` is in the exact canonical layout; nothing
// otherwise (the general reader then decides).
std::optional<TrainingSnapshot> read_canonical_snapshot(std::string_view bytes) {
  CanonicalCursor in(bytes);
  TrainingSnapshot s;
  if (!in.literal("{\"dataset_roots\":[") ||
      !read_canonical_list(in, s.dataset_roots, [](CanonicalCursor& c, ContentId& id) { return c.content_key(id); })) {
    return std::nullopt;
  }
  if (in.literal(",\"decision_log\":") &&
      !read_canonical_embedded(in, "decision_log", read_decision_log, write_decision_log, s.decision_log)) {
    return std::nullopt;
  }
  if (!in.literal(",\"decision_log_id\":") || !in.content_key(s.decision_log_id)) return std::nullopt;
  // An empty list is omitted from the canonical form, never written as [].
  if (in.literal(",\"label_payloads\":[") &&
      (in.next_is(']') || !read_canonical_list(in, s.label_payloads, read_canonical_association))) {
    return std::nullopt;
  }
  std::string_view profile;
  if (!in.literal(",\"profile\":") || !in.plain_string(profile)) return std::nullopt;
  const auto named = std::find(kProfileNames.begin(), kProfileNames.end(), profile);
  if (named == kProfileNames.end()) return std::nullopt;
  s.profile = static_cast<TrainingProfile>(named - kProfileNames.begin());
  if (in.literal(",\"program\":") && !read_canonical_embedded(in, "program", read_program, write_program, s.program))
    return std::nullopt;
  if (!in.literal(",\"rows\":[")) return std::nullopt;
  s.rows.reserve(std::min(in.remaining() / kMinRowBytes + 1, kMaxSnapshotEntries));
  if (!read_canonical_list(in, s.rows, read_canonical_row)) return std::nullopt;
  std::string_view schema;
  if (!in.literal(",\"schema\":") || !in.plain_string(schema) || !in.literal(",\"sealed\":") || !in.boolean(s.sealed))
    return std::nullopt;
  s.schema = std::string(schema);
  if (in.literal(",\"spec\":") && !read_canonical_embedded(in, "spec", read_spec, write_spec, s.spec))
    return std::nullopt;
  if (!in.literal(",\"spec_id\":") || !in.content_key(s.spec_id) || !in.byte('}') || !in.at_end()) return std::nullopt;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

std::string_view element_display_name(ElementType element) {
  return kElementDisplayNames[static_cast<std::size_t>(element)];
}

std::string_view label_presence_name(LabelPresence presence) {
  return kPresenceNames[static_cast<std::size_t>(presence)];
}

std::optional<LabelPresence> parse_label_presence(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPresenceNames); ++i)
    if (kPresenceNames[i] == name) return static_cast<LabelPresence>(i);
  return std::nullopt;
}

bool is_valid_label_concept(std::string_view c) {
  if (c.size() < kMinConceptBytes || c.size() > kMaxConceptBytes) return false;
  bool dot = false;
  for (const char ch : c) {
    if (ch == '.') {
      dot = true;
    } else if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_')) {
      return false;
    }
  }
  const char first = c.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  return c.back() != '.' && dot;
}

std::optional<unsigned> snapshot_version(std::string_view schema) {
  for (unsigned i = 0; i < std::size(kSnapshotSchemas); ++i)
    if (kSnapshotSchemas[i] == schema) return i + 1;
  return std::nullopt;
}

std::string_view snapshot_schema(unsigned version) { return kSnapshotSchemas[version - 1]; }

// ---------------------------------------------------------------------------
// Checks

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

namespace {

// Which parts of the snapshot check to run. Building for sealing has checked
// every row, association and payload use on the very lists it stores (with
// messages that name duplicates), and the check on the built record could
// only repeat those verdicts.
enum class ListChecks : bool { Run, AlreadyPassed };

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

}  // namespace

TrainingResult<void> check_snapshot(const TrainingSnapshot& s) { return check_snapshot_parts(s, ListChecks::Run); }

// ---------------------------------------------------------------------------
// Building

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

// A record whose rows alone cannot fit in `bound` canonical bytes.
bool rows_cannot_fit(const TrainingSnapshot& s, std::size_t bound) { return s.rows.size() > (bound + 1) / kMinRowBytes; }

// The canonical JSON of a checked record.
TrainingResult<std::string> write_checked(const TrainingSnapshot& s) {
  std::string out;
  out.reserve(512 + s.rows.size() * 480 + s.label_payloads.size() * 320 + s.dataset_roots.size() * 67);
  CanonicalWriter w(out);
  write_snapshot(w, s);
  KOVA_TRY(w.finish());
  return out;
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

TrainingResult<std::uint64_t> sealing_canonical_json_size(const TrainingSnapshot& s) {
  std::string text;
  text.reserve(std::size_t{1} << 17);
  TextDrain drain(text);
  CanonicalWriter w(text);
  write_snapshot(w, s, &drain);
  // Encoding for sealing writes nothing for a record whose rows alone
  // cannot fit, and sealing refuses it by its size: no failure of the
  // writer is reported for it.
  if (!rows_cannot_fit(s, kMaxCanonicalJsonBytes)) KOVA_TRY(w.finish());
  return drain.written();
}

// ---------------------------------------------------------------------------
// Canonical JSON, identity, decoding

TrainingResult<EncodedSnapshot> encode_snapshot(const TrainingSnapshot& s) {
  KOVA_TRY(check_snapshot(s));
  // A record whose rows alone cannot fit is refused before it is written.
  if (rows_cannot_fit(s, kMaxCanonicalJsonBytes)) return training_fail(TrainingError::program_mismatch());
  EncodedSnapshot out;
  KOVA_ASSIGN_OR_RETURN(out.canonical_json, write_checked(s));
  KOVA_ASSIGN_OR_RETURN(out.snapshot_id, bounded_content_id(s.schema, out.canonical_json));
  return out;
}

TrainingResult<std::string> snapshot_canonical_json(const TrainingSnapshot& s) {
  KOVA_ASSIGN_OR_RETURN(EncodedSnapshot encoded, encode_snapshot(s));
  return std::move(encoded.canonical_json);
}

TrainingResult<ContentId> snapshot_content_id(const TrainingSnapshot& s) {
  KOVA_ASSIGN_OR_RETURN(const EncodedSnapshot encoded, encode_snapshot(s));
  return encoded.snapshot_id;
}

TrainingResult<TrainingSnapshot> decode_snapshot_catalog(std::string_view bytes) {
  // No canonical training document is longer than 16 MiB.
  if (bytes.size() > kMaxCanonicalJsonBytes) return training_fail(TrainingErrorKind::CatalogNotCanonical);
  // A catalog in the exact canonical layout is read from its bytes, and
  // writing it back would give those bytes again: only the check remains.
  if (std::optional<TrainingSnapshot> canonical = read_canonical_snapshot(bytes)) {
    KOVA_TRY(check_snapshot(*canonical));
    return std::move(*canonical);
  }
  KOVA_ASSIGN_OR_RETURN(const JsonDocument document, JsonDocument::parse(bytes));
  KOVA_ASSIGN_OR_RETURN(TrainingSnapshot s, read_snapshot(document.root()));
  KOVA_TRY(check_snapshot(s));
  std::string canonical;
  canonical.reserve(bytes.size());
  CanonicalWriter w(canonical);
  write_snapshot(w, s);
  KOVA_TRY(w.finish());
  if (canonical != bytes) return training_fail(TrainingErrorKind::CatalogNotCanonical);
  return s;
}

}  // namespace kova::training
