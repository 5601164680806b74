// Bounds of training canonical JSON: the byte bound of a canonical document
// and of the identities derived from it, and the deepest nesting level.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/limits.h"
#include "core/ids.h"
#include "training/error.h"

namespace kova::training {

// Byte bound of canonical training documents and of the identities derived
// from them (16 MiB).
inline constexpr std::size_t kMaxCanonicalJsonBytes = kova::kMaxDocumentBytes;
// Deepest nesting level of a value; the root is at depth 0.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Fails with "training program does not match its semantic authority" when
// `bytes` is longer than 16 MiB.
TrainingResult<void> check_canonical_size(std::string_view bytes);

// Domain hash of canonical bytes, after the 16 MiB bound.
TrainingResult<ContentId> bounded_content_id(std::string_view domain, std::string_view canonical);

}  // namespace kova::training
