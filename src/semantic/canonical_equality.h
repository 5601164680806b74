// The parser's final check: whether a semantic-v1 document's JSON value
// equals the canonical writer's output. Objects are read as ordered maps
// (members by name, a repeated member keeping its last value) and written in
// the compact canonical form, compared as they are written.
#pragma once

#include <cstddef>
#include <string_view>

namespace simdjson::dom {
class element;
}

namespace kova::canonical_parse {

// Deepest nesting the comparison follows, counting the document object as
// level 1. Canonical documents are far shallower; anything deeper cannot
// equal one.
inline constexpr std::size_t kMaxCompareDepth = 64;

// True when the compact canonical form of the parsed `document` equals
// `canonical` byte for byte, without the form ever being held in memory.
// Numbers are written from the reader's values; a fraction, an exponent or a
// negative integer cannot equal the canonical writer's output. A reader that
// maps "-0" to the integer 0 hides a sign; `has_signed_number` finds such
// tokens in the raw text.
bool document_equals_canonical(const simdjson::dom::element& document, std::string_view canonical);

// True when the JSON text holds a number token with a minus sign outside all
// strings. The text must already be known to be valid JSON.
bool has_signed_number(std::string_view json);

// The index of the first minus sign outside strings at or after `from`, or
// npos. `from` must lie outside strings (the start, or just past a sign this
// function returned). The text must already be known to be valid JSON.
std::size_t find_sign_outside_strings(std::string_view json, std::size_t from);

}  // namespace kova::canonical_parse
