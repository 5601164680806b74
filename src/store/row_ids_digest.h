// The "row_ids_sha256" of an execution receipt: SHA-256 over the logical
// identity of every delivered row, in delivery order, each written as its 64
// lower-case hexadecimal digits followed by one zero byte. A receipt and a
// caller that lists the rows it received compute it here, the same way.
#pragma once

#include <span>
#include <string>

#include "core/hash.h"
#include "core/ids.h"
#include "core/result.h"
#include "inputs/input_source.h"

namespace kova::store {

class RowIdsDigest {
 public:
  // Feeds the next delivered row's logical identity.
  void add(const ContentId& logical_id);
  // The digest as 64 lower-case hexadecimal digits, or the hash's fault.
  // Call it once.
  Result<std::string> finish();

 private:
  Sha256 sha_;
};

// The digest of `logical_ids` in the order given.
Result<std::string> row_ids_sha256(std::span<const ContentId> logical_ids);

// The digest of a list of logical ids given as content keys: at most
// 1,000,000 ("training acceptance logical id count exceeds the KOVA BCS2
// index resource bound", before any id is read), each a string of 64
// lower-case hexadecimal digits ("invalid 64-digit lowercase content key").
training::InputResult<std::string> row_ids_sha256_input(training::InputSource& source, training::InputRef list);

}  // namespace kova::store
