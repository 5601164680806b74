// The mechanics every reader of training input records shares: strict and
// lenient dictionaries, required fields, typed fields, content keys and
// lists measured before they are walked. Each helper returns the exact
// message of its rule; the record readers choose which rule applies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "inputs/input_source.h"

namespace kova::training::input {

// Strict dictionaries accept exactly the listed keys: a key that is not a
// string is "training metadata keys must be strings", any other key
// "unknown training metadata field <key>". Lenient dictionaries read the
// listed keys and ignore every other key. In both, two keys of the same
// text (which a dictionary keeps apart when one is a string subclass with
// its own hash) are "duplicate training metadata field <name>".
enum class Keys : std::uint8_t { Strict, Lenient };

// Walks the dictionary once, in its own order, storing the value of
// names[i] in values[i] (nullptr when absent). A value that is not a
// dictionary is `not_dict_message`, or a conversion error "must be dict,
// not <type>" when that is empty (an argument rather than a list item).
InputResult<void> read_members(InputSource& source, InputRef dict, std::span<const std::string_view> names,
                               InputRef* values, Keys keys, std::string_view not_dict_message = {});

// A strict dictionary whose every key is required: read_members, then
// "missing required field <name>" for the first absent name in table order.
InputResult<void> read_required_members(InputSource& source, InputRef dict, std::span<const std::string_view> names,
                                        InputRef* values, std::string_view not_dict_message = {});

// "missing required field <name>" when `value` is absent.
InputResult<void> require(InputRef value, std::string_view name);

// One scalar of the source.
InputResult<InputScalar> scalar_of(InputSource& source, InputRef value);

// A string field: "field <name> must be a string" otherwise. The text of a
// string without a UTF-8 form is empty and `*valid` false (it names
// nothing); pass valid == nullptr to refuse it as a conversion error.
InputResult<std::string_view> text_field(InputSource& source, InputRef value, std::string_view name,
                                         bool* valid = nullptr);

// An integer field of at most `max` (bool is not an integer here): a
// conversion error "field <name> must be <width>[, not <type>]" otherwise.
inline constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
inline constexpr std::uint64_t kU64Max = ~std::uint64_t{0};
InputResult<std::uint64_t> uint_field(InputSource& source, InputRef value, std::string_view name,
                                      std::uint64_t max = kU64Max);

// A bool field: a conversion error "field <name> must be a bool, not <type>".
InputResult<bool> bool_field(InputSource& source, InputRef value, std::string_view name);

// A string of exactly 64 lower-case hexadecimal digits; anything else is
// "invalid 64-digit lowercase content key".
inline constexpr std::string_view kInvalidContentKey = "invalid 64-digit lowercase content key";
InputResult<ContentId> content_key(InputSource& source, InputRef value);
// The same for a scalar already read.
InputResult<ContentId> content_key(const InputScalar& value);

// "training acceptance <what> exceeds the KOVA BCS2 index resource bound".
std::string index_bound_message(std::string_view what);

// The length of a list argument, at most 1000000 (else `bound_message`),
// measured before any item is looked at; with an empty `bound_message` the
// caller checks the bound itself. A value that is not a list is a
// conversion error "must be list, not <type>".
InputResult<std::size_t> argument_list(InputSource& source, InputRef value, std::string_view bound_message);

// The same for a list inside a record: not a list is `not_list_message`.
InputResult<std::size_t> field_list(InputSource& source, InputRef value, std::string_view not_list_message,
                                    std::string_view bound_message);

// The items of a list of `size` items (already measured), each read by
// `read_item(source, item)`, in list order; the first refusal ends the walk.
template <class ReadItem>
auto read_list_items(InputSource& source, InputRef list, std::size_t size, ReadItem read_item)
    -> InputResult<std::vector<typename std::invoke_result_t<ReadItem, InputSource&, InputRef>::value_type>> {
  using Item = typename std::invoke_result_t<ReadItem, InputSource&, InputRef>::value_type;
  std::vector<Item> items;
  items.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    KOVA_ASSIGN_OR_RETURN(Item item, read_item(source, source.item(list, i)));
    items.push_back(std::move(item));
  }
  return items;
}

// A list of content keys, each a string (else `not_string_message`).
InputResult<std::vector<ContentId>> content_key_list(InputSource& source, InputRef list, std::size_t size,
                                                     std::string_view not_string_message);

}  // namespace kova::training::input
