// The tensor view of a dataset: which atom a dataset shows as an array, and
// the typed description of that array (element, byte order, shape and the
// payload bytes it covers), or the reason it cannot be shown. The binding
// only turns the description into an array object.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/element.h"
#include "core/ids.h"
#include "core/result.h"
#include "semantic/dataset.h"
#include "semantic/tensor_dataset.h"

namespace kova {

inline constexpr std::string_view kViewAtomMissing = "tensor atom is missing";
inline constexpr std::string_view kViewAtomNotTensor = "atom is not a tensor";
inline constexpr std::string_view kViewPayloadAbsent = "tensor payload is absent";
inline constexpr std::string_view kViewNeedsRowMajor = "zero-copy NumPy view currently requires dense row-major layout";
inline constexpr std::string_view kViewElementHasNoDtype = "element type has no direct NumPy dtype";

// The view atom of a dataset wrapping one tensor: that tensor's atom.
inline const ObjectId& tensor_view_atom(const TensorDatasetSpec& spec) { return spec.atom_id; }

// The view atom of any other dataset (one read from a document): the tensor
// atom with the smallest identifier, or the zero identifier when the dataset
// has no tensor atom (its view then fails with "tensor atom is missing").
ObjectId first_tensor_atom(const Dataset& dataset);

// A dense row-major array over a payload. `shape` borrows the atom's payload
// descriptor, so the description lives no longer than the dataset.
struct TensorView {
  ElementType element = ElementType::U8;
  ByteOrder byte_order = ByteOrder::Little;
  std::span<const std::uint64_t> shape;
  std::uint64_t offset = 0;  // first byte of the array within the payload
  std::uint64_t length = 0;  // bytes the array covers: the payload's logical bytes
};

// Whether an element type has a direct array element type. Array libraries
// know elements of 1, 2, 4 and 8 bytes; i24 (3 bytes) and utf8 (no dense
// width) have none.
bool has_direct_array_element(ElementType element);

// The view of atom `view_atom` of a validated dataset, checked in this order,
// each stopping at the first failure: the atom exists ("tensor atom is
// missing"), is a tensor ("atom is not a tensor"), has a payload ("tensor
// payload is absent"), is dense row-major ("zero-copy NumPy view currently
// requires dense row-major layout") and has an element with a direct array
// element type ("element type has no direct NumPy dtype"). Validation has
// already made the logical bytes agree with the element width and the shape.
Result<TensorView> tensor_view(const Dataset& dataset, const ObjectId& view_atom);

}  // namespace kova
