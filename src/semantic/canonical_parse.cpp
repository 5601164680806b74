// The semantic-v1 reader: JSON reading, root and version, the channel-basis
// bounds, the records, validation and the canonical equality check, in that
// order, stopping at the first refusal.
#include "semantic/canonical_parse.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "semantic/canonical_writer.h"
#include "semantic/canonical_parse_internal.h"
#include "semantic/canonical_equality.h"
#include "semantic/validate.h"

namespace kova {

std::string CanonicalParseError::text() const {
  if (const auto* report = std::get_if<ValidationReport>(&value)) return report->text();
  const auto& document = std::get<Document>(value);
  if (!document.show_path) return document.message;
  return document.message + " at " + document.path;
}

namespace canonical_parse {

void JsonPath::append_segments(std::string& out) const {
  if (parent_ == nullptr) {
    out.push_back('$');
    return;
  }
  parent_->append_segments(out);
  if (is_index_) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, index_).ptr;
    out.push_back('[');
    out.append(digits, end);
    out.push_back(']');
  } else {
    out.push_back('.');
    out.append(name_);
  }
}

std::string JsonPath::text() const {
  std::string out;
  append_segments(out);
  return out;
}

std::string JsonPath::failure_path() const {
  std::string out = text();
  if (out.starts_with("$.")) return out.substr(2);
  if (out == "$") return std::string();
  return out;
}

std::unexpected<CanonicalParseError> refuse(const JsonPath& path, std::string_view message) {
  return std::unexpected(CanonicalParseError::document(std::string(message), path.text()));
}

std::optional<dom::element> find_member(const dom::object& object, std::string_view name) {
  // Member names of one object mostly differ in length or first byte; those
  // are compared before the bytes, which keeps this scan cheap.
  std::optional<dom::element> found;
  for (const dom::key_value_pair member : object) {
    const std::string_view key = member.key;
    if (key.size() == name.size() &&
        (key.empty() || (key[0] == name[0] && std::memcmp(key.data(), name.data(), key.size()) == 0))) {
      found = member.value;
    }
  }
  return found;
}

Read<dom::element> require_member(const dom::object& object, const JsonPath& path, std::string_view name) {
  std::optional<dom::element> found = find_member(object, name);
  if (!found) return refuse(path, "missing member " + std::string(name));
  return *found;
}

Read<dom::object> expect_object(const dom::element& value, const JsonPath& path) {
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return refuse(path, "expected object");
  return object;
}

Read<dom::array> expect_array(const dom::element& value, const JsonPath& path) {
  dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return refuse(path, "expected array");
  return array;
}

namespace {

constexpr std::string_view kNotCanonical = "document is not the exact semantic-v1 canonical debug form";

// The reader's own description of why a text is not JSON.
std::string_view describe_json_error(simdjson::error_code error) {
  switch (error) {
    case simdjson::EMPTY: return "the text holds no JSON value";
    case simdjson::TAPE_ERROR: return "improper structure (a missing or extra comma, colon, bracket or brace)";
    case simdjson::STRING_ERROR: return "invalid string (a bad escape or an unpaired surrogate)";
    case simdjson::UNCLOSED_STRING: return "a string is not closed";
    case simdjson::UNESCAPED_CHARS: return "a string holds an unescaped control character";
    case simdjson::UTF8_ERROR: return "the text is not valid UTF-8";
    case simdjson::NUMBER_ERROR: return "invalid number or a number outside the 64-bit range";
    case simdjson::T_ATOM_ERROR: return "invalid literal where true was expected";
    case simdjson::F_ATOM_ERROR: return "invalid literal where false was expected";
    case simdjson::N_ATOM_ERROR: return "invalid literal where null was expected";
    case simdjson::CAPACITY: return "the text exceeds the reader's capacity of 4 GiB";
    default: return "the reader refused the text";
  }
}

std::unexpected<CanonicalParseError> invalid_json(simdjson::error_code error) {
  return std::unexpected(CanonicalParseError::document(
      "invalid JSON: " + std::string(describe_json_error(error)), "$", /*show_path=*/false));
}

std::unexpected<CanonicalParseError> structural_limit(const JsonPath& path) {
  ValidationReport report;
  report.add(FailureCode::StructuralLimit, path.failure_path());
  return std::unexpected(CanonicalParseError::validation(std::move(report)));
}

// The reader copies its input into a padded buffer; an empty span may have
// no address at all, so it is given one.
const std::uint8_t* reader_input(std::span<const std::uint8_t> document) {
  static constexpr std::uint8_t kNothing[1] = {0};
  return document.empty() ? kNothing : document.data();
}

// Adds `count` items of `weight` bytes to the running total; false when the
// total overflows 64 bits or exceeds the bound.
bool add_weight(std::uint64_t& total, std::uint64_t count, std::uint64_t weight, std::uint64_t bound) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, weight, &bytes)) return false;
  if (__builtin_add_overflow(total, bytes, &total)) return false;
  return total <= bound;
}

// Refuses oversized channel-basis constructions before any record is built:
// channel, row and term counts against `max_basis_channels`, and a running
// estimate of 24 bytes per row and 48 bytes per term against
// `max_metadata_bytes`.
std::optional<CanonicalParseError> check_channel_basis_bounds(const dom::object& root, const JsonPath& root_path,
                                                              const StructuralLimits& limits) {
  const JsonPath bases_path = root_path.member("channel_bases");
  auto bases_value = require_member(root, root_path, "channel_bases");
  if (!bases_value) return std::move(bases_value).error();
  auto bases = expect_array(*bases_value, bases_path);
  if (!bases) return std::move(bases).error();

  constexpr std::uint64_t kRowBytes = 24;
  constexpr std::uint64_t kTermBytes = 48;
  std::uint64_t total = 0;
  std::size_t i = 0;
  for (const dom::element basis_value : *bases) {
    const JsonPath basis_path = bases_path.index(i++);
    auto basis = expect_object(basis_value, basis_path);
    if (!basis) return std::move(basis).error();

    const JsonPath channels_path = basis_path.member("channels");
    auto channels_value = require_member(*basis, basis_path, "channels");
    if (!channels_value) return std::move(channels_value).error();
    auto channels = expect_array(*channels_value, channels_path);
    if (!channels) return std::move(channels).error();
    if (channels->size() > limits.max_basis_channels) return structural_limit(channels_path).error();

    const std::optional<dom::element> construction_value = find_member(*basis, "construction");
    if (!construction_value || construction_value->is_null()) continue;
    const JsonPath construction_path = basis_path.member("construction");
    auto rows = expect_array(*construction_value, construction_path);
    if (!rows) return std::move(rows).error();
    const std::size_t row_count = rows->size();
    if (row_count > limits.max_basis_channels) return structural_limit(construction_path).error();
    if (!add_weight(total, row_count, kRowBytes, limits.max_metadata_bytes)) {
      return structural_limit(construction_path).error();
    }
    std::size_t r = 0;
    for (const dom::element row_value : *rows) {
      const JsonPath row_path = construction_path.index(r++);
      auto row = expect_array(row_value, row_path);
      if (!row) return std::move(row).error();
      const std::size_t term_count = row->size();
      if (term_count > limits.max_basis_channels) return structural_limit(row_path).error();
      if (!add_weight(total, term_count, kTermBytes, limits.max_metadata_bytes)) {
        return structural_limit(row_path).error();
      }
    }
  }
  return std::nullopt;
}

// Reads the whole text into a DOM document. The reader's working buffers (a
// padded copy of the text and its structural index) belong to a parser that
// lives only for this call, so only the document's tape and strings stay
// resident while records are built. A text that is `padded` (readable for
// SIMDJSON_PADDING bytes past its end) is read in place, without the copy.
// Running out of memory says nothing about the text: it throws
// std::bad_alloc like any other allocation, never a refusal of the document.
//
// The reader's nesting limit is the format's: values nest at most
// kMaxCompareDepth levels (the root at level 1), which no
// canonical document comes near. Deeper text is refused while it is read,
// before any member is looked at, so nesting past the bound meets one
// refusal however deep it goes.
simdjson::error_code read_json(std::span<const std::uint8_t> text, dom::document& document, bool padded = false) {
  dom::parser parser;
  auto error = parser.allocate(text.size(), kMaxCompareDepth);
  if (!error) error = parser.parse_into_document(document, reader_input(text), text.size(), !padded).error();
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  return error;
}

// The refusal of a text the reader did not read. Nesting past the bound may
// well be JSON, but it is never the canonical form of a dataset, so it is
// refused as such rather than as invalid JSON.
std::unexpected<CanonicalParseError> unread(simdjson::error_code error) {
  if (error == simdjson::DEPTH_ERROR) return refuse(JsonPath::root(), kNotCanonical);
  return invalid_json(error);
}

// Steps up to the record collections: root, version, channel-basis bounds,
// records. The DOM lives only for this call.
Read<Dataset> read_document(std::span<const std::uint8_t> text, const StructuralLimits& limits) {
  dom::document document;
  if (const auto error = read_json(text, document)) return unread(error);

  const JsonPath root_path = JsonPath::root();
  KOVA_ASSIGN_OR_RETURN(const dom::object root, expect_object(document.root(), root_path));

  KOVA_ASSIGN_OR_RETURN(const dom::element version, require_member(root, root_path, "semantic_version"));
  std::string_view version_text;
  if (version.get_string().get(version_text) != simdjson::SUCCESS || version_text != "1") {
    return refuse(root_path.member("semantic_version"), "expected semantic version 1");
  }

  if (auto refusal = check_channel_basis_bounds(root, root_path, limits)) return std::unexpected(std::move(*refusal));

  return read_dataset_records(root, root_path, text.size());
}

// The reader reads "-0" as the integer 0, hiding a sign that no canonical
// number has. The copy of the text that is compared therefore makes the
// first digit after every minus sign outside strings nonzero ("-0" becomes
// "-1", "-0.5" becomes "-1.5"; the text stays JSON of the same length): a
// number written with a sign stays negative in the tree and is refused
// wherever it survives into the compared value, while an earlier value of a
// repeated member, which the last one overwrites, is never compared.
// The copy is padded for the reader, which then reads it in place.
std::string with_signs_kept(std::string_view json) {
  std::string copy;
  copy.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(json);
  for (std::size_t i = find_sign_outside_strings(copy, 0); i != std::string_view::npos;
       i = find_sign_outside_strings(copy, i + 1)) {
    if (i + 1 < copy.size() && copy[i + 1] == '0') copy[i + 1] = '1';
  }
  return copy;
}

// Whether the JSON value of `text` equals the canonical rendering. Equal
// bytes settle it at once; otherwise the document's value is written in the
// compact standard form and compared as it is written.
Read<bool> equals_canonical(std::span<const std::uint8_t> text, std::string_view canonical) {
  const std::string_view chars(reinterpret_cast<const char*>(text.data()), text.size());
  if (chars == canonical) return true;
  dom::document document;
  if (has_signed_number(chars)) {
    const std::string compared = with_signs_kept(chars);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(compared.data()), compared.size());
    if (const auto error = read_json(bytes, document, /*padded=*/true)) return unread(error);
  } else if (const auto error = read_json(text, document)) {
    return unread(error);
  }
  return document_equals_canonical(document.root(), canonical);
}

}  // namespace

}  // namespace canonical_parse

std::expected<Dataset, CanonicalParseError> parse_canonical_json(std::span<const std::uint8_t> document,
                                                                 const StructuralLimits& limits) {
  using namespace canonical_parse;
  KOVA_ASSIGN_OR_RETURN(Dataset dataset, read_document(document, limits));

  ValidationReport report = validate_dataset(dataset, limits);
  if (!report.empty()) return std::unexpected(CanonicalParseError::validation(std::move(report)));

  const std::string canonical = canonical_json(dataset);
  KOVA_ASSIGN_OR_RETURN(const bool equal, equals_canonical(document, canonical));
  if (!equal) return refuse(JsonPath::root(), kNotCanonical);
  return dataset;
}

}  // namespace kova
