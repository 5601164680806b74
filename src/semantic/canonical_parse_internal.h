// Building blocks of the semantic-v1 reader, shared by its steps: JSON paths
// that are rendered only when a refusal needs them, member lookup with the
// repeated-member rule, and the readers of the record collections.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "semantic/canonical_parse.h"
#include "semantic/dataset.h"
#include "semantic/limits.h"

namespace kova::canonical_parse {

namespace dom = simdjson::dom;

// A JSON path kept on the stack while the reader descends: each level points
// at its parent, so descending costs nothing and the text is built only for
// a refusal. A path must not outlive its parent.
class JsonPath {
 public:
  static JsonPath root() { return JsonPath(); }
  JsonPath member(std::string_view name) const { return JsonPath(this, name, 0, false); }
  JsonPath index(std::size_t position) const { return JsonPath(this, {}, position, true); }

  // "$", "$.semantic_version", "$.channel_bases[0].construction".
  std::string text() const;
  // The same path without its leading "$." ("channel_bases[2].channels"), the
  // style of validation failure paths.
  std::string failure_path() const;

 private:
  JsonPath() = default;
  JsonPath(const JsonPath* parent, std::string_view name, std::size_t position, bool is_index)
      : parent_(parent), name_(name), index_(position), is_index_(is_index) {}
  void append_segments(std::string& out) const;

  const JsonPath* parent_ = nullptr;
  std::string_view name_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

template <class T>
using Read = std::expected<T, CanonicalParseError>;

// A refusal of the document at `path`, shown with its path.
std::unexpected<CanonicalParseError> refuse(const JsonPath& path, std::string_view message);

// The value of member `name`; when the name occurs more than once the last
// occurrence counts. Nothing when the member is absent.
std::optional<dom::element> find_member(const dom::object& object, std::string_view name);
// As find_member, refusing an absent member with "missing member <name>" at
// the object's path.
Read<dom::element> require_member(const dom::object& object, const JsonPath& path, std::string_view name);
Read<dom::object> expect_object(const dom::element& value, const JsonPath& path);
Read<dom::array> expect_array(const dom::element& value, const JsonPath& path);

// Reads every record member of the document object, in the fixed order of
// the format, into a dataset that is not validated yet. `text_bytes`, the
// size of the JSON text, bounds how many records a collection may reserve
// room for ahead of reading them.
Read<Dataset> read_dataset_records(const dom::object& root, const JsonPath& root_path, std::size_t text_bytes);

}  // namespace kova::canonical_parse
