/*
 * The out-of-line parts of CanonicalWriter: escaped text, the value kinds without an inline fast
 * path, and the failure bookkeeping that finish reports. Every value method calls before_value
 * first, so depth, key placement and the separating comma are checked and written before the
 * value's own bytes.
 */
#include "training/canonical_writer.h"

#include <cstring>

#include "core/canonical_json.h"
#include "core/hex.h"

namespace kova::training {

namespace {

TrainingError writer_error(std::string message) { return TrainingError::serialization(std::move(message)); }

}  // namespace

void append_canonical_string(std::string& out, std::string_view text) { json::append_string(out, text); }

void append_content_id(std::string& out, const ContentId& id) {
  const std::size_t at = out.size();
  // The quoted id is two quotes around two hex digits per byte; for the 64-digit id the header
  // names, that is 66 bytes, written in place after one resize.
  constexpr std::size_t kQuoted = 2 * ContentId::kSize + 2;
  out.resize_and_overwrite(at + kQuoted, [&](char* data, std::size_t) {
    data[at] = '"';
    write_lower_hex(id.bytes, data + at + 1);
    data[at + kQuoted - 1] = '"';
    return at + kQuoted;
  });
}

CanonicalWriter::CanonicalWriter(std::string& out) : out_(out) {}

CanonicalWriter& CanonicalWriter::fail(TrainingError error) {
  // Only the first violation is kept, so finish reports the earliest error even when later calls
  // also fail.
  if (!error_) error_ = std::move(error);
  return *this;
}

void CanonicalWriter::root_value() {
  // The first root value passes and any later one records an error; finish separately requires the
  // count to be exactly one.
  if (values_at_root_++ != 0) fail(writer_error("more than one root value written"));
}

void CanonicalWriter::too_deep() { fail(TrainingError::program_mismatch()); }

void CanonicalWriter::misplaced(const char* what) { fail(writer_error(what)); }

void CanonicalWriter::escaped_key(std::string_view key, bool comma) {
  if (comma) out_.push_back(',');
  append_canonical_string(out_, key);
  out_.push_back(':');
}

void CanonicalWriter::escaped_string(std::string_view text) { append_canonical_string(out_, text); }

CanonicalWriter& CanonicalWriter::null() {
  before_value();
  out_.append("null");
  return *this;
}

CanonicalWriter& CanonicalWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}


CanonicalWriter& CanonicalWriter::i64(std::int64_t value) {
  before_value();
  json::StringSink sink(out_);
  json::write_i64(sink, value);
  return *this;
}


CanonicalWriter& CanonicalWriter::content_id(const ContentId& id) {
  before_value();
  append_content_id(out_, id);
  return *this;
}

CanonicalWriter& CanonicalWriter::raw(std::string_view canonical, std::size_t inner_depth) {
  before_value();
  // The raw value sits at depth stack_.size(), so its deepest level is that plus inner_depth. The
  // bytes are appended even when this fails, and finish then reports the error.
  if (stack_.size() + inner_depth > kMaxJsonDepth) fail(TrainingError::program_mismatch());
  out_.append(canonical);
  return *this;
}

TrainingResult<void> CanonicalWriter::finish() const {
  if (error_) return training_fail(*error_);
  if (!stack_.empty() || values_at_root_ != 1) return training_fail(writer_error("incomplete JSON value"));
  return {};
}

}  // namespace kova::training
