// The snapshot's canonical JSON: the writer, its measure for sealing, and
// the encoding with its identity.
#include <charconv>
#include <utility>

#include "core/hash.h"
#include "training/snapshot_internal.h"

namespace kova::training {
namespace snapshot_detail {
namespace {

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

}  // namespace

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

void write_snapshot(CanonicalWriter& w, const TrainingSnapshot& s, TextDrain* drain) {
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

TrainingResult<std::string> write_checked(const TrainingSnapshot& s) {
  std::string out;
  out.reserve(512 + s.rows.size() * 480 + s.label_payloads.size() * 320 + s.dataset_roots.size() * 67);
  CanonicalWriter w(out);
  write_snapshot(w, s);
  KOVA_TRY(w.finish());
  return out;
}

}  // namespace snapshot_detail

using namespace snapshot_detail;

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

}  // namespace kova::training
