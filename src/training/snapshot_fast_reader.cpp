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
#include <algorithm>
#include <utility>

#include "training/json_scan.h"
#include "training/snapshot_internal.h"

namespace kova::training::snapshot_detail {
namespace {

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


}  // namespace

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

}  // namespace kova::training::snapshot_detail
