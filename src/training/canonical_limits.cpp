/*
 * Enforces the byte bound on canonical training documents: check_canonical_size refuses longer
 * input as a program mismatch, and bounded_content_id hashes only bytes that pass it.
 */
#include "training/canonical_limits.h"

#include "core/hash.h"

namespace kova::training {

TrainingResult<void> check_canonical_size(std::string_view bytes) {
  if (bytes.size() > kMaxCanonicalJsonBytes) return training_fail(TrainingError::program_mismatch());
  return {};
}

TrainingResult<ContentId> bounded_content_id(std::string_view domain, std::string_view canonical) {
  KOVA_TRY(check_canonical_size(canonical));
  return content_id(domain, canonical);
}

}  // namespace kova::training
