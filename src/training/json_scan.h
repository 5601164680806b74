// Byte scanners over raw JSON text that decide without parsing into a tree:
// the fast proof that a text is its own training canonical encoding, and the
// plain grammar check.
#pragma once

#include <cstddef>
#include <string_view>

namespace kova::training {

// One pass over raw bytes, without parsing into a tree: true only when
// `text` is a single JSON value that is exactly its own training canonical
// encoding, with its deepest value at most 64 - `base_depth` levels below
// it. It is conservative: false means "not proven canonical" (for example an
// object key containing an escape is left to the full check), never a
// verdict on its own. Used as the fast path in front of the parsed check.
bool proven_canonical_json(std::string_view text, std::size_t base_depth = 0);

// True when `text` is one JSON value (RFC 8259 grammar, UTF-8, surrogate
// escapes paired) with optional white space around it, numbers of any size
// allowed. Used to tell a number outside the reader's 64-bit range from a
// malformed document.
bool is_well_formed_json(std::string_view text);

}  // namespace kova::training
