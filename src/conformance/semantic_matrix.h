// The semantic matrix: one constant, fully populated dataset that exercises
// every record kind, every atom kind and every payload layout (with its
// companion payloads) and passes validation. Its canonical JSON and content
// identity are what other implementations compare against, so every value in
// it is fixed for good.
#pragma once

#include "core/result.h"
#include "semantic/dataset.h"

namespace kova {

// The atom that Dataset.semantic_matrix_fixture() shows through numpy_view.
inline constexpr std::uint8_t kSemanticMatrixViewAtomByte = 0x0d;

// Builds the fixture through the ordinary constructors and validates it with
// the default limits. The fixture is constant, so a failure means the
// implementation is broken: the error is an internal fault, with the message
// "semantic matrix concepts are valid", "semantic matrix rationals are
// valid", the construction error of a time axis, calibration or channel
// construction, or "full semantic matrix must validate". Callers raise it as
// a fault, never as an ordinary value error.
Result<Dataset> build_semantic_matrix_fixture();

// The fixture itself; aborts the process if it cannot be built (only a
// broken build can get there). Bindings use build_semantic_matrix_fixture()
// to raise the fault instead.
Dataset semantic_matrix_fixture();

}  // namespace kova
