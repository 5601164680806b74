#include "training/canonical_writer.h"

#include "core/canonical_json.h"

namespace kova::training {

namespace {

TrainingError writer_error(std::string message) { return TrainingError::serialization(std::move(message)); }

}  // namespace

void append_canonical_string(std::string& out, std::string_view text) { json::append_string(out, text); }

void append_content_id(std::string& out, const ContentId& id) {
  json::StringSink sink(out);
  json::write_hex_string(sink, id.bytes);
}

CanonicalWriter::CanonicalWriter(std::string& out) : out_(out) { stack_.reserve(8); }

CanonicalWriter& CanonicalWriter::fail(TrainingError error) {
  if (!error_) error_ = std::move(error);
  return *this;
}

void CanonicalWriter::before_value() {
  if (stack_.empty()) {
    if (values_at_root_++ != 0) fail(writer_error("more than one root value written"));
    return;
  }
  // The value sits at depth stack_.size().
  if (stack_.size() > kMaxJsonDepth) fail(TrainingError::program_mismatch());
  Level& top = stack_.back();
  if (top.object) {
    if (!top.expect_value) fail(writer_error("object member written without a key"));
    top.expect_value = false;
  } else {
    if (top.has_member) out_.push_back(',');
    top.has_member = true;
  }
}

CanonicalWriter& CanonicalWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Level{true, false, false, {}});
  return *this;
}

CanonicalWriter& CanonicalWriter::end_object() {
  if (stack_.empty() || !stack_.back().object || stack_.back().expect_value) {
    fail(writer_error("unbalanced object"));
    return *this;
  }
  stack_.pop_back();
  out_.push_back('}');
  return *this;
}

CanonicalWriter& CanonicalWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Level{false, false, false, {}});
  return *this;
}

CanonicalWriter& CanonicalWriter::end_array() {
  if (stack_.empty() || stack_.back().object) {
    fail(writer_error("unbalanced array"));
    return *this;
  }
  stack_.pop_back();
  out_.push_back(']');
  return *this;
}

CanonicalWriter& CanonicalWriter::key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || stack_.back().expect_value) {
    fail(writer_error("object key written outside an object"));
    return *this;
  }
  Level& top = stack_.back();
  if (top.has_member) {
    if (!(top.last_key < key)) fail(writer_error("object keys are not in strictly increasing byte order"));
    out_.push_back(',');
  }
  top.has_member = true;
  top.expect_value = true;
  top.last_key = key;
  append_canonical_string(out_, key);
  out_.push_back(':');
  return *this;
}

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

CanonicalWriter& CanonicalWriter::u64(std::uint64_t value) {
  before_value();
  json::StringSink sink(out_);
  json::write_u64(sink, value);
  return *this;
}

CanonicalWriter& CanonicalWriter::i64(std::int64_t value) {
  before_value();
  json::StringSink sink(out_);
  json::write_i64(sink, value);
  return *this;
}

CanonicalWriter& CanonicalWriter::string(std::string_view value) {
  before_value();
  append_canonical_string(out_, value);
  return *this;
}

CanonicalWriter& CanonicalWriter::content_id(const ContentId& id) {
  before_value();
  append_content_id(out_, id);
  return *this;
}

CanonicalWriter& CanonicalWriter::raw(std::string_view canonical, std::size_t inner_depth) {
  before_value();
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
