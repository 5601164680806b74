// Training canonical JSON of a plain input value (a caller's own document):
// dictionaries with string keys, lists, strings, integers, booleans and
// None, written through the one canonical writer with its rules.
//
// Failures, first in the order the value is walked (members in key order):
//  - "training program does not match its semantic authority" (the message
//    of every canonical-form failure) for a value nested deeper than 64
//    levels, an integer outside the signed and unsigned 64-bit ranges, a
//    floating-point number, or a document longer than 16 MiB; the length is
//    bounded before work: a list or dictionary whose shortest form would
//    pass the bound, or a string that would, is refused before it is read;
//  - "serialization error: duplicate object key <key>" for two keys of the
//    same text (a dictionary keeps a string subclass with its own hash apart
//    from the plain string);
//  - a conversion error (wrong type) for a key that is not a string, a string
//    without a UTF-8 form, or a value of any other type (bytes, tuples, sets,
//    ...): "dictionary keys must be str, not <type>", "strings must be valid
//    UTF-8 text", "must be dict, list, str, int, bool or None, not <type>".
#pragma once

#include <string>

#include "inputs/input_source.h"

namespace kova::training {

InputResult<std::string> canonical_json_of_input(InputSource& source, InputRef value);

}  // namespace kova::training
