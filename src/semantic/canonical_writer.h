// The canonical semantic-v1 document of a dataset and the dataset's content
// identity.
//
// Both renderings write one compact JSON object: members of every object in
// byte order of their names, every field written (`null` when absent),
// identifier collections sorted by `id`, relationships, fidelity entries,
// source capsules, recording streams and source keys in their fixed orders
// (these are sets: a member held twice is written once), every other list
// kept as given. Value forms: identifiers as lower-case
// hexadecimal strings, counts as plain decimal numbers, exact integers as
// {"$integer":"-5"}, rationals as {"$rational":["-3","2"]}, references as
// {"id":..,"kind":..}, tagged variants with data as a single-member object
// named after the variant (layouts {"ragged":{"offsets":..,"rows":..}}, time
// axes {"regular":{"rate":..,"samples":..,"start":..}},
// {"piecewise":[segment, ...]}, {"explicit":{"count":..,"timestamps":..}}).
//
// The identity rendering differs in exactly two places: payloads are written
// in their logical form ("composite" instead of "byte_order", "layout" and
// "logical_bytes"), and "observed_execution" is left out. So byte order,
// dense memory order and logical size never enter a dataset's identity.
//
// The writer does not validate: it renders any dataset value, and is meant
// for datasets that passed validation.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/ids.h"
#include "semantic/dataset.h"

namespace kova {

// The published document (the bytes of Dataset.canonical_json()).
std::string canonical_json(const Dataset& dataset);

// The input of the dataset's content identity.
std::string identity_json(const Dataset& dataset);

// BLAKE3 content identity of the identity rendering under
// "org.glenhaven.kova.semantic-v1". The rendering is streamed into the
// hasher, never held whole.
ContentId semantic_content_id(const Dataset& dataset);

// For callers that own the output storage (a Python bytes object): the exact
// length of the canonical rendering, and the rendering written into storage
// of exactly that length. write_canonical_json returns false, with `out`
// partly written, when the rendering does not fill `out` exactly.
std::size_t canonical_json_size(const Dataset& dataset);
bool write_canonical_json(const Dataset& dataset, std::span<char> out);

}  // namespace kova
