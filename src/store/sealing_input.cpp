/*
 * Converts the payload-carrying sealing arguments (rows, label associations and semantic
 * descriptors) from a training input source into the native records of seal.h. Each reader checks
 * that its argument is a list and bounds its count, then reads each item's members by name into a
 * fixed array of references. It requires each field before converting it and returns at the first
 * failure, so the order in which fields are required decides which message a malformed item
 * reports. Payloads and descriptor documents come back as spans into the source's byte strings, so
 * the records are only usable while the source keeps its values.
 */
#include "store/sealing_input.h"

#include <string>

#include "core/limits.h"
#include "inputs/input_fields.h"

namespace kova::store {

namespace {

using training::InputKind;
using training::InputRef;
using training::InputResult;
using training::InputScalar;
using training::InputSource;
using training::input_invalid;
namespace input = training::input;

// Builds a two-piece message with one allocation; a three-piece message nests two calls, as the
// label presence message does.
std::string concat(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + b.size());
  text.append(a).append(b);
  return text;
}

// The payload descriptor fields shared by rows and present labels.
struct PayloadFields {
  InputRef element = nullptr;
  InputRef byte_order = nullptr;
  InputRef shape = nullptr;
  InputRef payload = nullptr;
};

// When text_field clears `valid`, the message quotes the source's display text of the value
// instead of a name, so a non-text value and an unknown name both end in "unknown element type".
InputResult<ElementType> read_element(InputSource& source, InputRef value) {
  bool valid = true;
  KOVA_ASSIGN_OR_RETURN(const std::string_view name, input::text_field(source, value, "element", &valid));
  const auto element = valid ? element_from_name(name) : std::nullopt;
  if (!element) return input_invalid(concat("unknown element type ", valid ? std::string(name) : source.display_text(value)));
  return *element;
}

// Same pattern as read_element: a rejected value and an unknown name both give "invalid byte
// order", quoting the name only when text_field accepted it.
InputResult<ByteOrder> read_byte_order(InputSource& source, InputRef value) {
  bool valid = true;
  KOVA_ASSIGN_OR_RETURN(const std::string_view name, input::text_field(source, value, "byte_order", &valid));
  const auto order = valid ? byte_order_from_name(name) : std::nullopt;
  if (!order) return input_invalid(concat("invalid byte order ", valid ? std::string(name) : source.display_text(value)));
  return *order;
}

// field_list refuses a non-list and bounds the entry count with the index-bound message, so the
// vector is sized before any entry is read. An empty list gives an empty shape, and each entry
// must convert as an unsigned integer.
InputResult<std::vector<std::uint64_t>> read_shape(InputSource& source, InputRef value) {
  KOVA_ASSIGN_OR_RETURN(const std::size_t size,
                        input::field_list(source, value, "shape must be a list",
                                          input::index_bound_message("shape entry count")));
  std::vector<std::uint64_t> shape(size);
  for (std::size_t i = 0; i < size; ++i) {
    KOVA_ASSIGN_OR_RETURN(shape[i], input::uint_field(source, source.item(value, i), "shape"));
  }
  return shape;
}

// Only a bytes value is accepted. A payload of exactly kMaxPayloadBytes passes and one byte more
// is refused, and the span returned points into the source's bytes.
InputResult<std::span<const std::uint8_t>> read_payload(InputSource& source, InputRef value) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, input::scalar_of(source, value));
  if (scalar.kind != InputKind::Bytes) return input_invalid("payload must be immutable bytes");
  if (scalar.bytes.size() > kMaxPayloadBytes) {
    return input_invalid("payload exceeds the KOVA BCS2 frame resource bound");
  }
  return scalar.bytes;
}

InputResult<std::size_t> argument_list(InputSource& source, InputRef list, std::string_view bound_message) {
  return input::argument_list(source, list, bound_message);
}

// The same message check_sealing_list_bounds gives for too many rows or label associations, so
// bounding the list again here refuses with the same text.
constexpr std::string_view kMetadataIndexBound =
    "training snapshot metadata exceeds the KOVA BCS2 index resource bound";

}  // namespace

// Rows are default-constructed up front and filled in place. The positions in kNames fix the slots
// of `v`: 0 to 3 are identities, then element, byte_order, shape and payload, so a row missing
// both group and shape reports group.
InputResult<std::vector<SealingRow>> read_sealing_rows_input(InputSource& source, InputRef list) {
  KOVA_ASSIGN_OR_RETURN(const std::size_t size, argument_list(source, list, kMetadataIndexBound));
  static constexpr std::string_view kNames[] = {"logical_id", "group",      "label", "split",
                                                "element",    "byte_order", "shape", "payload"};
  std::vector<SealingRow> rows(size);
  for (std::size_t i = 0; i < size; ++i) {
    const InputRef item = source.item(list, i);
      // Must have as many slots as kNames has names.
      InputRef v[8];
    KOVA_TRY(input::read_members(source, item, kNames, v, input::Keys::Lenient, "each training row must be a dictionary"));
    SealingRow& row = rows[i];
    // The pointer table lets one loop fill the four identity fields in the same order as their
    // names.
    ContentId* const ids[] = {&row.logical_id, &row.group, &row.label, &row.split};
    for (std::size_t f = 0; f < 4; ++f) {
      KOVA_TRY(input::require(v[f], kNames[f]));
      KOVA_ASSIGN_OR_RETURN(*ids[f], input::content_key(source, v[f]));
    }
    KOVA_TRY(input::require(v[4], kNames[4]));
    KOVA_ASSIGN_OR_RETURN(row.element, read_element(source, v[4]));
    KOVA_TRY(input::require(v[5], kNames[5]));
    KOVA_ASSIGN_OR_RETURN(row.byte_order, read_byte_order(source, v[5]));
    KOVA_TRY(input::require(v[6], kNames[6]));
    KOVA_ASSIGN_OR_RETURN(row.shape, read_shape(source, v[6]));
    KOVA_TRY(input::require(v[7], kNames[7]));
    KOVA_ASSIGN_OR_RETURN(row.payload, read_payload(source, v[7]));
  }
  return rows;
}

// Presence is read and validated first, because it decides whether the payload fields are required
// or forbidden.
InputResult<std::vector<SealingLabel>> read_sealing_labels_input(InputSource& source, InputRef list) {
  KOVA_ASSIGN_OR_RETURN(const std::size_t size, argument_list(source, list, kMetadataIndexBound));
  static constexpr std::string_view kNames[] = {"presence", "logical_id", "concept", "payload",
                                                "element",  "byte_order", "shape"};
  std::vector<SealingLabel> labels(size);
  for (std::size_t i = 0; i < size; ++i) {
    const InputRef item = source.item(list, i);
      // One slot per name in kNames.
      InputRef v[7];
    KOVA_TRY(input::read_members(source, item, kNames, v, input::Keys::Lenient, "each training label association must be a dictionary"));
    SealingLabel& label = labels[i];
    KOVA_TRY(input::require(v[0], kNames[0]));
    bool valid = true;
    KOVA_ASSIGN_OR_RETURN(const std::string_view presence_text, input::text_field(source, v[0], kNames[0], &valid));
    const auto presence = valid ? training::parse_label_presence(presence_text) : std::nullopt;
    // A non-text presence and an unknown presence name give the same message.
    if (!presence) return input_invalid("unknown label presence");
    label.presence = *presence;
    KOVA_TRY(input::require(v[1], kNames[1]));
    KOVA_ASSIGN_OR_RETURN(label.logical_id, input::content_key(source, v[1]));
    KOVA_TRY(input::require(v[2], kNames[2]));
    KOVA_ASSIGN_OR_RETURN(const std::string_view concept_text, input::text_field(source, v[2], kNames[2]));
    label.concept_name.assign(concept_text);
    // Any presence other than present refuses all four payload fields, quoting the presence text
    // in the message, and leaves `payload` empty.
    if (label.presence != training::LabelPresence::Present) {
      if (v[3] != nullptr || v[4] != nullptr || v[5] != nullptr || v[6] != nullptr) {
        return input_invalid(concat(concat("label presence ", presence_text), " forbids a payload descriptor"));
      }
      continue;
    }
    // For a present label the fields are required in the order payload, element, byte_order,
    // shape, which differs from a row, where payload comes last.
    SealingLabelPayload payload;
    KOVA_TRY(input::require(v[3], kNames[3]));
    KOVA_ASSIGN_OR_RETURN(payload.payload, read_payload(source, v[3]));
    KOVA_TRY(input::require(v[4], kNames[4]));
    KOVA_ASSIGN_OR_RETURN(payload.element, read_element(source, v[4]));
    KOVA_TRY(input::require(v[5], kNames[5]));
    KOVA_ASSIGN_OR_RETURN(payload.byte_order, read_byte_order(source, v[5]));
    KOVA_TRY(input::require(v[6], kNames[6]));
    KOVA_ASSIGN_OR_RETURN(payload.shape, read_shape(source, v[6]));
    label.payload = std::move(payload);
  }
  return labels;
}

// The list is checked as a list and counted against kSemanticRoleCount before any item is touched,
// so ten or twelve descriptors fail without reading one. Keys are strict, and both fields are
// required before either is converted. This reader does not compare roles between descriptors.
InputResult<std::vector<SealingSemanticDescriptor>> read_semantic_descriptors_input(InputSource& source,
                                                                                     InputRef list) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, input::scalar_of(source, list));
  if (scalar.kind != InputKind::List) return training::input_wrong_type("must be list, not " + source.type_name(list));
  // Exactly eleven, counted before any descriptor is looked at.
  if (scalar.size != training::kSemanticRoleCount) {
    return input_invalid("snapshot-v4 semantic authority requires exactly one descriptor per role");
  }
  static constexpr std::string_view kNames[] = {"role", "canonical_json"};
  std::vector<SealingSemanticDescriptor> descriptors(scalar.size);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < scalar.size; ++i) {
    const InputRef item = source.item(list, i);
      InputRef v[2];
    KOVA_TRY(input::read_members(source, item, kNames, v, input::Keys::Strict, "each semantic descriptor must be a dictionary"));
    KOVA_TRY(input::require(v[0], kNames[0]));
    KOVA_TRY(input::require(v[1], kNames[1]));
    bool valid = true;
    KOVA_ASSIGN_OR_RETURN(const std::string_view role_text, input::text_field(source, v[0], kNames[0], &valid));
    const auto role = valid ? training::semantic_role_from_name(role_text) : std::nullopt;
    if (!role) {
      return input_invalid(concat("unknown training semantic role ", valid ? std::string(role_text) : source.display_text(v[0])));
    }
    KOVA_ASSIGN_OR_RETURN(const InputScalar document, input::scalar_of(source, v[1]));
    if (document.kind != InputKind::Bytes) return input_invalid("semantic descriptor canonical_json must be bytes");
    // Each document is bounded before it joins the sum, so a single oversized document gets the
    // per-descriptor message rather than the closure message.
    if (document.bytes.size() > kMaxDocumentBytes) {
      return input_invalid("semantic descriptor exceeds the KOVA catalog resource bound");
    }
    // Keeps the running sum exact; the closure bound is applied once, after all eleven documents
    // are added.
    if (__builtin_add_overflow(total, document.bytes.size(), &total)) {
      return input_invalid("semantic descriptor byte count overflow");
    }
    descriptors[i] = SealingSemanticDescriptor{*role, document.bytes};
  }
  if (total > kMaxDocumentBytes) return input_invalid("semantic descriptor closure exceeds the KOVA catalog resource bound");
  return descriptors;
}

}  // namespace kova::store
