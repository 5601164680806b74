// Canonical JSON of a parsed document, written or compared piece by piece:
// the check that a document read back from bytes is exactly the canonical
// rendering, shared by every canonical form. The reader is simdjson; its
// types stay out of this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace simdjson::dom {
class element;
}

namespace kova::json {

// How object members of the parsed value are ordered when written.
enum class MemberOrder : unsigned char {
  // As an ordered map: by member name (bytes, ascending), the last of
  // repeated names keeping its value.
  Sorted,
  // As they stand in the document, which must be strictly increasing by
  // name (the check of input that claims to be canonical).
  AsWritten,
};

// True when the compact canonical form of `value` equals `expected` byte
// for byte. The form is produced lazily and compared as it goes, so a
// difference stops the walk without the form ever being held in memory.
// Integers are written from the reader's values; a fraction or exponent
// number never compares equal; a value more than `max_depth` levels below
// `value` never compares equal.
bool equals_canonical(const simdjson::dom::element& value, std::string_view expected, MemberOrder order,
                      std::size_t max_depth);

// Appends the compact canonical form of `value` to `out`; false (with `out`
// partly written) for a fraction or exponent number or a value more than
// `max_depth` levels below `value`.
bool render_canonical(const simdjson::dom::element& value, std::string& out, MemberOrder order,
                      std::size_t max_depth);

}  // namespace kova::json
