// The values a caller hands the training functions (dictionaries, lists,
// strings, integers, booleans, byte strings), seen through a small source
// interface. The readers of training input records (input_records.h and the
// store's sealing inputs) hold every rule and message and read through it;
// the module implements it over interpreter objects, tests over an
// in-memory value. A source only reports what a value is; it never decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kova::training {

// An opaque reference to one value held by a source, valid while the source
// keeps its values alive (for the whole call).
using InputRef = const void*;

enum class InputKind : std::uint8_t { None, Bool, Int, Str, Bytes, List, Dict, Float, Other };

// Where an integer lies relative to the unsigned 64-bit range: Fits (the
// value is `number`), Negative (below zero and at least -2**63: `number`
// holds its two's complement), TooLarge (any other value).
enum class InputIntRange : std::uint8_t { Fits, Negative, TooLarge };

// What a source tells about one value, filled in one call.
struct InputScalar {
  InputKind kind = InputKind::Other;
  // Str: its UTF-8 text; `text_valid` is false for text that has no UTF-8
  // form (lone surrogates), which then matches no name.
  std::string_view text;
  bool text_valid = true;
  // Int: the value when range is Fits, the two's complement of the value
  // when range is Negative. Bool: 0 or 1.
  std::uint64_t number = 0;
  InputIntRange range = InputIntRange::Fits;
  // Bytes: the buffer, borrowed for as long as the source holds the value.
  std::span<const std::uint8_t> bytes;
  // List and Dict: their number of entries.
  std::size_t size = 0;
};

// The two fields of one plain record item (see
// InputSource::plain_text_number_members): the UTF-8 text of the first
// field and the number of the second, borrowed like InputScalar's.
struct InputTextNumber {
  std::string_view text;
  std::uint64_t number = 0;
};

// How the keys of a dictionary matched a record's key names.
struct InputMatch {
  enum class Status : std::uint8_t {
    Matched,     // every key handled; values filled
    NotDict,     // the value is not a dictionary; nothing was read
    KeyNotText,  // a key that is not a string (strict only)
    UnknownKey,  // a string key outside the names (strict only); `key` holds it
    Duplicate,   // two keys of the same text; `index` names it
  };
  Status status = Status::Matched;
  std::size_t index = 0;
  InputRef key = nullptr;
};

// A failure while reading input: invalid content (the record's message), a
// value of the wrong type or width (an argument conversion error, the
// caller adds which argument), a failure the source itself raised (its own
// error stays with it, for example running out of memory or a dictionary
// changed while it was walked), or an internal fault.
struct InputError {
  enum class Kind : std::uint8_t { Invalid, WrongType, SourceFailed, Fault };
  Kind kind = Kind::Invalid;
  std::string message;

  const std::string& text() const { return message; }
  FailureKind failure_kind() const { return kind == Kind::Fault ? FailureKind::Fault : FailureKind::Invalid; }
  bool operator==(const InputError&) const = default;
};

template <class T>
using InputResult = std::expected<T, InputError>;

inline std::unexpected<InputError> input_invalid(std::string message) {
  return std::unexpected<InputError>(InputError{InputError::Kind::Invalid, std::move(message)});
}
inline std::unexpected<InputError> input_wrong_type(std::string message) {
  return std::unexpected<InputError>(InputError{InputError::Kind::WrongType, std::move(message)});
}
inline std::unexpected<InputError> input_source_failed() {
  return std::unexpected<InputError>(InputError{InputError::Kind::SourceFailed, {}});
}

class InputSource {
 public:
  virtual ~InputSource() = default;

  // Fills `out` for `value`; false when the source failed (its error stays
  // with the source).
  virtual bool scalar(InputRef value, InputScalar* out) = 0;
  // The `index`-th item of a list (index below its size).
  virtual InputRef item(InputRef list, std::size_t index) = 0;
  // When `dict` is a dictionary, walks it once, in its own order, and stores the value of the
  // key whose text is names[i] in values[i] (nullptr when absent). With
  // `strict`, the walk stops at the first key that is not a string or not
  // among the names; otherwise such keys are skipped. Two keys of the same
  // text (a dictionary keeps a string subclass with its own hash apart from
  // the plain string) stop the walk as a duplicate. A string key without a
  // UTF-8 form matches no name. False when the source failed.
  virtual bool match_members(InputRef dict, std::span<const std::string_view> names, bool strict,
                             InputRef* values, InputMatch* match) = 0;
  // Bulk forms of the calls above, for long lists of small records; a
  // source may override them with a tighter loop, with the same result.
  //
  // Matches the items [first, first + count) of a list against `names` as
  // match_members does, storing the values of item i at
  // values[(i - first) * names.size() + k]. Stops at the first item that is
  // not a dictionary or does not match: *matched is the number of items
  // before it, and *match describes it (Matched when all matched).
  virtual bool match_list_members(InputRef list, std::size_t first, std::size_t count,
                                  std::span<const std::string_view> names, bool strict, InputRef* values,
                                  std::size_t* matched, InputMatch* match) {
    *matched = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!match_members(item(list, first + i), names, strict, values + i * names.size(), match)) return false;
      if (match->status != InputMatch::Status::Matched) return true;
      *matched = i + 1;
    }
    return true;
  }
  // Fast form for long lists of records of two fields, a string and an
  // unsigned integer. Reads the items [first, first + count) of a list for
  // as long as each is plain: a dictionary of exactly the keys names[0] and
  // names[1], the first's value a string with a UTF-8 form and the second's
  // an integer of at most 2**64 - 1, none of them of a subtype. Stores item
  // i at out[i - first] and returns the number of plain items before the
  // first one that is not. It decides nothing: the reader applies its rules
  // to the fields, and reads an item that is not plain through the general
  // calls above, which report what is wrong with it. A source that leaves
  // any item to the general calls (as this default does) is always right;
  // it must never fail or leave an error set.
  virtual std::size_t plain_text_number_members(InputRef list, std::size_t first, std::size_t count,
                                                std::span<const std::string_view, 2> names, InputTextNumber* out) {
    (void)list, (void)first, (void)count, (void)names, (void)out;
    return 0;
  }
  // Every entry of a dictionary (`dict` is one), in the dictionary's own
  // order, as (key, value) pairs appended to `out`. Nothing is compared or
  // hashed: two keys of the same text both appear. False when the source
  // failed.
  virtual bool dict_entries(InputRef dict, std::vector<std::pair<InputRef, InputRef>>* out) = 0;
  // Fills out[i] for values[i]; an absent value (nullptr) is left as is.
  virtual bool scalars(std::span<const InputRef> values, InputScalar* out) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] != nullptr && !scalar(values[i], &out[i])) return false;
    }
    return true;
  }

  // The name of a value's type, for conversion errors ("int", "list").
  virtual std::string type_name(InputRef value) = 0;
  // The text of a string for a message, with text that has no UTF-8 form
  // shown as escapes.
  virtual std::string display_text(InputRef value) = 0;
};

}  // namespace kova::training
