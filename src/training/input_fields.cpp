/*
 * Reads training metadata out of an InputSource. read_members matches a dictionary's text keys
 * against a fixed name table and fills one InputRef slot per name, and the field helpers turn each
 * slot into a typed value. Every helper first asks the source for an InputScalar through
 * scalar_of, so a failing source surfaces as input_source_failed before any type check. Callers
 * run read_members, then require on each mandatory slot, then a typed reader. A slot left null is
 * how an absent key shows. The list readers return only a checked size, and items are fetched
 * afterwards with source.item.
 */
#include "training/input_fields.h"

#include <array>
#include <cstring>
#include <vector>

#include "core/hex.h"
#include "core/limits.h"

namespace kova::training::input {

namespace {

// Builds the message in one allocation by reserving the summed length; c defaults to empty so
// two-part messages use the same helper.
std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string text;
  text.reserve(a.size() + b.size() + c.size());
  text.append(a).append(b).append(c);
  return text;
}

// Linear exact byte match over the name table. It returns names.size() as the not-found value,
// which read_members compares against. If the table held a name twice, the first index would win.
std::size_t find_name(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == text.size() && std::memcmp(names[i].data(), text.data(), text.size()) == 0) return i;
  }
  return names.size();
}

}  // namespace

// values must point to at least names.size() slots. Each slot is reset to null first, so a slot
// still null afterwards means the key was absent. Members arrive in chunks of up to 8 through a
// cursor the source advances; a negative count is a source failure and zero ends the walk.
InputResult<void> read_members(InputSource& source, InputRef dict, std::span<const std::string_view> names,
                               InputRef* values, Keys keys) {
  for (std::size_t i = 0; i < names.size(); ++i) values[i] = nullptr;
  std::array<InputMember, 8> chunk;
  std::size_t cursor = 0;
  for (;;) {
    const std::ptrdiff_t filled = source.members(dict, &cursor, chunk);
    if (filled < 0) return input_source_failed();
    if (filled == 0) return {};
    for (std::ptrdiff_t m = 0; m < filled; ++m) {
      const InputMember& member = chunk[static_cast<std::size_t>(m)];
      // Non-text keys are skipped under Keys::Lenient and rejected otherwise; unknown names below
      // get the same split.
      if (!member.key_is_text) {
        if (keys == Keys::Lenient) continue;
        return input_invalid("training metadata keys must be strings");
      }
      // A text key that is not valid text can never match a name, so it counts as unknown. In
      // strict mode it is then shown through display_text instead of its raw bytes.
      const std::size_t index = member.key_text_valid ? find_name(names, member.key_text) : names.size();
      if (index == names.size()) {
        if (keys == Keys::Lenient) continue;
        const std::string shown =
            member.key_text_valid ? std::string(member.key_text) : source.display_text(member.key);
        return input_invalid(concat("unknown training metadata field ", shown));
      }
      // A name seen twice is an error in either key mode, so the first value is never silently
      // replaced.
      if (values[index] != nullptr) return input_invalid(concat("duplicate training metadata field ", names[index]));
      values[index] = member.value;
    }
  }
}

InputResult<void> require(InputRef value, std::string_view name) {
  if (value != nullptr) return {};
  return input_invalid(concat("missing required field ", name));
}

InputResult<InputScalar> scalar_of(InputSource& source, InputRef value) {
  InputScalar scalar;
  if (!source.scalar(value, &scalar)) return input_source_failed();
  return scalar;
}

// When valid is non-null the caller handles invalid text: *valid is set and an empty view is
// returned in place of the bytes. When valid is null, invalid text is a wrong-type error. A
// non-string is input_invalid, not wrong-type.
InputResult<std::string_view> text_field(InputSource& source, InputRef value, std::string_view name, bool* valid) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, value));
  if (scalar.kind != InputKind::Str) return input_invalid(concat("field ", name, " must be a string"));
  if (valid != nullptr) {
    *valid = scalar.text_valid;
  } else if (!scalar.text_valid) {
    return input_wrong_type(concat("field ", name, " must be valid UTF-8 text"));
  }
  return scalar.text_valid ? scalar.text : std::string_view();
}

InputResult<std::uint64_t> uint_field(InputSource& source, InputRef value, std::string_view name,
                                      std::uint64_t max) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, value));
  // Only a max of exactly kU32Max changes the wording; any other max is described as 64-bit.
  const std::string_view width = max == kU32Max ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer";
  if (scalar.kind != InputKind::Int) {
    return input_wrong_type(concat(concat("field ", name, " must be "), width, ", not " + source.type_name(value)));
  }
  // An integer outside the source's range and one above max fail with the same message; for
  // example, 4294967296 with max kU32Max fails here.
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
  // The source reports a bool through its number field; any non-zero value reads as true.
  return scalar.number != 0;
}

// Only a string with valid text that decodes as lower-case hex into the id's bytes succeeds. Every
// other case gives the same kInvalidContentKey message.
InputResult<ContentId> content_key(const InputScalar& value) {
  ContentId id;
  if (value.kind != InputKind::Str || !value.text_valid || !decode_lower_hex(value.text, id.bytes)) {
    return input_invalid(std::string(kInvalidContentKey));
  }
  return id;
}

InputResult<ContentId> content_key(InputSource& source, InputRef value) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, value));
  return content_key(scalar);
}

std::string index_bound_message(std::string_view what) {
  return concat("training acceptance ", what, " exceeds the KOVA BCS2 index resource bound");
}

// Returns the size of a list of at most kMaxListEntries entries. A non-list is a wrong-type error
// here, while field_list reports it as invalid with the caller's message.
InputResult<std::size_t> argument_list(InputSource& source, InputRef value, std::string_view bound_message) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, value));
  if (scalar.kind != InputKind::List) return input_wrong_type("must be list, not " + source.type_name(value));
  if (scalar.size > kMaxListEntries) return input_invalid(std::string(bound_message));
  return scalar.size;
}

InputResult<std::size_t> field_list(InputSource& source, InputRef value, std::string_view not_list_message,
                                    std::string_view bound_message) {
  KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, value));
  if (scalar.kind != InputKind::List) return input_invalid(std::string(not_list_message));
  if (scalar.size > kMaxListEntries) return input_invalid(std::string(bound_message));
  return scalar.size;
}

// size is expected to come from argument_list or field_list. A non-string item uses the caller's
// message, a string that is not a content key uses the shared one, and the first failure stops the
// loop.
InputResult<std::vector<ContentId>> content_key_list(InputSource& source, InputRef list, std::size_t size,
                                                     std::string_view not_string_message) {
  std::vector<ContentId> ids;
  ids.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    KOVA_ASSIGN_OR_RETURN(const InputScalar scalar, scalar_of(source, source.item(list, i)));
    if (scalar.kind != InputKind::Str) return input_invalid(std::string(not_string_message));
    KOVA_ASSIGN_OR_RETURN(const ContentId id, content_key(scalar));
    ids.push_back(id);
  }
  return ids;
}

}  // namespace kova::training::input
