// The generic JSON value view that the semantic-v1 reader compares against
// the canonical writer's output: objects ordered by member name (bytes,
// ascending) with a repeated member keeping its last value, written in the
// compact standard form (no whitespace, canonical string escapes, integers as
// plain decimal digits).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace simdjson::dom {
class element;
}

namespace kova::json_tree {

// Deepest nesting the compact comparison follows. Canonical documents are far
// shallower; anything deeper cannot equal one.
inline constexpr std::size_t kMaxCompareDepth = 64;

// True when the compact standard form of `value` equals `expected` byte for
// byte. The form is produced lazily and compared as it goes, so a difference
// stops the walk without the form ever being held in memory.
//
// Numbers are written from the reader's values: non-negative integers in
// decimal, anything else (fractions, exponents, negative integers) cannot be
// written in the form the canonical writer uses and compares unequal. A
// reader that maps "-0" to the integer 0 hides a sign; `has_signed_number`
// finds such tokens in the raw text.
bool equals_compact(const simdjson::dom::element& value, std::string_view expected);

// True when the JSON text holds a number token with a minus sign outside all
// strings. The text must already be known to be valid JSON.
bool has_signed_number(std::string_view json);

// Appends `text` as a JSON string with the canonical escapes: quotation
// mark, backslash, \b \t \n \f \r, other code points below U+0020 as \u00xx
// (lower-case hex); everything else, U+007F and non-ASCII included, raw.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kova::json_tree
