/*
 * Turns values read through an InputSource into typed fields, or into failures with fixed message
 * texts. Each helper first asks the source for a scalar or a dictionary match, and a false answer
 * from the source becomes input_source_failed before any rule is tested. Dictionary readers fill a
 * caller's values array that runs parallel to names. List readers take a size that argument_list
 * or field_list measured and bounded before any item is read. Each rule picks either a conversion
 * error (input_wrong_type) or an invalid input (input_invalid).
 */
#include "inputs/input_fields.h"

#include <vector>

#include "core/hex.h"
#include "core/limits.h"

namespace kova::training::input {

namespace {

// Reserves the total length once before appending; c defaults to empty for two-part messages.
std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string text;
  text.reserve(a.size() + b.size() + c.size());
  text.append(a).append(b).append(c);
  return text;
}

}  // namespace

InputResult<void> read_members(InputSource& source, InputRef dict, std::span<const std::string_view> names,
                               InputRef* values, Keys keys, std::string_view not_dict_message) {
  InputMatch match;
  // `values` must have one slot per name; Keys::Strict becomes the source's flag for refusing
  // unlisted keys.
  if (!source.match_members(dict, names, keys == Keys::Strict, values, &match)) return input_source_failed();
  switch (match.status) {
    case InputMatch::Status::Matched:
      return {};
    case InputMatch::Status::NotDict:
      // An empty message marks an argument, which fails as a conversion error that names the
      // actual type.
      if (not_dict_message.empty()) return input_wrong_type("must be dict, not " + source.type_name(dict));
      return input_invalid(std::string(not_dict_message));
    case InputMatch::Status::KeyNotText:
      return input_invalid("training metadata keys must be strings");
    case InputMatch::Status::UnknownKey:
      return input_invalid(concat("unknown training metadata field ", source.display_text(match.key)));
    case InputMatch::Status::Duplicate:
      // The duplicate message names the table entry at match.index, while an unknown key is quoted
      // through the source's display text.
      return input_invalid(concat("duplicate training metadata field ", names[match.index]));
  }
  return input_invalid("training metadata keys must be strings");
}

InputResult<void> require(InputRef value, std::string_view name) {
  if (value != nullptr) return {};
  return input_invalid(concat("missing required field ", name));
}

InputResult<void> read_required_members(InputSource& source, InputRef dict, std::span<const std::string_view> names,
                                        InputRef* values, std::string_view not_dict_message) {
  KOVA_TRY(read_members(source, dict, names, values, Keys::Strict, not_dict_message));
  // Runs only after the whole dictionary matched, so unknown or duplicate keys are reported before
  // any missing field.
  for (std::size_t i = 0; i < names.size(); ++i) KOVA_TRY(require(values[i], names[i]));
  return {};
}

InputResult<InputScalar> scalar_of(InputSource& source, InputRef value) {
  InputScalar scalar;
  if (!source.scalar(value, &scalar)) return input_source_failed();
  return scalar;
}

InputResult<std::string_view> text_field(InputSource& source, InputRef value, std::string_view name, bool* valid) {
  InputScalar scalar;
  if (!source.scalar(value, &scalar)) return input_source_failed();
  if (scalar.kind != InputKind::Str) return input_invalid(concat("field ", name, " must be a string"));
  // With a `valid` pointer, text without a UTF-8 form is not a failure: *valid becomes false and
  // the result is an empty view.
  if (valid != nullptr) {
    *valid = scalar.text_valid;
  } else if (!scalar.text_valid) {
    return input_wrong_type(concat("field ", name, " must be valid UTF-8 text"));
  }
  return scalar.text_valid ? scalar.text : std::string_view();
}

InputResult<std::uint64_t> uint_field(InputSource& source, InputRef value, std::string_view name,
                                      std::uint64_t max) {
  InputScalar scalar;
  if (!source.scalar(value, &scalar)) return input_source_failed();
  if (scalar.kind == InputKind::Int && scalar.range == InputIntRange::Fits && scalar.number <= max) [[likely]] {
    return scalar.number;
  }
  // Only a bound of exactly kU32Max is named as 32-bit; every other bound is named as 64-bit.
  const std::string_view width = max == kU32Max ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer";
  if (scalar.kind != InputKind::Int) {
    // A wrong kind also names the type, as in "field n must be an unsigned 32-bit integer, not
    // str"; an out-of-range integer gets no type suffix.
    return input_wrong_type(concat(concat("field ", name, " must be "), width, ", not " + source.type_name(value)));
  }
  if (scalar.range != InputIntRange::Fits || scalar.number > max) {
    return input_wrong_type(concat("field ", name, concat(" must be ", width)));
  }
  return scalar.number;
}

InputResult<bool> bool_field(InputSource& source, InputRef value, std::string_view name) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, value));
  if (scalar.kind != InputKind::Bool) {
    return input_wrong_type(concat("field ", name, " must be a bool, not " + source.type_name(value)));
  }
  // The source carries a bool in `number`; any nonzero value is true.
  return scalar.number != 0;
}

InputResult<ContentId> content_key(const InputScalar& value) {
  ContentId id;
  // decode_lower_hex needs exactly 64 digits for 32 bytes, so a non-string, invalid text, a wrong
  // length or a bad digit all give the same message.
  if (value.kind != InputKind::Str || !value.text_valid || !decode_lower_hex(value.text, id.bytes)) {
    return input_invalid(std::string(kInvalidContentKey));
  }
  return id;
}

InputResult<ContentId> content_key(InputSource& source, InputRef value) {
  InputScalar scalar;
  if (!source.scalar(value, &scalar)) return input_source_failed();
  return content_key(scalar);
}

std::string index_bound_message(std::string_view what) {
  return concat("training acceptance ", what, " exceeds the KOVA BCS2 index resource bound");
}

InputResult<std::size_t> argument_list(InputSource& source, InputRef value, std::string_view bound_message) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, value));
  if (scalar.kind != InputKind::List) return input_wrong_type("must be list, not " + source.type_name(value));
  // An empty bound_message skips the bound here, whereas field_list always applies it.
  if (scalar.size > kMaxListEntries && !bound_message.empty()) return input_invalid(std::string(bound_message));
  return scalar.size;
}

InputResult<std::size_t> field_list(InputSource& source, InputRef value, std::string_view not_list_message,
                                    std::string_view bound_message) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, value));
  if (scalar.kind != InputKind::List) return input_invalid(std::string(not_list_message));
  if (scalar.size > kMaxListEntries) return input_invalid(std::string(bound_message));
  return scalar.size;
}

InputResult<std::vector<ContentId>> content_key_list(InputSource& source, InputRef list, std::size_t size,
                                                     std::string_view not_string_message) {
  std::vector<ContentId> ids;
  ids.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Indexes below `size` assume the list was measured first; a non-string gets the caller's
    // message, and any other bad string the content-key message.
    KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, source.item(list, i)));
    if (scalar.kind != InputKind::Str) return input_invalid(std::string(not_string_message));
    KOVA_ASSIGN_OR_RETURN(const ContentId id, content_key(scalar));
    ids.push_back(id);
  }
  return ids;
}

}  // namespace kova::training::input
