// Readers of the sealing inputs that carry payloads: rows, label
// associations and semantic descriptors, given as plain values through a
// training input source (inputs/input_source.h). Payloads and documents
// stay spans into the source's byte strings, which the source keeps alive.
// The lists' counts are bounded by check_sealing_list_bounds (rows, label
// associations) before these run; each reader bounds its list again.
#pragma once

#include <vector>

#include "store/seal.h"
#include "inputs/input_source.h"

namespace kova::store {

// Rows (lenient dictionaries: "each training row must be a dictionary").
training::InputResult<std::vector<SealingRow>> read_sealing_rows_input(training::InputSource& source,
                                                                        training::InputRef list);

// Label associations (lenient: "each training label association must be a
// dictionary"); the payload descriptor is required with presence "present"
// and forbidden with any other presence.
training::InputResult<std::vector<SealingLabel>> read_sealing_labels_input(training::InputSource& source,
                                                                            training::InputRef list);

// Exactly eleven semantic descriptors (strict), each within the catalog
// bound before it joins the sum, the sum within the bound.
training::InputResult<std::vector<SealingSemanticDescriptor>> read_semantic_descriptors_input(
    training::InputSource& source, training::InputRef list);

}  // namespace kova::store
