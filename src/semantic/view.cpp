/*
 * Picks the tensor atom a dataset exposes as an array and checks that its payload can be shown
 * directly. It returns a TensorView that borrows the payload shape, or the message of the first
 * failed check.
 */
#include "semantic/view.h"

#include <string>

namespace kova {

ObjectId first_tensor_atom(const Dataset& dataset) {
  const Atom* first = nullptr;
  for (const Atom& atom : dataset.atoms) {
    // Strict less-than keeps the earliest atom among equal identifiers.
    if (atom.kind() == AtomKind::Tensor && (first == nullptr || atom.id < first->id)) first = &atom;
  }
  return first != nullptr ? first->id : ObjectId{};
}

bool has_direct_array_element(ElementType element) {
  const auto width = element_width(element);
  // Both a missing width and a width of 3 fail here.
  return width && (*width == 1 || *width == 2 || *width == 4 || *width == 8);
}

Result<TensorView> tensor_view(const Dataset& dataset, const ObjectId& view_atom) {
  const Atom* atom = nullptr;
  for (const Atom& candidate : dataset.atoms) {
    if (candidate.id == view_atom) {
      atom = &candidate;
      break;
    }
  }
  if (atom == nullptr) return fail(std::string(kViewAtomMissing));
  if (atom->kind() != AtomKind::Tensor) return fail(std::string(kViewAtomNotTensor));
  if (!atom->payload) return fail(std::string(kViewPayloadAbsent));
  const PayloadDescriptor& payload = *atom->payload;
  if (layout_kind(payload.layout) != LayoutKind::DenseRowMajor) return fail(std::string(kViewNeedsRowMajor));
  if (!has_direct_array_element(payload.element)) return fail(std::string(kViewElementHasNoDtype));
  // The view starts at payload byte 0 and spans the payload's logical bytes.
  return TensorView{payload.element, payload.byte_order, payload.shape, 0, payload.logical_bytes};
}

}  // namespace kova
