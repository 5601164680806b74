/*
 * Hashes logical ids one at a time, so a caller can digest rows as they arrive, or all at once
 * from a span or a list of content keys.
 */
#include "store/row_ids_digest.h"

#include "core/hex.h"
#include "inputs/input_fields.h"

namespace kova::store {

void RowIdsDigest::add(const ContentId& logical_id) {
  char text[2 * ContentId::kSize + 1];
  write_lower_hex(logical_id.bytes, text);
  // The terminator is hashed too: all 65 bytes go into the digest.
  text[sizeof text - 1] = '\0';
  sha_.update(text, sizeof text);
}

Result<std::string> RowIdsDigest::finish() {
  KOVA_ASSIGN_OR_RETURN(const Sha256Digest digest, sha_.finalize());
  return to_hex(digest);
}

Result<std::string> row_ids_sha256(std::span<const ContentId> logical_ids) {
  RowIdsDigest digest;
  for (const ContentId& id : logical_ids) digest.add(id);
  return digest.finish();
}

training::InputResult<std::string> row_ids_sha256_input(training::InputSource& source, training::InputRef list) {
  namespace input = training::input;
  KOVA_ASSIGN_OR_RETURN(const std::size_t size,
                        input::argument_list(source, list, input::index_bound_message("logical id count")));
  RowIdsDigest digest;
  for (std::size_t i = 0; i < size; ++i) {
    // A malformed key returns its error before the digest is finished.
    KOVA_ASSIGN_OR_RETURN(const ContentId id, input::content_key(source, source.item(list, i)));
    digest.add(id);
  }
  auto hex = digest.finish();
  // A hash failure becomes a Fault input error with the same text.
  if (!hex) return std::unexpected(training::InputError{training::InputError::Kind::Fault, hex.error().text()});
  return std::move(*hex);
}

}  // namespace kova::store
